#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "fileHandle.h"

struct sqlite3;

// The sandbox's data directory: one account, its buckets, and their objects.
//   DIR/sandbox.db   metadata (SQLite)
//   DIR/objects/     one file per object above the inline limit, named by the store, never
//                    by the key, or for an object made of blocks its blocks NAME.0, NAME.1,
//                    ... (links of the block files); smaller objects are kept in the database
//   DIR/tmp/         uploads in progress; emptied whenever the store is opened
//   DIR/client.ini   the account's settings for the window and the tool
namespace bucketdesk::sandbox {

// A data directory that is missing, not initialised, or unusable.
class StoreError : public StorageError {
 public:
  using StorageError::StorageError;
};

// The store's disk (or the database on it) has no room left.
class DiskFull : public StoreError {
 public:
  using StoreError::StoreError;
};

// An insert-only commit found the key taken by other content.
class ObjectExists : public StoreError {
 public:
  using StoreError::StoreError;
};

class BlockStore;

// Objects of at most this many bytes are kept in the database unless the store is told
// otherwise; the most that it may be told.
constexpr std::int64_t kDefaultInlineLimit = 64 << 10;
constexpr std::int64_t kMaxInlineLimit = 1 << 20;

// File operations that raise StoreError (DiskFull when there is no room) naming the path.
[[noreturn]] void raiseFileError(const std::string& what, const std::string& path);
void syncDirectory(const std::string& path);

struct DatabaseClose {
  void operator()(sqlite3* db) const;
};

struct Account {
  std::int64_t id = 0;
  std::string accessKey;
  std::string secretKey;
};

struct ObjectInfo {
  std::string key;
  std::string hash;  // the content hash of the bytes (contentHash.h)
  std::int64_t fsize = 0;
  std::string mimeType;
  std::int64_t putTime = 0;  // 100 ns units since 1970-01-01 UTC
};

// An object's bytes, open for reading.
struct StoredObject {
  FileHandle file;                  // for an object kept as one file
  std::vector<std::string> parts;   // for an object made of blocks: their files, kBlockSize bytes each but the last
  std::optional<std::string> bytes;  // for an object kept in the database
  std::int64_t size = 0;
  std::string mimeType;
  std::string hash;          // as in ObjectInfo
  std::int64_t putTime = 0;  // as in ObjectInfo
};

// One object of a listing as the store reads it; its texts are valid during the call only.
struct ObjectRow {
  std::string_view key;
  std::string_view hash;
  std::int64_t fsize = 0;
  std::string_view mimeType;
  std::int64_t putTime = 0;
};

struct ObjectPage {
  std::vector<ObjectInfo> items;  // in key order (bytewise)
  // With a delimiter: each distinct leading part, up to and including the first
  // delimiter after the prefix, of the keys that hold one there; in key order.
  std::vector<std::string> commonPrefixes;
  bool more = false;  // entries remain after the last one
  // The key of the last entry (item or common prefix); empty on an empty page.
  std::string last;
  // Rows the page's range scans stepped over: a folder skipped costs one seek, however
  // many objects it holds.
  std::size_t rowsRead = 0;
  // SQLite's virtual machine steps for the page: grows with the rows the scans pass over,
  // also those that no condition lets through.
  std::size_t vmSteps = 0;
};

// Files that are removed when this is destroyed: an object's old bytes, or the blocks of
// an object made from them, which go once the answer that replaced or used them is out.
class FileRemoval {
 public:
  FileRemoval() = default;
  explicit FileRemoval(std::string path) { add(std::move(path)); }
  FileRemoval(FileRemoval&& other) noexcept : paths(std::exchange(other.paths, {})) {}
  FileRemoval& operator=(FileRemoval&& other) noexcept;
  FileRemoval(const FileRemoval&) = delete;
  FileRemoval& operator=(const FileRemoval&) = delete;
  ~FileRemoval() { run(); }
  explicit operator bool() const { return !paths.empty(); }
  void add(std::string path) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  void add(FileRemoval other) {
    for (auto& path : other.paths) paths.push_back(std::move(path));
    other.paths.clear();
  }
  // Removes the files now.
  void run() noexcept;

 private:
  std::vector<std::string> paths;
};

// An upload's bytes on their way to disk: a temporary file that is removed unless
// ObjectStore::commit() takes it. Bytes are gathered into blocks; once an upload outgrows
// its first small block, its blocks (taken from a pool that later uploads reuse) go round
// a ring of four, and two threads of the file's own hash and write (through the page
// cache, synced once at the end) each filled block at their own pace, so that neither the
// hash nor the disk holds up the receiving thread.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Raises StoreError (DiskFull when there is no room) naming the cause.
  void write(std::string_view bytes);
  // Every byte written so far; exact once finish() has returned.
  std::int64_t size() const;
  // Writes what is left, waits until the bytes are on disk and returns the content hash
  // of every byte written. Bytes within the store's inline limit stay in memory, for the
  // commit to keep in the database; no file is made for them. Raises StoreError.
  std::string finish();

 private:
  friend class ObjectStore;
  struct State;
  explicit StagedFile(std::unique_ptr<State> state);

  std::unique_ptr<State> state;
};

// One change of a batch, its objects named by bucket and key. A move or copy puts the
// object at destKey of destBucketId; force lets it replace an object there.
struct StoreOp {
  enum class Kind { Delete, Move, Copy };
  Kind kind = Kind::Delete;
  std::int64_t bucketId = 0;
  std::string key;
  std::int64_t destBucketId = 0;
  std::string destKey;
  bool force = false;
};

// What a StoreOp came to.
enum class OpOutcome { Done, NoSuchKey, DestinationExists };

struct InitResult {
  bool createdAccount = false;
  bool addedBucket = false;
  bool wroteConfig = false;
  bool pointedConfig = false;  // an existing client.ini now names the address given
  std::string configPath;
  std::string configAddress;  // the address client.ini names (its list_host)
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
  // names the bucket of the first init and keeps any edits; it names address
  // ("HOST:PORT", default 127.0.0.1:9400) as every endpoint and in its download_url.
  // Given an address, an existing client.ini is pointed at it, its other lines kept.
  static InitResult initialise(const std::string& dir, const std::string& bucket, const std::string& address = {});
  // The address ("HOST:PORT") that dir's client.ini names as its list_host, without an
  // "http://"; "" when there is no such file or line.
  static std::string configuredAddress(const std::string& dir);

  // Raises StoreError when name cannot be a bucket's name.
  static void checkBucketName(const std::string& name);

  std::optional<Account> accountByAccessKey(const std::string& accessKey);
  // The bucket's id when account owns a bucket of that name.
  std::optional<std::int64_t> bucketOf(std::int64_t accountId, const std::string& name);
  // The names of the account's buckets, in the order they were added.
  std::vector<std::string> bucketNames(std::int64_t accountId);

  // At most limit objects whose keys start with prefix and sort after `after`. With a
  // delimiter, the keys that hold it after the prefix count as one entry per common
  // prefix instead, and `after` inside such a prefix continues behind all of it.
  ObjectPage list(std::int64_t bucketId, const std::string& prefix, const std::string& after,
                  std::size_t limit, const std::string& delimiter = {});
  // The same entries, each object handed to onRow and each common prefix to onPrefix as
  // it is read; true when entries remain after them. rowsRead, when given, counts the
  // rows the range scans stepped over.
  bool listRows(std::int64_t bucketId, const std::string& prefix, const std::string& after, std::size_t limit,
                const std::function<void(const ObjectRow&)>& onRow, const std::string& delimiter = {},
                const std::function<void(const std::string&)>& onPrefix = {}, std::size_t* rowsRead = nullptr,
                std::size_t* vmSteps = nullptr);
  // SQLite's plan for the range scan that listRows() steps through, one line per step.
  std::string listPlan();

  // Raises DiskFull unless the reserve is held (taken back first when a delete gave it
  // up): what an upload checks before it takes any room.
  void requireRoom();
  // A new upload's staged file. Raises DiskFull unless the reserve is held (taken back
  // first when a delete gave it up), so that uploads never use the room kept for deletes.
  StagedFile stage();
  // Uploads of at most bytes (0 to kMaxInlineLimit) are kept in the database from now on.
  void setInlineLimit(std::int64_t bytes);

  struct Committed {
    ObjectInfo object;
    FileRemoval replaced;  // the bytes of the object it replaced, or the unneeded staged copy
  };
  // Records a finished staged file (hash: what finish() returned) as the object key:
  // the file under its final name, its directory entry and the object's row are on disk
  // when it returns, and the object is listed only then. With replace, any object of that
  // key is replaced; without, an object of that key with the same hash and size is kept
  // as it is (and returned), and one with other content raises ObjectExists. Commits that
  // wait at the same moment share one directory sync and one database transaction.
  // spentBlocks, the block files the object was made of, are recorded as spent in that
  // transaction, so that the next start removes any that a crash left behind.
  Committed commit(StagedFile staged, std::int64_t bucketId, const std::string& key, const std::string& hash,
                   const std::string& mimeType, bool replace, const std::vector<std::string>& spentBlocks = {});

  // Applies ops in order, each seeing the ones before it, in one transaction that is on
  // disk when it returns; one outcome per op. On a full disk it gives up the store's
  // reserve and tries once more, so that deletes (and moves) free space even then. A copy shares the source's stored bytes
  // (a hard link); a move changes the row only. leftovers receives the bytes that the
  // deletes and replacements freed, to remove once the answer is out.
  std::vector<OpOutcome> apply(const std::vector<StoreOp>& ops, std::vector<FileRemoval>& leftovers);
  // The object's bytes, or nothing when there is no such key.
  std::optional<StoredObject> open(std::int64_t bucketId, const std::string& key);
  // The object's description, or nothing when there is no such key.
  std::optional<ObjectInfo> stat(std::int64_t bucketId, const std::string& key);

  // An object of the parts' bytes in order (complete blocks, on disk), ready for commit():
  // the parts themselves, which the commit links into objects/ without moving a byte, or
  // within the inline limit their bytes, held for the database.
  StagedFile assemble(const std::vector<std::string>& parts);
  // The blocks of block uploads in progress.
  BlockStore& blocks() { return *blockStore; }

  // The buckets of an initialised dir's account, which may be served meanwhile. Each
  // raises StoreError for a dir that is not initialised.
  // The names, in the order they were added.
  static std::vector<std::string> listBuckets(const std::string& dir);
  // Adds the bucket; false when the account has it already.
  static bool addBucket(const std::string& dir, const std::string& bucket);
  // Removes the bucket and returns how many objects it held. A bucket that holds objects
  // is refused unless force, which removes them with it. Raises StoreError naming an
  // unknown bucket or how many objects it holds.
  static std::int64_t removeBucket(const std::string& dir, const std::string& bucket, bool force);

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
  struct PendingCommit;
  void removeOrphans();
  // The service's own secret of that name, made at its first use and kept in the database.
  std::string serviceKey(const std::string& name);
  // Gives the objects of a store written before the content hash their content hash.
  void rehashOldObjects();
  // Removes the block files that objects were made of before the last stop.
  void removeSpentBlocks();
  // Makes a database of an earlier version give the pages deletes free back to the file
  // system, when there is room to rewrite it; otherwise it stays as it is.
  void convertToIncrementalVacuum();
  // Checkpoints the database's log and truncates it: the room it took goes back to the disk.
  void giveBackFreedSpace();
  // Commits every pending entry in one directory sync and one transaction.
  void commitBatch(const std::vector<PendingCommit*>& batch);
  std::vector<OpOutcome> applyOnce(const std::vector<StoreOp>& ops, std::vector<FileRemoval>& leftovers);

  // The reserve: a preallocated file in dir, given up when a delete meets a full disk.
  // takeReserve() makes it whole and is true when it is; releaseReserve() is true when
  // it freed any room.
  bool takeReserve();
  bool releaseReserve();
  bool holdsReserve();
  // True when the disk has little room beside the reserve.
  bool diskIsTight() const;

  std::string dir;
  FileHandle lock;  // flock()ed while this store serves dir
  std::unique_ptr<sqlite3, DatabaseClose> db;  // writes
  struct WriterStatements;
  std::unique_ptr<WriterStatements> writerStatements;  // db's, kept between commits
  std::mutex mutex;                            // one write transaction at a time on db
  // Reads, which WAL lets run beside a write: a connection for each thread reading at the
  // same moment, kept between requests.
  struct Reader;
  class ReaderLease;
  std::mutex readersMutex;
  std::condition_variable readerFreed;
  std::vector<std::unique_ptr<Reader>> idleReaders;
  int openReaders = 0;
  // Group commit: entries wait in queue; one of the waiting threads commits them all.
  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::vector<PendingCommit*> queue;
  bool committing = false;
  std::unique_ptr<BlockStore> blockStore;
  std::mutex reserveMutex;
  std::int64_t reserveSize = 0;  // set at the start from the file system's size
  bool reserveHeld = false;
  std::int64_t inlineLimit = kDefaultInlineLimit;
};

}  // namespace bucketdesk::sandbox
