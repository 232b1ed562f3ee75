#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fileHandle.h"

struct sqlite3;

// The sandbox's data directory: one account, its buckets, and their objects.
//   DIR/sandbox.db   metadata (SQLite)
//   DIR/objects/     one file per object, named by the store, never by the key
//   DIR/tmp/         uploads in progress; emptied whenever the store is opened
//   DIR/client.ini   the account's settings for the window and the tool
namespace bucketdesk::sandbox {

// A data directory that is missing, not initialised, or unusable.
class StoreError : public StorageError {
 public:
  using StorageError::StorageError;
};

// An insert-only commit found the key taken by other content.
class ObjectExists : public StoreError {
 public:
  using StoreError::StoreError;
};

struct DatabaseClose {
  void operator()(sqlite3* db) const;
};

// True for valid UTF-8 without NUL bytes.
bool isUtf8Text(std::string_view text);

struct Account {
  std::int64_t id = 0;
  std::string accessKey;
  std::string secretKey;
};

struct ObjectInfo {
  std::string key;
  std::string hash;  // lower-case hex SHA-1 of the bytes
  std::int64_t fsize = 0;
  std::string mimeType;
  std::int64_t putTime = 0;  // 100 ns units since 1970-01-01 UTC
};

// An object's bytes, open for reading.
struct StoredObject {
  FileHandle file;
  std::int64_t size = 0;
  std::string mimeType;
};

struct ObjectPage {
  std::vector<ObjectInfo> items;  // in key order (bytewise)
  bool more = false;              // objects remain after the last item
};

// An upload's bytes on their way to disk: a temporary file that is removed unless
// ObjectStore::commit() takes it. Writes are buffered in one block allocated up front.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Raises StoreError naming the file and the system's reason.
  void write(std::string_view bytes);
  std::int64_t size() const { return written + static_cast<std::int64_t>(used); }

 private:
  friend class ObjectStore;
  StagedFile(int fd, std::string name, std::string path);
  // Writes out the buffer and waits until the bytes are on disk.
  void finish();
  void flushBuffer();
  void discard() noexcept;

  int fd = -1;
  std::string name;  // the object file's name once committed
  std::string path;
  std::unique_ptr<char[]> buffer;
  std::size_t used = 0;
  std::int64_t written = 0;
  std::int64_t syncedUpTo = 0;
};

struct InitResult {
  bool createdAccount = false;
  bool addedBucket = false;
  bool wroteConfig = false;
  std::string configPath;
};

class ObjectStore {
 public:
  // Opens an initialised directory: removes what uploads in progress left behind and
  // object files without metadata. Raises StoreError when dir is not initialised.
  explicit ObjectStore(const std::string& dir);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Creates dir (0700) with an account of fresh random keys, or keeps the one it has,
  // and adds the bucket if new. client.ini (0600) is written only when missing, so it
  // names the bucket of the first init and keeps any edits.
  static InitResult initialise(const std::string& dir, const std::string& bucket);

  // Raises StoreError when name cannot be a bucket's name.
  static void checkBucketName(const std::string& name);

  std::optional<Account> accountByAccessKey(const std::string& accessKey);
  // The bucket's id when account owns a bucket of that name.
  std::optional<std::int64_t> bucketOf(std::int64_t accountId, const std::string& name);

  // At most limit objects whose keys start with prefix and sort after `after`.
  ObjectPage list(std::int64_t bucketId, const std::string& prefix, const std::string& after,
                  std::size_t limit);

  StagedFile stage();
  // Puts the staged bytes on disk under their final name and records the object in
  // one transaction. The object is listed only after. With replace, any object of that
  // key is replaced; without, an object of that key with the same hash and size is kept
  // as it is (and returned), and one with other content raises ObjectExists.
  ObjectInfo commit(StagedFile staged, std::int64_t bucketId, const std::string& key,
                    const std::string& hash, const std::string& mimeType, bool replace);

  // Removes the object; false when there is none. The removal is on disk when it returns.
  bool remove(std::int64_t bucketId, const std::string& key);
  // The object's bytes, or nothing when there is no such key.
  std::optional<StoredObject> open(std::int64_t bucketId, const std::string& key);

  // Adds count synthetic objects named prefix + a zero-padded number, each of size
  // bytes of zeros, in one transaction; keys that exist are kept. For tests and
  // benchmarks that need a big bucket. Returns how many were added. The directory may
  // be served meanwhile.
  static std::int64_t seed(const std::string& dir, const std::string& bucket, const std::string& prefix,
                           std::int64_t count, std::int64_t size);

  // Holds off every commit until the returned lock is released (a forced shutdown).
  std::unique_lock<std::mutex> pause() { return std::unique_lock<std::mutex>(mutex); }
  // Removes every upload in progress.
  void clearStaging();

 private:
  void removeOrphans();

  std::string dir;
  int lockFd = -1;  // flock()ed while this store serves dir
  std::unique_ptr<sqlite3, DatabaseClose> db;
  std::mutex mutex;  // one transaction at a time on the shared connection
};

}  // namespace bucketdesk::sandbox
