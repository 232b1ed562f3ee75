#include "objectStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>


#include "blockStore.h"
#include "contentHash.h"
#include "crypto.h"
#include "fileHandle.h"
#include "listingPage.h"
#include "text.h"

namespace bucketdesk::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBlock = 1 << 20;
// An upload is gathered in blocks of this size before it is hashed and written.
constexpr std::size_t kStageBlock = 1 << 20;
// Staging blocks kept for later uploads: those of 16 large uploads at once.
constexpr std::size_t kPooledBlocks = 64;
// Blocks in flight between the receiving thread and the two workers of a large upload.
constexpr std::size_t kRingBlocks = 4;
// A small upload fits in its first block, taken from the heap rather than mapped and
// unmapped for each upload (which costs every thread of the service a TLB flush).
constexpr std::size_t kFirstStageBlock = 64 << 10;
constexpr std::size_t kBlockAlignment = 4096;
// Writeback is started every so many bytes so that the final fsync finds little left.
constexpr std::int64_t kWritebackStep = 8 << 20;
constexpr std::size_t kKeyLength = 40;
constexpr std::size_t kFileNameLength = 32;
constexpr std::size_t kMaxBucketName = 255;
constexpr const char* kDatabase = "sandbox.db";
// The room kept for deletes on a full disk (see ObjectStore::takeReserve).
constexpr const char* kReserve = "reserve";
constexpr std::int64_t kMinReserve = 256 << 10;
constexpr std::int64_t kMaxReserve = 8 << 20;
constexpr const char* kConfig = "client.ini";
constexpr const char* kDefaultHost = "127.0.0.1:9400";
// A seeded object's file column starts with this character, which no stored file name
// has; its bytes are zeros, read from kZeros.
constexpr char kSyntheticMark = '~';
constexpr const char* kZeros = "/dev/zero";
// An object kept in the database: its file column starts with this character and names
// its row of inline_data.
constexpr char kInlineMark = '!';
// An object made of blocks: its file column is this character and NAME, its bytes the
// files objects/NAME.0, NAME.1, ... of kBlockSize bytes each but the last.
constexpr char kPartsMark = '+';
constexpr int kMinSeedDigits = 7;
// Free space below this many reserves makes every delete give its room back at once.
constexpr std::int64_t kTightRoom = 4;
// PRAGMA auto_vacuum's value for incremental vacuum.
constexpr int kIncrementalVacuum = 2;
// The database's user_version from which the hash column holds the content hash.
constexpr int kHashVersion = 1;

// Incremental vacuum: the pages a delete frees are given back to the file system (they
// take effect for a new database only; an existing one is converted at the start).
constexpr const char* kSchema = R"sql(
PRAGMA auto_vacuum=INCREMENTAL;
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  access_key TEXT NOT NULL UNIQUE,
  secret_key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS buckets(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS service_keys(
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS inline_data(
  name TEXT PRIMARY KEY,
  data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS spent_blocks(
  path TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS changes(
  name TEXT PRIMARY KEY,
  generation INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO changes(name, generation) VALUES('accounts', 0) ON CONFLICT DO NOTHING;
CREATE TRIGGER IF NOT EXISTS account_added AFTER INSERT ON accounts
  BEGIN UPDATE changes SET generation = generation + 1 WHERE name = 'accounts'; END;
CREATE TRIGGER IF NOT EXISTS account_changed AFTER UPDATE ON accounts
  BEGIN UPDATE changes SET generation = generation + 1 WHERE name = 'accounts'; END;
CREATE TRIGGER IF NOT EXISTS account_removed AFTER DELETE ON accounts
  BEGIN UPDATE changes SET generation = generation + 1 WHERE name = 'accounts'; END;
CREATE TRIGGER IF NOT EXISTS bucket_added AFTER INSERT ON buckets
  BEGIN UPDATE changes SET generation = generation + 1 WHERE name = 'accounts'; END;
CREATE TRIGGER IF NOT EXISTS bucket_changed AFTER UPDATE ON buckets
  BEGIN UPDATE changes SET generation = generation + 1 WHERE name = 'accounts'; END;
CREATE TRIGGER IF NOT EXISTS bucket_removed AFTER DELETE ON buckets
  BEGIN UPDATE changes SET generation = generation + 1 WHERE name = 'accounts'; END;
CREATE TABLE IF NOT EXISTS objects(
  bucket_id INTEGER NOT NULL REFERENCES buckets(id),
  key TEXT NOT NULL,
  file TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL,
  fsize INTEGER NOT NULL,
  mime_type TEXT NOT NULL,
  put_time INTEGER NOT NULL,
  PRIMARY KEY(bucket_id, key)) WITHOUT ROWID;
)sql";

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + systemReason();
}

}  // namespace

// Raises the failure of a file operation that set errno; DiskFull when there is no room.
[[noreturn]] void raiseFileError(const std::string& what, const std::string& path) {
  if (errno == ENOSPC || errno == EDQUOT) throw DiskFull(systemError(what, path));
  throw StoreError(systemError(what, path));
}

void syncDirectory(const std::string& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) raiseFileError("cannot open", path);
  if (::fsync(fd.get()) != 0) raiseFileError("cannot sync", path);
}

namespace {


// The text of a failure that SQLite reports for db.
std::string databaseMessage(sqlite3* db) { return std::string("database: ") + sqlite3_errmsg(db); }

[[noreturn]] void raiseDatabaseError(sqlite3* db) {
  std::string message = databaseMessage(db);
  if (sqlite3_errcode(db) == SQLITE_FULL) throw DiskFull(message);
  throw StoreError(message);
}

struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One prepared statement; parameters are bound by position, from 1.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
      throw StoreError(databaseMessage(db));
    owned.reset(raw);
    statement = raw;
  }
  // A statement prepared once and kept by its connection: reset, not finalised, at the end.
  Statement(sqlite3* db, sqlite3_stmt* kept) : db(db), statement(kept) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (!owned) reset();
  }

  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // A zero-length BLOB, which sorts above every TEXT value.
  Statement& bindEmptyBlob(int index) {
    check(sqlite3_bind_zeroblob(statement, index, 0));
    return *this;
  }
  Statement& bindBlob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement, index, value));
    return *this;
  }

  // Makes the statement ready to run again with new parameters.
  void reset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }

  // True while a row is available.
  bool step() {
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    raiseDatabaseError(db);
  }

  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement, column);
    int length = sqlite3_column_bytes(statement, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
                 : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement, column); }
  // The virtual machine's steps since the last call: what the statement's work cost.
  std::size_t vmSteps() { return static_cast<std::size_t>(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1)); }
  // The column's text, valid until the next step.
  std::string_view view(int column) const {
    const auto* bytes = sqlite3_column_text(statement, column);
    const int length = sqlite3_column_bytes(statement, column);
    return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
                 : std::string_view();
  }
  bool isNull(int column) const { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
  std::string blob(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    int length = sqlite3_column_bytes(statement, column);
    return bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
  }

 private:
  void check(int result) const {
    if (result != SQLITE_OK) throw StoreError(databaseMessage(db));
  }

  sqlite3* db;
  std::unique_ptr<sqlite3_stmt, StatementFinalize> owned;
  sqlite3_stmt* statement;
};

using KeptStatements = std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StatementFinalize>>;

// The statement of sql, a string literal that names it, prepared on db at its first use
// and kept in kept.
Statement keptStatement(sqlite3* db, KeptStatements& kept, const char* sql) {
  auto& statement = kept[sql];
  if (!statement) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
      throw StoreError(databaseMessage(db));
    statement.reset(raw);
  }
  return Statement(db, statement.get());
}

// Runs each statement of sql in turn; for fixed SQL without parameters.
void execute(sqlite3* db, const char* sql) {
  while (*sql) {
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, &rest) != SQLITE_OK)
      throw StoreError(databaseMessage(db));
    std::unique_ptr<sqlite3_stmt, StatementFinalize> statement(raw);
    sql = rest;
    if (!statement) continue;  // only white space or a comment
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW) result = sqlite3_step(statement.get());
    if (result != SQLITE_DONE) raiseDatabaseError(db);
  }
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db(db) { execute(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!db) return;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, "ROLLBACK", -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, StatementFinalize> rollback(raw);
    if (rollback) sqlite3_step(rollback.get());
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    execute(db, "COMMIT");
    db = nullptr;
  }

 private:
  sqlite3* db;
};

void writeAll(int fd, const char* bytes, std::size_t count, const std::string& path) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseFileError("cannot write", path);
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}


// Writes path (mode 0600) in full or not at all.
void writePrivateFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  FileHandle fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw StoreError(systemError("cannot create", temporary));
  if (::fchmod(fd.get(), 0600) != 0) throw StoreError(systemError("cannot protect", temporary));
  writeAll(fd.get(), text.data(), text.size(), temporary);
  if (::fsync(fd.get()) != 0) throw StoreError(systemError("cannot sync", temporary));
  fd.close();
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw StoreError(systemError("cannot create", path));
}

// A connection that one thread at a time uses (a reader) goes without SQLite's own mutex.
std::unique_ptr<sqlite3, DatabaseClose> openDatabase(const std::string& path, bool create, bool oneThreadAtATime = false) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | (oneThreadAtATime ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX) |
              (create ? SQLITE_OPEN_CREATE : 0);
  int result = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, DatabaseClose> db(raw);
  if (result != SQLITE_OK)
    throw StoreError("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(result)));
  sqlite3_busy_timeout(raw, 5000);
  // Set before anything is written, which the log mode below does: a new database frees
  // the pages of what is deleted back to the file system.
  if (create) execute(raw, "PRAGMA auto_vacuum=INCREMENTAL");
  // WAL with FULL sync: a committed object survives a crash of the process or the machine.
  execute(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
  return db;
}

void makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw StoreError(systemError("cannot create", path));
}

// The keys of client.ini that name where the sandbox serves.
constexpr const char* kAddressKeys[] = {"list_host", "upload_host", "manage_host", "download_url"};

// The value client.ini gives key when the sandbox serves address and the file names bucket.
std::string addressValue(const std::string& key, const std::string& address, const std::string& bucket) {
  return key == "download_url" ? "http://" + address + "/download/" + percentEncode(bucket) : address;
}

std::string configText(const std::string& dir, const Account& account, const std::string& bucket,
                       const std::string& address) {
  std::string text = "; The local sandbox's account, written by bucketdesk-sandbox init.\n"
                     "; Serve it with: bucketdesk-sandbox serve --data " + dir + "\n"
                     "bucket = " + bucket + "\n"
                     "access_key = " + account.accessKey + "\n"
                     "secret_key = " + account.secretKey + "\n";
  for (const char* key : kAddressKeys) text += std::string(key) + " = " + addressValue(key, address, bucket) + "\n";
  return text;
}

// The key of a line "key = value", trimmed; "" for a comment, a section or another line.
std::string keyOfLine(const std::string& line) {
  const auto equals = line.find('=');
  if (equals == std::string::npos || line.starts_with(';') || line.starts_with('#') || line.starts_with('['))
    return {};
  std::string key = line.substr(0, equals);
  key.erase(0, key.find_first_not_of(" \t"));
  key.erase(key.find_last_not_of(" \t") + 1);
  return key;
}

// The value of the top-level key in an INI text; "" when it has none.
std::string iniValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[')) break;
    if (keyOfLine(line) != key) continue;
    std::string value = line.substr(line.find('=') + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    return value;
  }
  return {};
}

// text with every address key at the top level naming address (added when missing); the
// other lines as they were.
std::string pointedAt(const std::string& text, const std::string& address) {
  const std::string bucket = iniValue(text, "bucket");
  std::istringstream lines(text);
  std::string out, added;
  bool top = true;
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[') && top) {
      top = false;
      for (const char* key : kAddressKeys)
        if (std::find(seen.begin(), seen.end(), key) == seen.end())
          out += std::string(key) + " = " + addressValue(key, address, bucket) + "\n";
      seen.assign(std::begin(kAddressKeys), std::end(kAddressKeys));
    }
    const std::string key = keyOfLine(line);
    const bool ours = top && std::find(std::begin(kAddressKeys), std::end(kAddressKeys), key) != std::end(kAddressKeys);
    if (ours) seen.push_back(key);
    out += (ours ? key + " = " + addressValue(key, address, bucket) : line) + "\n";
  }
  for (const char* key : kAddressKeys)
    if (std::find(seen.begin(), seen.end(), key) == seen.end())
      out += std::string(key) + " = " + addressValue(key, address, bucket) + "\n";
  return out;
}

std::string textOfFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The smallest text above every text that starts with prefix, bytewise; empty when
// there is none (a prefix of 0xff bytes only).
std::string prefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// The content hash of size zero bytes; every full block has the same digest.
std::string zerosHash(std::int64_t size) {
  const std::string zeros(static_cast<std::size_t>(std::min(size, kBlockSize)), '\0');
  if (size <= kBlockSize) return contentHashOf(zeros);
  std::vector<std::string> digests(static_cast<std::size_t>(size / kBlockSize), crypto::sha1(zeros));
  if (size % kBlockSize != 0) digests.push_back(crypto::sha1(std::string_view(zeros).substr(0, size % kBlockSize)));
  return contentHashOfBlocks(digests);
}

// The whole of a file of at most kMaxInlineLimit bytes.
std::string readSmallFile(const std::string& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) raiseFileError("cannot open", path);
  std::string bytes;
  char buffer[64 << 10];
  while (bytes.size() <= static_cast<std::size_t>(kMaxInlineLimit)) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseFileError("cannot read", path);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool isSynthetic(const std::string& file) { return !file.empty() && file.front() == kSyntheticMark; }
bool isInline(const std::string& file) { return !file.empty() && file.front() == kInlineMark; }
bool isParts(const std::string& file) { return !file.empty() && file.front() == kPartsMark; }

// The names in objects/ of the files that hold an object's bytes, by its file column and size.
std::vector<std::string> storedNamesOf(const std::string& file, std::int64_t fsize) {
  if (file.empty() || isSynthetic(file) || isInline(file)) return {};
  if (!isParts(file)) return {file};
  std::vector<std::string> names;
  for (std::int64_t i = 0; i * kBlockSize < fsize; ++i) names.push_back(file.substr(1) + "." + std::to_string(i));
  return names;
}

// Adds the bucket to the account; false when it is there already.
bool insertBucket(sqlite3* db, std::int64_t accountId, const std::string& bucket) {
  Statement insert(db, "INSERT INTO buckets(account_id, name) VALUES(?1, ?2) ON CONFLICT(name) DO NOTHING");
  insert.bind(1, accountId).bind(2, bucket).step();
  return sqlite3_changes(db) > 0;
}

std::int64_t nowIn100ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

}  // namespace

void DatabaseClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// ---- FileRemoval

FileRemoval& FileRemoval::operator=(FileRemoval&& other) noexcept {
  if (this != &other) {
    run();
    paths = std::exchange(other.paths, {});
  }
  return *this;
}

void FileRemoval::run() noexcept {
  for (const auto& path : paths) ::unlink(path.c_str());
  paths.clear();
}

// ---- StagedFile

struct AlignedFree {
  void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, AlignedFree>;

// A block of size bytes on a page boundary.
Block alignedBlock(std::size_t size) {
  auto* block = static_cast<char*>(std::aligned_alloc(kBlockAlignment, size));
  if (!block) throw std::bad_alloc();
  return Block(block);
}

// The staging blocks of large uploads, kept for the next ones once an upload is done:
// mapping and unmapping blocks for every upload costs every thread of the service TLB
// shootdowns and page faults, which 64 uploads at once turn into most of their time.
class BlockPool {
 public:
  static BlockPool& shared() {
    static BlockPool pool;
    return pool;
  }
  Block take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        Block block = std::move(idle.back());
        idle.pop_back();
        return block;
      }
    }
    return alignedBlock(kStageBlock);
  }
  void give(Block block) {
    std::lock_guard<std::mutex> lock(mutex);
    if (block && idle.size() < kPooledBlocks) idle.push_back(std::move(block));
  }

 private:
  std::mutex mutex;
  std::vector<Block> idle;
};

struct StagedFile::State {
  State(std::string name, std::string path, std::size_t firstBlock, std::int64_t inlineLimit)
      : name(std::move(name)),
        path(std::move(path)),
        small(alignedBlock(firstBlock)),
        filling(small.get()),
        capacity(firstBlock),
        inlineLimit(inlineLimit) {}

  // The file is made once the bytes are known to need one. Its writes go through the page
  // cache, with writeback started as they come and one fdatasync() at the end: many
  // uploads at once reach the disk's own rate this way, where direct I/O did not.
  void openFile() {
    if (fd) return;
    fd = FileHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) raiseFileError("cannot create", path);
    created = true;
  }

  ~State() {
    stopWorkers();
    for (Block& block : ring) BlockPool::shared().give(std::move(block));
    fd.close();
    if (created && !path.empty()) ::unlink(path.c_str());
  }

  void writeBlock(const char* bytes, std::size_t count) {
    writeAll(fd.get(), bytes, count, path);
    written += static_cast<std::int64_t>(count);
    if (written - syncedUpTo >= kWritebackStep) {
      ::sync_file_range(fd.get(), syncedUpTo, written - syncedUpTo, SYNC_FILE_RANGE_WRITE);
      syncedUpTo = written;
    }
  }

  // The upload outgrew its first block: from now on blocks go round the ring, and two
  // workers take each filled one, one hashing it while the other writes it.
  void startRing() {
    openFile();
    for (std::size_t i = 0; i < kRingBlocks; ++i) ring.push_back(BlockPool::shared().take());
    std::memcpy(ring[0].get(), small.get(), used);
    filling = ring[0].get();
    capacity = kStageBlock;
    small.reset();
    hasher = std::thread([this] {
      work(hashed, [this](std::size_t slot) { hash.update(std::string_view(ring[slot].get(), ringUsed[slot])); });
    });
    writer = std::thread([this] {
      work(stored, [this](std::size_t slot) { writeBlock(ring[slot].get(), ringUsed[slot]); });
    });
  }

  // Raises what a worker failed with.
  void checkWorkers() {
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
  }

  // Hands the filled block to the workers and waits for a free one to fill next.
  void handOver() {
    std::unique_lock<std::mutex> lock(mutex);
    ringUsed[produced % kRingBlocks] = used;
    ++produced;
    changed.notify_all();
    changed.wait(lock, [&] { return failure || produced - std::min(hashed, stored) < kRingBlocks; });
    checkWorkers();
    filling = ring[produced % kRingBlocks].get();
    used = 0;
  }

  // A worker's loop: runs job on each handed-over block in turn, counting them in done.
  template <class Job>
  void work(std::uint64_t& done, Job job) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return done < produced || stopping; });
      if (stopping) return;
      std::size_t slot = done % kRingBlocks;
      lock.unlock();
      std::exception_ptr error;
      try {
        job(slot);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !failure) failure = error;
      ++done;
      changed.notify_all();
    }
  }

  // Waits until the workers have taken every block handed over.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return hashed == produced && stored == produced; });
    checkWorkers();
  }

  void stopWorkers() noexcept {
    if (!hasher.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    hasher.join();
    writer.join();
  }

  // Hashes and writes the block being filled, on the caller's thread.
  void storeLast() {
    openFile();
    hash.update(std::string_view(filling, used));
    if (used > 0) writeBlock(filling, used);
    used = 0;
  }

  FileHandle fd;
  std::string name;  // the object file's name once committed
  std::string path;
  Block small;        // the first block, until the upload outgrows it
  char* filling;      // the block being filled by write()
  std::size_t capacity;
  std::int64_t inlineLimit;
  bool created = false;                // the file at path was made
  std::optional<std::string> inlined;  // the bytes, when they are kept in the database
  std::vector<std::string> parts;      // the block files of an object made of them
  std::size_t used = 0;
  std::int64_t written = 0;  // bytes written, by whichever thread
  std::int64_t syncedUpTo = 0;
  ContentHasher hash;

  std::vector<Block> ring;
  std::size_t ringUsed[kRingBlocks] = {};
  std::thread hasher;
  std::thread writer;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t produced = 0;  // blocks handed over
  std::uint64_t hashed = 0;    // of them, hashed
  std::uint64_t stored = 0;    // of them, written
  bool stopping = false;
  std::exception_ptr failure;
};

StagedFile::StagedFile(std::unique_ptr<State> state) : state(std::move(state)) {}
StagedFile::StagedFile(StagedFile&& other) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&& other) noexcept = default;
StagedFile::~StagedFile() = default;

void StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (state->used == state->capacity) {
      if (state->ring.empty()) state->startRing();
      else state->handOver();
    }
    std::size_t take = std::min(state->capacity - state->used, bytes.size());
    std::memcpy(state->filling + state->used, bytes.data(), take);
    state->used += take;
    bytes.remove_prefix(take);
  }
}

std::int64_t StagedFile::size() const { return state->written + static_cast<std::int64_t>(state->used); }

std::string StagedFile::finish() {
  if (state->ring.empty() && static_cast<std::int64_t>(state->used) <= state->inlineLimit) {
    state->inlined.emplace(state->filling, state->used);
    state->hash.update(*state->inlined);
    state->written = static_cast<std::int64_t>(state->used);
    state->used = 0;
    return state->hash.finish();
  }
  if (!state->ring.empty()) state->drain();
  state->stopWorkers();
  state->storeLast();
  // The bytes and the size; the directory entry is synced when the object is committed.
  if (::fdatasync(state->fd.get()) != 0) raiseFileError("cannot sync", state->path);
  return state->hash.finish();
}

// ---- ObjectStore

void ObjectStore::checkBucketName(const std::string& name) {
  if (name.empty() || name.size() > kMaxBucketName)
    throw StoreError("a bucket's name has 1 to " + std::to_string(kMaxBucketName) + " bytes");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == ':')
      throw StoreError("a bucket's name holds no ':' and no control characters");
  if (!isUtf8Text(name)) throw StoreError("a bucket's name is UTF-8 text");
}

InitResult ObjectStore::initialise(const std::string& dir, const std::string& bucket, const std::string& address) {
  checkBucketName(bucket);
  InitResult result;
  fs::path parent = fs::path(dir).parent_path();
  std::error_code ignored;
  if (!parent.empty()) fs::create_directories(parent, ignored);
  std::string dbPath = dir + "/" + kDatabase;
  bool fresh = !fs::exists(dbPath);
  makeDirectory(dir, 0700);
  // The directory holds the secret key: only its owner may enter it.
  if (fresh && ::chmod(dir.c_str(), 0700) != 0) throw StoreError(systemError("cannot protect", dir));
  makeDirectory(dir + "/objects", 0700);
  makeDirectory(dir + "/tmp", 0700);

  auto db = openDatabase(dbPath, true);
  if (::chmod(dbPath.c_str(), 0600) != 0) throw StoreError(systemError("cannot protect", dbPath));
  execute(db.get(), kSchema);
  Transaction transaction(db.get());
  Account account;
  {
    Statement select(db.get(), "SELECT id, access_key, secret_key FROM accounts ORDER BY id LIMIT 1");
    if (select.step()) {
      account = {select.integer(0), select.text(1), select.text(2)};
    } else {
      account.accessKey = crypto::randomUrlSafeText(kKeyLength);
      account.secretKey = crypto::randomUrlSafeText(kKeyLength);
      Statement insert(db.get(), "INSERT INTO accounts(access_key, secret_key) VALUES(?1, ?2)");
      insert.bind(1, account.accessKey).bind(2, account.secretKey).step();
      account.id = sqlite3_last_insert_rowid(db.get());
      result.createdAccount = true;
    }
  }
  result.addedBucket = insertBucket(db.get(), account.id, bucket);
  std::string firstBucket;
  {
    Statement first(db.get(), "SELECT name FROM buckets WHERE account_id = ?1 ORDER BY id LIMIT 1");
    first.bind(1, account.id);
    if (first.step()) firstBucket = first.text(0);
  }
  transaction.commit();

  result.configPath = dir + "/" + kConfig;
  if (!fs::exists(result.configPath)) {
    writePrivateFile(result.configPath, configText(dir, account, firstBucket, address.empty() ? kDefaultHost : address));
    result.wroteConfig = true;
  } else if (!address.empty()) {
    const std::string text = textOfFile(result.configPath);
    const std::string pointed = pointedAt(text, address);
    result.pointedConfig = pointed != text;
    if (result.pointedConfig) writePrivateFile(result.configPath, pointed);
  }
  result.configAddress = configuredAddress(dir);
  return result;
}

std::string ObjectStore::configuredAddress(const std::string& dir) {
  std::string host = iniValue(textOfFile(dir + "/" + kConfig), "list_host");
  if (host.starts_with("http://")) host.erase(0, 7);
  return host;
}

// A read connection of the store's, used by one thread at a time: its statements are
// prepared once, and it keeps the accounts and buckets it has looked up for as long as
// no account or bucket has changed (a generation that the database's triggers move with
// each change, made by this process or another: init, a bucket added).
struct ObjectStore::Reader {
  std::unique_ptr<sqlite3, DatabaseClose> db;
  KeptStatements statements;
  std::int64_t cachedGeneration = -1;
  std::unordered_map<std::string, Account> accounts;
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> buckets;

  // sql is one of the literals below; it names its statement.
  Statement statement(const char* sql) { return keptStatement(db.get(), statements, sql); }

  // Drops the cached accounts and buckets once any has changed since they were read.
  void checkCache() {
    Statement generation = statement("SELECT generation FROM changes WHERE name = 'accounts'");
    const std::int64_t now = generation.step() ? generation.integer(0) : -1;
    if (now != cachedGeneration) {
      accounts.clear();
      buckets.clear();
      cachedGeneration = now;
    }
  }
};

// A reader taken from the store's idle ones (or a new one) and given back at the end.
constexpr int kMaxReaders = 8;
class ObjectStore::ReaderLease {
 public:
  explicit ReaderLease(ObjectStore& store) : store(store) {
    {
      // At most kMaxReaders connections (three descriptors each); more readers wait.
      std::unique_lock<std::mutex> lock(store.readersMutex);
      store.readerFreed.wait(lock, [&] { return !store.idleReaders.empty() || store.openReaders < kMaxReaders; });
      if (!store.idleReaders.empty()) {
        reader = std::move(store.idleReaders.back());
        store.idleReaders.pop_back();
        return;
      }
      ++store.openReaders;
    }
    try {
      reader = std::make_unique<Reader>();
      reader->db = openDatabase(store.dir + "/" + kDatabase, false, true);
      // No memory map: a map is resized, and so unmapped in every thread, each time a
      // commit grows the file, which costs more than copies into the page cache.
      execute(reader->db.get(), "PRAGMA mmap_size=0");
      // Room for the pages of a listing with a delimiter, which seeks once per folder: a
      // thousand leaves of a big bucket outgrow the default 2 MiB, and then every page
      // costs reads.
      execute(reader->db.get(), "PRAGMA cache_size=-16384");
    } catch (...) {
      std::lock_guard<std::mutex> lock(store.readersMutex);
      --store.openReaders;
      store.readerFreed.notify_one();
      throw;
    }
  }
  ~ReaderLease() {
    std::lock_guard<std::mutex> lock(store.readersMutex);
    store.idleReaders.push_back(std::move(reader));
    store.readerFreed.notify_one();
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Reader* operator->() const { return reader.get(); }

 private:
  ObjectStore& store;
  std::unique_ptr<Reader> reader;
};

ObjectStore::ObjectStore(const std::string& dir) : dir(dir) {
  std::string dbPath = dir + "/" + kDatabase;
  if (!fs::exists(dbPath))
    throw StoreError(dir + " is not an initialised sandbox; run: bucketdesk-sandbox init --data " + dir);
  // A sixteenth of the file system, from 256 KiB to 8 MiB: room for a delete's database
  // pages however full the disk is. Given up at once when the disk is full already, so
  // that the database can open; taken back at the end when there is room.
  struct statvfs disk {};
  if (::statvfs(dir.c_str(), &disk) == 0) {
    const auto total = static_cast<std::int64_t>(disk.f_blocks) * static_cast<std::int64_t>(disk.f_frsize);
    const auto free = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    reserveSize = std::clamp<std::int64_t>(total / 16, kMinReserve, kMaxReserve);
    if (free < reserveSize) releaseReserve();
  } else {
    reserveSize = kMaxReserve;
  }
  lock = FileHandle(::open((dir + "/serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) throw StoreError(systemError("cannot open", dir + "/serve.lock"));
  // Two services on one directory would remove each other's uploads in progress.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    throw StoreError(dir + " is already served by another bucketdesk-sandbox");
  db = openDatabase(dbPath, false);
  writerStatements = std::make_unique<WriterStatements>();
  execute(db.get(), kSchema);
  convertToIncrementalVacuum();
  makeDirectory(dir + "/objects", 0700);
  makeDirectory(dir + "/tmp", 0700);
  clearStaging();
  removeOrphans();
  rehashOldObjects();
  // The blocks that objects were made of go first, so that the block store does not
  // count them as unfinished.
  removeSpentBlocks();
  blockStore = std::make_unique<BlockStore>(dir, serviceKey("blocks"));
  takeReserve();
}

void ObjectStore::convertToIncrementalVacuum() {
  Statement mode(db.get(), "PRAGMA auto_vacuum");
  if (!mode.step() || mode.integer(0) == kIncrementalVacuum) return;
  mode.reset();
  // VACUUM rewrites the database in one transaction: a crash midway leaves it as it was.
  try {
    execute(db.get(), "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;");
  } catch (const StoreError& error) {
    std::fprintf(stderr, "bucketdesk-sandbox: the database keeps the pages deletes free until a start with room: %s\n",
                 error.what());
  }
}

void ObjectStore::giveBackFreedSpace() {
  // The log's frames go into the database and the log starts over, so that it does not
  // grow; with the pages the vacuum freed, the database file shrinks.
  sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void ObjectStore::removeSpentBlocks() {
  {
    Statement select(db.get(), "SELECT path FROM spent_blocks");
    while (select.step()) ::unlink(select.text(0).c_str());
  }
  execute(db.get(), "DELETE FROM spent_blocks");
}

bool ObjectStore::takeReserve() {
  std::lock_guard<std::mutex> lock(reserveMutex);
  if (reserveHeld) return true;
  const std::string path = dir + "/" + kReserve;
  FileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  int result = ::posix_fallocate(fd.get(), 0, reserveSize);
  if (result == EOPNOTSUPP || result == EINVAL) {
    // Without fallocate, zeros written out hold the room as well.
    std::vector<char> zeros(64 << 10);
    result = 0;
    for (std::int64_t at = 0; at < reserveSize && result == 0;) {
      ssize_t n = ::pwrite(fd.get(), zeros.data(), static_cast<std::size_t>(std::min<std::int64_t>(zeros.size(), reserveSize - at)), at);
      if (n > 0) at += n;
      else if (errno != EINTR) result = errno;
    }
    if (result == 0 && ::fsync(fd.get()) != 0) result = errno;
  }
  if (result != 0) {
    ::unlink(path.c_str());  // a part of it would only take room from the others
    return false;
  }
  reserveHeld = true;
  return true;
}

bool ObjectStore::releaseReserve() {
  std::lock_guard<std::mutex> lock(reserveMutex);
  reserveHeld = false;
  const std::string path = dir + "/" + kReserve;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const bool room = info.st_blocks > 0;
  if (::unlink(path.c_str()) != 0) return false;
  if (room) std::fprintf(stderr, "bucketdesk-sandbox: the disk is full; the reserve was given up for a delete\n");
  return room;
}

struct ObjectStore::WriterStatements {
  KeptStatements kept;
};

ObjectStore::~ObjectStore() = default;

void ObjectStore::clearStaging() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir + "/tmp", ignored)) fs::remove_all(entry.path(), ignored);
}

void ObjectStore::removeOrphans() {
  std::unordered_set<std::string> known;
  Statement select(db.get(), "SELECT file, fsize FROM objects WHERE substr(file, 1, 1) <> ?1");
  select.bind(1, std::string_view(&kSyntheticMark, 1));
  while (select.step())
    for (std::string& name : storedNamesOf(select.text(0), select.integer(1))) known.insert(std::move(name));
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir + "/objects", ignored))
    if (!known.contains(entry.path().filename().string())) fs::remove_all(entry.path(), ignored);
}

std::string ObjectStore::serviceKey(const std::string& name) {
  Statement insert(db.get(), "INSERT INTO service_keys(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO NOTHING");
  insert.bind(1, name).bind(2, crypto::randomUrlSafeText(kKeyLength)).step();
  Statement select(db.get(), "SELECT value FROM service_keys WHERE name = ?1");
  select.bind(1, name);
  if (!select.step()) throw StoreError("database: the service key " + name + " is missing");
  return select.text(0);
}

void ObjectStore::rehashOldObjects() {
  Statement version(db.get(), "PRAGMA user_version");
  if (version.step() && version.integer(0) >= kHashVersion) return;
  version.reset();
  // Stores of an earlier version hold a hex SHA-1 per object; each becomes the content
  // hash once, in one transaction, so that a crash midway leaves the old store whole.
  Transaction transaction(db.get());
  Statement select(db.get(), "SELECT bucket_id, key, file, fsize FROM objects WHERE length(hash) <> 28");
  Statement update(db.get(), "UPDATE objects SET hash = ?3 WHERE bucket_id = ?1 AND key = ?2");
  Statement inlined(db.get(), "SELECT data FROM inline_data WHERE name = ?1");
  while (select.step()) {
    std::string file = select.text(2);
    std::string hash;
    try {
      if (isInline(file)) {
        inlined.reset();
        inlined.bind(1, file);
        if (!inlined.step()) throw StoreError("its bytes are missing");
        hash = contentHashOf(inlined.blob(0));
      } else {
        hash = isSynthetic(file) ? zerosHash(select.integer(3)) : contentHashOfFile(dir + "/objects/" + file);
      }
    } catch (const StorageError& error) {
      std::fprintf(stderr, "bucketdesk-sandbox: cannot rehash %s: %s\n", select.text(1).c_str(), error.what());
      continue;
    }
    update.reset();
    update.bind(1, select.integer(0)).bind(2, select.text(1)).bind(3, hash).step();
  }
  execute(db.get(), ("PRAGMA user_version = " + std::to_string(kHashVersion)).c_str());
  transaction.commit();
}

std::optional<Account> ObjectStore::accountByAccessKey(const std::string& accessKey) {
  ReaderLease reader(*this);
  reader->checkCache();
  if (auto known = reader->accounts.find(accessKey); known != reader->accounts.end()) return known->second;
  Statement select = reader->statement("SELECT id, access_key, secret_key FROM accounts WHERE access_key = ?1");
  select.bind(1, accessKey);
  if (!select.step()) return std::nullopt;
  Account account{select.integer(0), select.text(1), select.text(2)};
  reader->accounts.emplace(accessKey, account);
  return account;
}

std::vector<std::string> ObjectStore::bucketNames(std::int64_t accountId) {
  ReaderLease reader(*this);
  Statement select = reader->statement("SELECT name FROM buckets WHERE account_id = ?1 ORDER BY id");
  select.bind(1, accountId);
  std::vector<std::string> names;
  while (select.step()) names.push_back(select.text(0));
  return names;
}

std::optional<std::int64_t> ObjectStore::bucketOf(std::int64_t accountId, const std::string& name) {
  ReaderLease reader(*this);
  reader->checkCache();
  auto known = reader->buckets.find({accountId, name});
  if (known != reader->buckets.end()) return known->second;
  Statement select = reader->statement("SELECT id FROM buckets WHERE account_id = ?1 AND name = ?2");
  select.bind(1, accountId).bind(2, name);
  if (!select.step()) return std::nullopt;
  const std::int64_t id = select.integer(0);
  reader->buckets.emplace(std::make_pair(accountId, name), id);
  return id;
}

namespace {

// Keys compare bytewise (BINARY collation). A prefix is a key range, so that a page is a
// range scan of the primary key, whatever the bucket's size: ?2 is its one lower end (the
// scan starts there, in one seek) and ?3 its upper end, a BLOB (above every key) when it
// has none. One lower end only, since SQLite seeks by one bound and would step through
// every key between two. From a key on, or from just above one:
constexpr const char* kListFromSql =
    "SELECT key, hash, fsize, mime_type, put_time FROM objects"
    " WHERE bucket_id = ?1 AND key >= ?2 AND key < ?3 ORDER BY key";
constexpr const char* kListAboveSql =
    "SELECT key, hash, fsize, mime_type, put_time FROM objects"
    " WHERE bucket_id = ?1 AND key > ?2 AND key < ?3 ORDER BY key";

// The common prefix of key below prefix with delimiter, or "" when key holds none after it.
std::string commonPrefixOf(std::string_view key, const std::string& prefix, const std::string& delimiter) {
  if (delimiter.empty() || !key.starts_with(prefix)) return {};
  std::size_t at = key.find(delimiter, prefix.size());
  return at == std::string_view::npos ? std::string() : std::string(key.substr(0, at + delimiter.size()));
}

}  // namespace

bool ObjectStore::listRows(std::int64_t bucketId, const std::string& prefix, const std::string& after,
                           std::size_t limit, const std::function<void(const ObjectRow&)>& onRow,
                           const std::string& delimiter, const std::function<void(const std::string&)>& onPrefix,
                           std::size_t* rowsRead, std::size_t* vmSteps) {
  ReaderLease reader(*this);
  const std::string end = prefixEnd(prefix);
  Statement from = reader->statement(kListFromSql);
  Statement above = reader->statement(kListAboveSql);
  Statement* select = &from;
  std::size_t steps = 0;
  // Scans keys above after, from start on: from whichever of the two is the higher bound.
  auto seek = [&](const std::string& start) {
    steps += select->vmSteps();
    select->reset();
    select = !after.empty() && after >= start ? &above : &from;
    select->bind(1, bucketId).bind(2, select == &above ? after : start);
    if (end.empty()) select->bindEmptyBlob(3);
    else select->bind(3, end);
  };
  // Past a common prefix, the scan goes on at the first key that does not start with it:
  // one seek skips the whole folder. A prefix of 0xff bytes only has nothing above it.
  auto skipPast = [&](const std::string& common) {
    const std::string next = prefixEnd(common);
    if (next.empty()) return false;
    seek(next);
    return true;
  };
  std::size_t entries = 0, read = 0;
  bool more = false;
  // A marker inside a common prefix continues behind all of it: that prefix was given.
  const std::string resumeIn = commonPrefixOf(after, prefix, delimiter);
  bool scanning = true;
  if (resumeIn.empty()) seek(prefix);
  else scanning = skipPast(resumeIn);
  while (scanning && select->step()) {
    ++read;
    if (entries == limit) {
      more = true;
      break;
    }
    ++entries;
    const std::string_view key = select->view(0);
    const std::string common = commonPrefixOf(key, prefix, delimiter);
    if (common.empty()) {
      onRow({key, select->view(1), select->integer(2), select->view(3), select->integer(4)});
      continue;
    }
    if (onPrefix) onPrefix(common);
    scanning = skipPast(common);
  }
  if (rowsRead) *rowsRead = read;
  if (vmSteps) *vmSteps = steps + select->vmSteps();
  return more;
}

ObjectPage ObjectStore::list(std::int64_t bucketId, const std::string& prefix, const std::string& after,
                             std::size_t limit, const std::string& delimiter) {
  ObjectPage page;
  page.more = listRows(
      bucketId, prefix, after, limit,
      [&](const ObjectRow& row) {
        page.items.push_back(
            {std::string(row.key), std::string(row.hash), row.fsize, std::string(row.mimeType), row.putTime});
        page.last.assign(row.key);
      },
      delimiter,
      [&](const std::string& common) {
        page.commonPrefixes.push_back(common);
        page.last = common;
      },
      &page.rowsRead, &page.vmSteps);
  return page;
}

std::string ObjectStore::listPlan() {
  static const std::string explain = std::string("EXPLAIN QUERY PLAN ") + kListFromSql;
  ReaderLease reader(*this);
  Statement plan = reader->statement(explain.c_str());
  std::string steps;
  while (plan.step()) steps += std::string(plan.view(3)) + "\n";
  return steps;
}

bool ObjectStore::diskIsTight() const {
  struct statvfs disk {};
  return ::statvfs(dir.c_str(), &disk) == 0 &&
         static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize) < kTightRoom * reserveSize;
}

bool ObjectStore::holdsReserve() {
  std::lock_guard<std::mutex> lock(reserveMutex);
  return reserveHeld;
}

void ObjectStore::requireRoom() {
  if (!takeReserve()) throw DiskFull("no room beside the reserve kept for deletes in " + dir);
}

StagedFile ObjectStore::stage() {
  requireRoom();
  std::string name = crypto::randomUrlSafeText(kFileNameLength);
  std::string path = dir + "/tmp/" + name;
  // A small upload fits its first block, and an inline one never leaves it.
  std::size_t firstBlock = std::max<std::size_t>(
      kFirstStageBlock, (static_cast<std::size_t>(inlineLimit) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment);
  return StagedFile(std::make_unique<StagedFile::State>(name, path, firstBlock, inlineLimit));
}

void ObjectStore::setInlineLimit(std::int64_t bytes) {
  if (bytes < 0 || bytes > kMaxInlineLimit)
    throw StoreError("the inline limit is 0 to " + std::to_string(kMaxInlineLimit) + " bytes");
  inlineLimit = bytes;
}

// One commit waiting for its batch.
struct ObjectStore::PendingCommit {
  StagedFile::State& staged;
  std::int64_t bucketId;
  const std::string& key;
  const std::string& hash;
  const std::string& mimeType;
  bool replace;
  const std::vector<std::string>& spentBlocks;
  Committed result;
  std::exception_ptr failure;
  bool done = false;
};

ObjectStore::Committed ObjectStore::commit(StagedFile staged, std::int64_t bucketId, const std::string& key,
                                           const std::string& hash, const std::string& mimeType, bool replace,
                                           const std::vector<std::string>& spentBlocks) {
  PendingCommit pending{*staged.state, bucketId, key, hash, mimeType, replace, spentBlocks, {}, nullptr};
  std::unique_lock<std::mutex> lock(queueMutex);
  queue.push_back(&pending);
  // The first thread to find no batch running commits every entry waiting then; the
  // others wait for it, and one of them commits whatever arrived meanwhile.
  while (!pending.done) {
    if (committing) {
      queueChanged.wait(lock);
      continue;
    }
    committing = true;
    std::vector<PendingCommit*> batch = std::move(queue);
    queue.clear();
    lock.unlock();
    commitBatch(batch);
    lock.lock();
    committing = false;
    for (PendingCommit* entry : batch) entry->done = true;
    queueChanged.notify_all();
  }
  lock.unlock();
  if (pending.failure) std::rethrow_exception(pending.failure);
  return std::move(pending.result);
}

void ObjectStore::commitBatch(const std::vector<PendingCommit*>& batch) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<PendingCommit*> accepted;
  std::vector<std::string> storedPaths;  // renamed into objects/, unlinked if the batch fails
  try {
    Transaction transaction(db.get());
    // Prepared at the first commit and kept: most batches hold one small upload.
    KeptStatements& kept = writerStatements->kept;
    Statement old = keptStatement(
        db.get(), kept, "SELECT file, hash, fsize, mime_type, put_time FROM objects WHERE bucket_id = ?1 AND key = ?2");
    Statement upsert = keptStatement(db.get(), kept,
                     "INSERT INTO objects(bucket_id, key, file, hash, fsize, mime_type, put_time)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                     " ON CONFLICT(bucket_id, key) DO UPDATE SET file = excluded.file, hash = excluded.hash,"
                     " fsize = excluded.fsize, mime_type = excluded.mime_type, put_time = excluded.put_time");
    Statement spend = keptStatement(db.get(), kept, "INSERT INTO spent_blocks(path) VALUES(?1) ON CONFLICT DO NOTHING");
    Statement keepData = keptStatement(db.get(), kept, "INSERT INTO inline_data(name, data) VALUES(?1, ?2)");
    Statement dropData = keptStatement(db.get(), kept, "DELETE FROM inline_data WHERE name = ?1");
    auto recordSpent = [&](const PendingCommit& entry) {
      for (const auto& path : entry.spentBlocks) {
        spend.reset();
        spend.bind(1, path).step();
      }
    };
    // Entries are decided in order, so a second upload of a key in the batch sees the first.
    for (PendingCommit* entry : batch) {
      std::int64_t size = entry->staged.written;
      try {
        old.reset();
        old.bind(1, entry->bucketId).bind(2, entry->key);
        std::string replaced;
        std::int64_t replacedSize = 0;
        if (old.step()) {
          if (!entry->replace) {
            // The stored object stays; the staged copy goes after the answer, like replaced bytes.
            if (old.text(1) == entry->hash && old.integer(2) == size) {
              entry->result.object = {entry->key, entry->hash, size, old.text(3), old.integer(4)};
              entry->result.replaced = FileRemoval(std::exchange(entry->staged.path, {}));
              recordSpent(*entry);
              continue;
            }
            throw ObjectExists("file exists");
          }
          replaced = old.text(0);
          replacedSize = old.integer(2);
        }
        std::string file = entry->staged.name;
        if (entry->staged.inlined) {
          // Kept in the database: the transaction's sync is the object's.
          file = kInlineMark + file;
          keepData.reset();
          keepData.bind(1, file).bindBlob(2, *entry->staged.inlined).step();
        } else if (!entry->staged.parts.empty()) {
          // The blocks stay where they are, linked under the object's names.
          file = kPartsMark + file;
          const std::vector<std::string> names = storedNamesOf(file, size);
          if (names.size() != entry->staged.parts.size()) throw StoreError("the blocks do not hold the object's size");
          for (std::size_t i = 0; i < names.size(); ++i) {
            std::string finalPath = dir + "/objects/" + names[i];
            if (::link(entry->staged.parts[i].c_str(), finalPath.c_str()) != 0) raiseFileError("cannot store", finalPath);
            storedPaths.push_back(finalPath);
          }
        } else {
          std::string finalPath = dir + "/objects/" + file;
          if (::rename(entry->staged.path.c_str(), finalPath.c_str()) != 0) raiseFileError("cannot store", finalPath);
          entry->staged.path.clear();
          storedPaths.push_back(finalPath);
        }
        entry->result.object = {entry->key, entry->hash, size, entry->mimeType, nowIn100ns()};
        upsert.reset();
        upsert.bind(1, entry->bucketId).bind(2, entry->key).bind(3, file).bind(4, entry->hash)
            .bind(5, size).bind(6, entry->mimeType).bind(7, entry->result.object.putTime).step();
        if (isInline(replaced)) {
          dropData.reset();
          dropData.bind(1, replaced).step();
        } else {
          for (const std::string& name : storedNamesOf(replaced, replacedSize))
            entry->result.replaced.add(dir + "/objects/" + name);
        }
        recordSpent(*entry);
        accepted.push_back(entry);
      } catch (const ObjectExists&) {
        entry->failure = std::current_exception();
      }
    }
    // Every accepted file's directory entry is on disk before any row that names it.
    if (!storedPaths.empty()) syncDirectory(dir + "/objects");
    transaction.commit();
  } catch (...) {
    for (const auto& path : storedPaths) ::unlink(path.c_str());
    for (PendingCommit* entry : accepted) entry->result.replaced = FileRemoval();
    for (PendingCommit* entry : batch)
      if (!entry->failure) entry->failure = std::current_exception();
  }
}

std::vector<OpOutcome> ObjectStore::apply(const std::vector<StoreOp>& ops, std::vector<FileRemoval>& leftovers) {
  std::lock_guard<std::mutex> lock(mutex);
  takeReserve();  // back, if a delete before this one freed the room
  std::vector<OpOutcome> outcomes;
  try {
    outcomes = applyOnce(ops, leftovers);
  } catch (const DiskFull&) {
    // The reserve, and the space the log holds, make room for the deletes on a full disk.
    const bool released = releaseReserve();
    giveBackFreedSpace();
    if (!released) std::fprintf(stderr, "bucketdesk-sandbox: the disk is full; a delete retries without the reserve\n");
    outcomes = applyOnce(ops, leftovers);
  }
  if (!holdsReserve() || diskIsTight()) giveBackFreedSpace();
  return outcomes;
}

std::vector<OpOutcome> ObjectStore::applyOnce(const std::vector<StoreOp>& ops, std::vector<FileRemoval>& leftovers) {
  std::vector<OpOutcome> outcomes;
  outcomes.reserve(ops.size());
  std::vector<std::string> linked;  // copies' new names, unlinked if the transaction fails
  std::vector<std::string> freed;   // files whose rows went, removed once committed
  try {
    Transaction transaction(db.get());
    Statement find(db.get(), "SELECT file, hash, fsize, mime_type, put_time FROM objects WHERE bucket_id = ?1 AND key = ?2");
    Statement erase(db.get(), "DELETE FROM objects WHERE bucket_id = ?1 AND key = ?2");
    Statement rename(db.get(), "UPDATE objects SET bucket_id = ?3, key = ?4 WHERE bucket_id = ?1 AND key = ?2");
    Statement insert(db.get(),
                     "INSERT INTO objects(bucket_id, key, file, hash, fsize, mime_type, put_time)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    struct Row {
      std::string file, hash, mimeType;
      std::int64_t fsize = 0;
    };
    auto rowOf = [&](std::int64_t bucketId, const std::string& key) -> std::optional<Row> {
      find.reset();
      find.bind(1, bucketId).bind(2, key);
      if (!find.step()) return std::nullopt;
      Row row{find.text(0), find.text(1), find.text(3), find.integer(2)};
      find.reset();
      return row;
    };
    Statement dropData(db.get(), "DELETE FROM inline_data WHERE name = ?1");
    Statement copyData(db.get(), "INSERT INTO inline_data(name, data) SELECT ?2, data FROM inline_data WHERE name = ?1");
    auto removeRow = [&](std::int64_t bucketId, const std::string& key, const Row& row) {
      erase.reset();
      erase.bind(1, bucketId).bind(2, key).step();
      if (isInline(row.file)) {
        dropData.reset();
        dropData.bind(1, row.file).step();
      }
      for (std::string& name : storedNamesOf(row.file, row.fsize)) freed.push_back(std::move(name));
    };
    for (const StoreOp& op : ops) {
      auto source = rowOf(op.bucketId, op.key);
      if (!source) {
        outcomes.push_back(OpOutcome::NoSuchKey);
        continue;
      }
      if (op.kind == StoreOp::Kind::Delete) {
        removeRow(op.bucketId, op.key, *source);
        outcomes.push_back(OpOutcome::Done);
        continue;
      }
      const bool onItself = op.bucketId == op.destBucketId && op.key == op.destKey;
      auto target = rowOf(op.destBucketId, op.destKey);
      if (target && !op.force) {
        outcomes.push_back(OpOutcome::DestinationExists);
        continue;
      }
      if (onItself) {  // replacing an object by itself leaves it as it is
        outcomes.push_back(OpOutcome::Done);
        continue;
      }
      if (target) removeRow(op.destBucketId, op.destKey, *target);
      if (op.kind == StoreOp::Kind::Move) {
        rename.reset();
        rename.bind(1, op.bucketId).bind(2, op.key).bind(3, op.destBucketId).bind(4, op.destKey).step();
      } else {
        std::string name;
        if (isSynthetic(source->file)) {
          name = kSyntheticMark + crypto::randomUrlSafeText(kFileNameLength);
        } else if (isInline(source->file)) {
          name = kInlineMark + crypto::randomUrlSafeText(kFileNameLength);
          copyData.reset();
          copyData.bind(1, source->file).bind(2, name).step();
        } else {
          // The copy shares the source's files, linked under names of its own.
          name = (isParts(source->file) ? std::string(1, kPartsMark) : std::string()) +
                 crypto::randomUrlSafeText(kFileNameLength);
          const std::vector<std::string> from = storedNamesOf(source->file, source->fsize);
          const std::vector<std::string> to = storedNamesOf(name, source->fsize);
          for (std::size_t i = 0; i < from.size(); ++i) {
            const std::string target = dir + "/objects/" + to[i];
            if (::link((dir + "/objects/" + from[i]).c_str(), target.c_str()) != 0) raiseFileError("cannot link", target);
            linked.push_back(target);
          }
        }
        insert.reset();
        insert.bind(1, op.destBucketId).bind(2, op.destKey).bind(3, name).bind(4, source->hash)
            .bind(5, source->fsize).bind(6, source->mimeType).bind(7, nowIn100ns()).step();
      }
      outcomes.push_back(OpOutcome::Done);
    }
    // The copies' directory entries are on disk before any row that names them.
    if (!linked.empty()) syncDirectory(dir + "/objects");
    execute(db.get(), "PRAGMA incremental_vacuum");
    transaction.commit();
  } catch (...) {
    for (const auto& path : linked) ::unlink(path.c_str());
    throw;
  }
  // A freed file that a crash leaves behind is an orphan, removed at the next start.
  for (const auto& file : freed) leftovers.emplace_back(dir + "/objects/" + file);
  return outcomes;
}

std::optional<StoredObject> ObjectStore::open(std::int64_t bucketId, const std::string& key) {
  // A replacement or removal unlinks the old file only after its row changed, and an open
  // descriptor keeps the bytes readable; a file gone between the lookup and the open
  // means the row changed, so it is looked up again.
  for (int attempt = 0;; ++attempt) {
    std::string file;
    StoredObject object;
    {
      ReaderLease reader(*this);
      // One statement, so that an inline object's bytes are those of the row found.
      Statement select = reader->statement(
          "SELECT o.file, o.fsize, o.mime_type, o.hash, o.put_time, d.data FROM objects o"
          " LEFT JOIN inline_data d ON d.name = o.file WHERE o.bucket_id = ?1 AND o.key = ?2");
      select.bind(1, bucketId).bind(2, key);
      if (!select.step()) return std::nullopt;
      file = select.text(0);
      object.size = select.integer(1);
      object.mimeType = select.text(2);
      object.hash = select.text(3);
      object.putTime = select.integer(4);
      if (isInline(file)) {
        if (select.isNull(5)) throw StoreError("database: the bytes of " + key + " are missing");
        object.bytes = select.blob(5);
        return object;
      }
    }
    if (isParts(file)) {
      // Each part is opened by the one who reads it, for the range it needs.
      for (const std::string& name : storedNamesOf(file, object.size)) object.parts.push_back(dir + "/objects/" + name);
      return object;
    }
    std::string path = isSynthetic(file) ? kZeros : dir + "/objects/" + file;
    object.file = FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (object.file) return object;
    if (errno != ENOENT || attempt == 3) raiseFileError("cannot open", path);
  }
}

std::optional<ObjectInfo> ObjectStore::stat(std::int64_t bucketId, const std::string& key) {
  ReaderLease reader(*this);
  Statement select =
      reader->statement("SELECT hash, fsize, mime_type, put_time FROM objects WHERE bucket_id = ?1 AND key = ?2");
  select.bind(1, bucketId).bind(2, key);
  if (!select.step()) return std::nullopt;
  return ObjectInfo{key, select.text(0), select.integer(1), select.text(2), select.integer(3)};
}

StagedFile ObjectStore::assemble(const std::vector<std::string>& parts) {
  StagedFile staged = stage();
  StagedFile::State& state = *staged.state;
  std::vector<std::int64_t> offsets;
  std::int64_t total = 0;
  for (const auto& part : parts) {
    struct stat info{};
    if (::stat(part.c_str(), &info) != 0) raiseFileError("cannot read", part);
    offsets.push_back(total);
    total += info.st_size;
  }
  if (total <= inlineLimit) {
    // Kept in the database as a small form upload is.
    std::string bytes;
    for (const auto& part : parts) bytes += readSmallFile(part);
    if (static_cast<std::int64_t>(bytes.size()) != total) throw StoreError("the blocks changed while they were read");
    state.written = total;
    state.inlined = std::move(bytes);
    return staged;
  }
  // No byte moves: the commit links the parts themselves under the object's names.
  state.path.clear();
  state.parts = parts;
  state.written = total;
  return staged;
}

namespace {

// The database of an initialised dir, for the commands that change it beside a running service.
std::unique_ptr<sqlite3, DatabaseClose> openInitialised(const std::string& dir) {
  std::string dbPath = dir + "/" + kDatabase;
  if (!fs::exists(dbPath))
    throw StoreError(dir + " is not an initialised sandbox; run: bucketdesk-sandbox init --data " + dir);
  return openDatabase(dbPath, false);
}

// The id of the bucket of that name in dir's database; raises StoreError naming it when there is none.
std::int64_t bucketIdIn(sqlite3* db, const std::string& dir, const std::string& bucket) {
  Statement select(db, "SELECT id FROM buckets WHERE name = ?1");
  select.bind(1, bucket);
  if (!select.step()) throw StoreError("no such bucket in " + dir + ": " + bucket);
  return select.integer(0);
}

}  // namespace

std::vector<std::string> ObjectStore::listBuckets(const std::string& dir) {
  auto db = openInitialised(dir);
  std::vector<std::string> names;
  Statement select(db.get(), "SELECT name FROM buckets ORDER BY id");
  while (select.step()) names.push_back(select.text(0));
  return names;
}

bool ObjectStore::addBucket(const std::string& dir, const std::string& bucket) {
  checkBucketName(bucket);
  auto db = openInitialised(dir);
  Transaction transaction(db.get());
  Statement account(db.get(), "SELECT id FROM accounts ORDER BY id LIMIT 1");
  if (!account.step()) throw StoreError(dir + " has no account; run: bucketdesk-sandbox init --data " + dir);
  const bool added = insertBucket(db.get(), account.integer(0), bucket);
  transaction.commit();
  return added;
}

std::int64_t ObjectStore::removeBucket(const std::string& dir, const std::string& bucket, bool force) {
  auto db = openInitialised(dir);
  std::vector<std::string> freed;  // files of the objects removed, unlinked once committed
  std::int64_t objects = 0;
  {
    Transaction transaction(db.get());
    const std::int64_t id = bucketIdIn(db.get(), dir, bucket);
    Statement files(db.get(), "SELECT file, fsize FROM objects WHERE bucket_id = ?1");
    files.bind(1, id);
    while (files.step()) {
      ++objects;
      for (std::string& name : storedNamesOf(files.text(0), files.integer(1))) freed.push_back(std::move(name));
    }
    if (objects > 0 && !force)
      throw StoreError("bucket " + bucket + " holds " + std::to_string(objects) +
                       (objects == 1 ? " object" : " objects") + "; --force removes it with them");
    Statement dropData(db.get(),
                       "DELETE FROM inline_data WHERE name IN (SELECT file FROM objects WHERE bucket_id = ?1)");
    dropData.bind(1, id).step();
    Statement dropObjects(db.get(), "DELETE FROM objects WHERE bucket_id = ?1");
    dropObjects.bind(1, id).step();
    Statement dropBucket(db.get(), "DELETE FROM buckets WHERE id = ?1");
    dropBucket.bind(1, id).step();
    transaction.commit();
  }
  // A file that a crash leaves behind is an orphan, removed at the next start.
  for (const auto& file : freed) ::unlink((dir + "/objects/" + file).c_str());
  return objects;
}

std::int64_t ObjectStore::seed(const std::string& dir, const std::string& bucket, const std::string& prefix,
                               std::int64_t count, std::int64_t size) {
  auto db = openInitialised(dir);
  execute(db.get(), "PRAGMA cache_size=-65536");
  const std::int64_t bucketId = bucketIdIn(db.get(), dir, bucket);
  const std::string hash = zerosHash(size);
  const std::int64_t putTime = nowIn100ns();
  const int digits = std::max<int>(kMinSeedDigits, static_cast<int>(std::to_string(count - 1).size()));
  Transaction transaction(db.get());
  Statement insert(db.get(),
                   "INSERT INTO objects(bucket_id, key, file, hash, fsize, mime_type, put_time)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, 'application/octet-stream', ?6) ON CONFLICT DO NOTHING");
  std::int64_t added = 0;
  std::string key;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    std::size_t padding = static_cast<std::size_t>(std::max<int>(0, digits - static_cast<int>(number.size())));
    key = prefix + std::string(padding, '0') + number;
    insert.reset();
    insert.bind(1, bucketId).bind(2, key).bind(3, kSyntheticMark + std::to_string(bucketId) + ":" + key)
        .bind(4, hash).bind(5, size).bind(6, putTime).step();
    added += sqlite3_changes(db.get());
  }
  transaction.commit();
  return added;
}

}  // namespace bucketdesk::sandbox
