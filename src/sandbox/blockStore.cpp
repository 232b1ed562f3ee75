/*
 * Stores uploaded blocks as files and hands the client, after each chunk, a signed ctx that says
 * how far its block has come. BlockStore::start() or resume() opens a BlockWrite, feed() writes
 * and hashes the bytes, and finish() syncs them and returns the receipt with the next ctx. The
 * progress of a block lives in its ctx, not in the store, so a later chunk must bring the latest
 * one; resolve() turns a list of complete ctxs into the paths, size and hash of an object. A new
 * block is written in tmp/ and appears in blocks/ only when its first chunk is whole. One mutex
 * guards the per-account byte counts, the names being written and the time of the last sweep.
 */
#include "blockStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "contentHash.h"
#include "crypto.h"
#include "fileHandle.h"
#include "objectStore.h"
#include "requestError.h"

namespace bucketdesk::sandbox {
namespace {

namespace fs = std::filesystem;

// The first byte of a ctx; decode() refuses one that starts with another value, so a change of the
// layout in encode() needs a new number.
constexpr char kContextVersion = 1;
constexpr std::size_t kNameLength = 22;  // 132 random bits
// The length of an HMAC-SHA1, which ends a ctx without a length of its own.
constexpr std::size_t kMacLength = 20;
constexpr std::int64_t kMaxSweepInterval = 600;  // seconds between sweeps for expired blocks
// The status for a ctx that cannot be used as sent: unreadable, expired, another account's, out of
// step with its block, or its block gone.
constexpr int kBlockError = 701;
constexpr int kTooManyPending = 429;

// The parts of a block file's name: EXPIRY-ACCOUNT-SIZE-NAME, or EXPIRY-NAME as a store
// of an earlier version named them (accountId and blockSize then 0). False for a name
// that is no block's.
bool parseBlockName(const std::string& name, long long& expiresAt, long long& accountId, long long& blockSize) {
  // %n is stored only once the dash before it has matched, while sscanf returns 3 without that
  // dash, so consumed > 0 proves it was there. For "1700000000-7-4194304-" and 22 characters,
  // consumed is 21 and 43 - 21 = 22 is the length of a name.
  int consumed = 0;
  accountId = blockSize = 0;
  if (std::sscanf(name.c_str(), "%lld-%lld-%lld-%n", &expiresAt, &accountId, &blockSize, &consumed) == 3 &&
      consumed > 0 && name.size() - static_cast<std::size_t>(consumed) == kNameLength)
    return true;
  // The first try may have read numbers from a random part that begins with digits; they must not
  // pass for an account or a size.
  accountId = blockSize = 0;
  consumed = 0;
  return std::sscanf(name.c_str(), "%lld-%n", &expiresAt, &consumed) == 1 && consumed > 0 &&
         name.size() - static_cast<std::size_t>(consumed) == kNameLength;
}

// Appends the low bytes of value, highest first: 258 in 4 bytes becomes 0, 0, 1, 2.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads a big-endian number of bytes bytes from text at at; false when text is too short.
bool getNumber(std::string_view text, std::size_t& at, int bytes, std::uint64_t& value) {
  // With at past the end the subtraction wraps to a huge number and passes the first test; the
  // second one catches it.
  if (text.size() - at < static_cast<std::size_t>(bytes) || at > text.size()) return false;
  value = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended and overwrite the bytes read
  // before it.
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(text[at++]);
  return true;
}

std::string chunkTooLong(std::int64_t offset, std::int64_t chunk, std::int64_t blockSize) {
  return "the chunk of " + std::to_string(chunk) + " bytes at offset " + std::to_string(offset) +
         " overruns its block of " + std::to_string(blockSize) + " bytes";
}

// Writes all of bytes at offset.
void writeAt(int fd, std::string_view bytes, std::int64_t offset, const std::string& path) {
  // pwrite may take fewer bytes than asked, so the loop goes on with the rest at the offset moved
  // by as much.
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseFileError("cannot write", path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

// The SHA-1 of the first size bytes of the file.
std::string sha1OfFile(int fd, std::int64_t size, const std::string& path) {
  crypto::Sha1 hash;
  std::string buffer(1 << 20, '\0');
  for (std::int64_t at = 0; at < size;) {
    ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), size - at)), at);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ends before size; taken as success it would loop forever.
    if (n <= 0) raiseFileError("cannot read", path);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return hash.digest();
}

// Marks a block as being written for as long as it lives.
class BusyBlock {
 public:
  BusyBlock(std::mutex& mutex, std::unordered_set<std::string>& busy, std::string name)
      : mutex(mutex), busy(busy), name(std::move(name)) {
    std::lock_guard<std::mutex> lock(mutex);
    // When the constructor throws, the destructor does not run, so the mark of the request that
    // holds the block stays in place.
    if (!busy.insert(this->name).second) {
      this->name.clear();
      // Transient: an earlier try of the same chunk, cut on the client's side, may still be
      // read here; the client's next try after its wait finds the block free.
      throw RequestError(503, "the ctx's block is being written by another request; try again shortly");
    }
  }
  // Takes the mutex itself, so a BusyBlock must not be destroyed by code that already holds it.
  ~BusyBlock() {
    std::lock_guard<std::mutex> lock(mutex);
    busy.erase(name);
  }
  BusyBlock(const BusyBlock&) = delete;
  BusyBlock& operator=(const BusyBlock&) = delete;

 private:
  std::mutex& mutex;
  std::unordered_set<std::string>& busy;
  std::string name;
};

}  // namespace

// What a ctx says of its block. All but offset and digest is fixed by start(): a later chunk does
// not extend the expiry, which is also part of the file's name.
struct BlockStore::Context {
  std::int64_t accountId = 0;
  std::string name;
  std::int64_t blockSize = 0;
  // Bytes of the block that have arrived, and so where the next chunk goes; equal to blockSize
  // when the block is complete.
  std::int64_t offset = 0;
  std::int64_t expiresAt = 0;
  std::string digest;  // the block's SHA-1 once complete
};

struct BlockWrite::State {
  // The parameter context has been moved from when start is set, so start reads the member, which
  // is declared before it and thus already filled.
  State(BlockStore& store, BlockStore::Context context)
      : store(store), context(std::move(context)), start(this->context.offset) {}
  // A resumed block has no staged file and is left as it is after a failed chunk: the client's ctx
  // still names the old offset, and the next resume() cuts off what came after it.
  ~State() {
    if (finished || staged.empty()) return;
    // A new block that did not arrive whole is no block: its file and its room go.
    fd.close();
    ::unlink(staged.c_str());
    store.forgetNow(reserved);
  }

  BlockStore& store;
  BlockStore::Context context;  // as the chunk's answer will name it
  std::int64_t start = 0;       // the offset the chunk starts at
  std::string path;             // the block's file
  std::string staged;           // a new block's file until it is on disk, in tmp/
  std::string reserved;         // a new block's name, counted against its account
  FileHandle fd;
  std::optional<BusyBlock> busy;  // a block continued: no other request writes it meanwhile
  crypto::Sha1 chunkHash;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool finished = false;
};

BlockWrite::BlockWrite(std::unique_ptr<State> state) : state(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State.
BlockWrite::~BlockWrite() = default;

void BlockWrite::feed(std::string_view bytes) {
  State& s = *state;
  const auto size = static_cast<std::int64_t>(bytes.size());
  // Checked before anything is written. With a block of 100 bytes, a chunk begun at 60 and 90
  // reached, a piece of 20 would end at 110; the message then speaks of a chunk of 50 bytes at
  // offset 60.
  if (s.context.offset + size > s.context.blockSize)
    throw RequestError(400, chunkTooLong(s.start, s.context.offset + size - s.start, s.context.blockSize));
  const std::string& path = s.staged.empty() ? s.path : s.staged;
  writeAt(s.fd.get(), bytes, s.context.offset, path);
  // Writeback starts now, so that the sync at the end finds little left to write.
  ::sync_file_range(s.fd.get(), s.context.offset, size, SYNC_FILE_RANGE_WRITE);
  // The hash and the CRC cover this chunk only, while context.offset counts the whole block.
  s.chunkHash.update(bytes);
  // zlib takes at most UINT_MAX bytes at once; a piece is at most one block.
  s.crc = crc32(s.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  // Moved last, so that a failed write leaves the offset at the end of the bytes that were hashed.
  s.context.offset += size;
}

BlockReceipt BlockWrite::finish() {
  State& s = *state;
  const std::string& path = s.staged.empty() ? s.path : s.staged;
  // The data must be on disk before the rename and before the receipt, which tells the client that
  // it need not send these bytes again.
  if (::fdatasync(s.fd.get()) != 0) raiseFileError("cannot sync", path);
  if (!s.staged.empty()) {
    // Moved into blocks/ once on disk, so that a crash midway leaves only what the next
    // start removes from tmp/.
    if (::rename(s.staged.c_str(), s.path.c_str()) != 0) raiseFileError("cannot store", s.path);
    // From here the destructor no longer removes the block, even if the directory sync fails. path
    // may refer to staged, now empty, so the code below uses s.path.
    s.staged.clear();
    // Makes the rename itself last through a crash; syncing the file does not cover its directory
    // entry.
    syncDirectory(fs::path(s.path).parent_path().string());
  }
  s.finished = true;
  const std::string chunkDigest = s.chunkHash.digest();
  // Only a block sent as one chunk has its digest at hand. Sent as 60 and 40 bytes, the second
  // chunk's hash covers just the last 40, so the whole file is read back. Until the block is
  // complete the digest stays empty.
  if (s.context.offset == s.context.blockSize)
    s.context.digest = s.start == 0 ? chunkDigest : sha1OfFile(s.fd.get(), s.context.blockSize, s.path);
  return s.store.receipt(s.context, static_cast<std::uint32_t>(s.crc), chunkDigest);
}

BlockStore::BlockStore(std::string dir, std::string key) : dir(std::move(dir)), key(std::move(key)) {
  if (::mkdir((this->dir + "/blocks").c_str(), 0700) != 0 && errno != EEXIST)
    raiseFileError("cannot create", this->dir + "/blocks");
  struct statvfs disk {};
  // The limit for each account is a quarter of the space free at startup, if that is below the
  // default: 40 GiB free allows at most 10 GiB. When statvfs fails, maxPending keeps its initial
  // value.
  if (::statvfs(this->dir.c_str(), &disk) == 0)
    maxPending = std::min(kMaxPendingDefault, static_cast<std::int64_t>(disk.f_bavail) *
                                                  static_cast<std::int64_t>(disk.f_frsize) / 4);
  // Swept before the count below, so that expired blocks take no room from their accounts.
  removeExpired(static_cast<std::int64_t>(std::time(nullptr)));
  // The blocks kept from before count against their accounts again.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(this->dir + "/blocks", ignored)) {
    long long expiresAt = 0, accountId = 0, blockSize = 0;
    std::string name = entry.path().filename().string();
    // Names of the earlier form carry no account and come back with 0, so their bytes are counted
    // against nobody.
    if (parseBlockName(name, expiresAt, accountId, blockSize) && accountId > 0) {
      pending[name] = {accountId, blockSize};
      pendingBytes[accountId] += blockSize;
    }
  }
}

// Half the lifetime within 1 to 600 seconds: a lifetime of 60 gives 30, one of a day gives 600,
// and one of 1 gives 1 rather than 0.
std::int64_t BlockStore::sweepInterval() const { return std::clamp<std::int64_t>(lifetime / 2, 1, kMaxSweepInterval); }

// Counts the full blockSize before a byte arrives, so that blocks begun side by side cannot pass
// the limit together as they fill. Reaching the limit exactly is allowed: with 900 of 1000 held, a
// block of 100 fits and one of 101 does not.
void BlockStore::reserve(std::int64_t accountId, const std::string& name, std::int64_t blockSize) {
  std::lock_guard<std::mutex> lock(mutex);
  std::int64_t& held = pendingBytes[accountId];
  if (held + blockSize > maxPending)
    throw RequestError(kTooManyPending, "the account's unfinished blocks hold " + std::to_string(held) +
                                            " bytes; another " + std::to_string(blockSize) + " would pass the limit of " +
                                            std::to_string(maxPending) +
                                            " (serve --max-pending): make files of the blocks sent (mkfile), "
                                            "or try again once other uploads have finished");
  held += blockSize;
  pending[name] = {accountId, blockSize};
}

// The caller holds the mutex. A name that is not counted is ignored, so forgetting one twice does
// not lower the account's sum twice.
void BlockStore::forget(const std::string& name) {
  auto found = pending.find(name);
  if (found == pending.end()) return;
  auto held = pendingBytes.find(found->second.accountId);
  if (held != pendingBytes.end() && (held->second -= found->second.blockSize) <= 0) pendingBytes.erase(held);
  pending.erase(found);
}

// Gives back the room of these blocks; pending is keyed by file name, so the directory is dropped.
// The files themselves are not touched.
void BlockStore::spend(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& path : paths) forget(fs::path(path).filename().string());
}

// Layout: version 1 byte, account 8, name 22, block size 4, offset 4, expiry 8, digest length 1,
// the digest, then the MAC over all of it. An incomplete block, with no digest, gives 48 + 20 = 68
// bytes before base64. decode() must read the fields in the same order.
std::string BlockStore::encode(const Context& context) const {
  std::string payload(1, kContextVersion);
  putNumber(payload, static_cast<std::uint64_t>(context.accountId), 8);
  payload += context.name;
  putNumber(payload, static_cast<std::uint64_t>(context.blockSize), 4);
  putNumber(payload, static_cast<std::uint64_t>(context.offset), 4);
  putNumber(payload, static_cast<std::uint64_t>(context.expiresAt), 8);
  payload.push_back(static_cast<char>(context.digest.size()));
  payload += context.digest;
  return crypto::base64UrlSafe(payload + crypto::hmacSha1(key, payload));
}

BlockStore::Context BlockStore::decode(std::string_view text, std::int64_t accountId, std::int64_t now) const {
  auto bytes = crypto::base64Decode(text);
  // The length test also keeps the subtraction below from wrapping and ensures that there is a
  // version byte to look at.
  if (!bytes || bytes->size() < kMacLength + 1 || (*bytes)[0] != kContextVersion)
    throw RequestError(kBlockError, "unknown ctx: it is not one this service gave");
  std::string_view payload = std::string_view(*bytes).substr(0, bytes->size() - kMacLength);
  // The signature is checked before any field is read, in a time that does not tell how many bytes
  // matched.
  if (!crypto::constantTimeEquals(crypto::hmacSha1(key, payload), std::string_view(*bytes).substr(payload.size())))
    throw RequestError(kBlockError, "tampered ctx: its signature does not match");
  Context context;
  std::size_t at = 1;
  std::uint64_t account = 0, blockSize = 0, offset = 0, expiresAt = 0, digestLength = 0;
  // getNumber has moved at past the account when the second half is evaluated, so the && order
  // matters. The name has no length of its own and must be exactly kNameLength long.
  bool whole = getNumber(payload, at, 8, account) && payload.size() - at >= kNameLength;
  if (whole) {
    context.name = std::string(payload.substr(at, kNameLength));
    at += kNameLength;
    // The digest has to use up the payload exactly; a byte too few or too many makes the ctx
    // unknown.
    whole = getNumber(payload, at, 4, blockSize) && getNumber(payload, at, 4, offset) &&
            getNumber(payload, at, 8, expiresAt) && getNumber(payload, at, 1, digestLength) &&
            payload.size() - at == digestLength;
  }
  if (!whole) throw RequestError(kBlockError, "unknown ctx: it is not one this service gave");
  context.accountId = static_cast<std::int64_t>(account);
  context.blockSize = static_cast<std::int64_t>(blockSize);
  context.offset = static_cast<std::int64_t>(offset);
  context.expiresAt = static_cast<std::int64_t>(expiresAt);
  context.digest = std::string(payload.substr(at));
  if (context.accountId != accountId) throw RequestError(kBlockError, "foreign ctx: it belongs to another account");
  // A ctx is still good in the second it expires, which agrees with removeExpired(), where a file
  // goes only once its expiry is before now.
  if (context.expiresAt < now) throw RequestError(kBlockError, "expired ctx: its block is kept no longer");
  return context;
}

// Must keep the form that parseBlockName() reads. The offset is left out because it changes with
// each chunk, while the file keeps its name.
std::string BlockStore::pathOf(const Context& context) const {
  return dir + "/blocks/" + std::to_string(context.expiresAt) + "-" + std::to_string(context.accountId) + "-" +
         std::to_string(context.blockSize) + "-" + context.name;
}

std::string BlockStore::existingPathOf(const Context& context) const {
  std::string path = pathOf(context);
  struct stat info {};
  // A failure other than a missing file returns the current form as well, so that the caller's own
  // open or stat meets the error.
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return path;
  std::string earlier = dir + "/blocks/" + std::to_string(context.expiresAt) + "-" + context.name;
  return ::stat(earlier.c_str(), &info) == 0 ? earlier : path;
}

// chunkDigest is that of the chunk just written; the digest of the whole block travels inside the
// ctx.
BlockReceipt BlockStore::receipt(const Context& context, std::uint32_t crc32, const std::string& chunkDigest) const {
  return {encode(context), crypto::base64UrlSafe(chunkDigest), crc32, context.offset, context.expiresAt};
}

std::unique_ptr<BlockWrite> BlockStore::start(std::int64_t accountId, std::int64_t blockSize, std::int64_t length,
                                              std::int64_t now) {
  if (blockSize < 1 || blockSize > kBlockSize)
    throw RequestError(400, "a block has 1 to " + std::to_string(kBlockSize) + " bytes, not " +
                                std::to_string(blockSize));
  // A negative length passes here; feed() holds the bytes that really arrive to the block's size.
  if (length > blockSize) throw RequestError(400, chunkTooLong(0, length, blockSize));
  // Runs before reserve(), so that room held by expired blocks can be given back first.
  removeExpired(now);
  auto state = std::make_unique<BlockWrite::State>(
      *this, Context{accountId, crypto::randomUrlSafeText(kNameLength), blockSize, 0, now + lifetime, {}});
  state->path = pathOf(state->context);
  const std::string name = fs::path(state->path).filename().string();
  // Reserved before staged is set: if this throws, the State has nothing to undo. Once both names
  // are set, a failure such as that of the open below makes its destructor give the room back.
  reserve(accountId, name, blockSize);
  state->reserved = name;
  state->staged = dir + "/tmp/block-" + state->context.name;
  state->fd = FileHandle(::open(state->staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!state->fd) raiseFileError("cannot create", state->staged);
  return std::unique_ptr<BlockWrite>(new BlockWrite(std::move(state)));
}

std::unique_ptr<BlockWrite> BlockStore::resume(std::int64_t accountId, std::string_view ctx, std::int64_t offset,
                                               std::int64_t length, std::int64_t now) {
  Context context = decode(ctx, accountId, now);
  // The client's offset must be the ctx's own, or the chunk would leave a gap or overwrite bytes
  // already acknowledged.
  if (offset != context.offset)
    throw RequestError(kBlockError, "wrong offset: the ctx's block has " + std::to_string(context.offset) +
                                        " bytes, not " + std::to_string(offset));
  // A negative length skips this test, as the chunk's size is then checked only in feed().
  if (length >= 0 && context.offset + length > context.blockSize)
    throw RequestError(400, chunkTooLong(offset, length, context.blockSize));
  auto state = std::make_unique<BlockWrite::State>(*this, context);
  // Taken before the file is opened and measured, so that no other resume() changes its size
  // between the checks and the cut below. The State keeps the mark until the BlockWrite goes.
  state->busy.emplace(mutex, busy, context.name);
  state->path = existingPathOf(context);
  const std::string& path = state->path;
  // Read and write: a block completed by this chunk is read back for its digest.
  state->fd = FileHandle(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!state->fd && errno == ENOENT)
    throw RequestError(kBlockError, "unknown ctx: its block is gone (made into a file, or expired)");
  if (!state->fd) raiseFileError("cannot open", path);
  // The file's size is compared with the ctx's. For a ctx at 60 of 100 bytes, a file of 100 is
  // refused as complete, one of 50 as having lost bytes, one of 80 is cut to 60, and one of 60
  // goes on as it is.
  struct stat info{};
  if (::fstat(state->fd.get(), &info) != 0) raiseFileError("cannot read", path);
  // A complete block stays as its last ctx names it.
  if (info.st_size >= context.blockSize && context.offset < context.blockSize)
    throw RequestError(kBlockError, "stale ctx: its block is complete; its last ctx names it");
  if (info.st_size < context.offset) throw RequestError(kBlockError, "unknown ctx: its block has lost bytes");
  // Bytes past the ctx's (an answer the client did not get, or a crash) give way to these.
  if (info.st_size > context.offset && ::ftruncate(state->fd.get(), context.offset) != 0)
    raiseFileError("cannot write", path);
  return std::unique_ptr<BlockWrite>(new BlockWrite(std::move(state)));
}

// Only checks and reads: the files stay and still count against the account until spend() is
// called. An empty list passes only for a file of 0 bytes.
ObjectBlocks BlockStore::resolve(std::int64_t accountId, std::string_view ctxList, std::int64_t fileSize,
                                 std::int64_t now) {
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!ctxList.empty() && isSpace(ctxList.back())) ctxList.remove_suffix(1);
  while (!ctxList.empty() && isSpace(ctxList.front())) ctxList.remove_prefix(1);
  std::vector<Context> blocks;
  std::size_t index = 0;
  while (!ctxList.empty()) {
    auto comma = ctxList.find(',');
    std::string_view text = ctxList.substr(0, comma);
    // A comma at the very end leaves nothing and ends the loop, while an empty item between two
    // commas goes to decode() and is refused.
    ctxList = comma == std::string_view::npos ? std::string_view() : ctxList.substr(comma + 1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    ++index;
    try {
      blocks.push_back(decode(text, accountId, now));
    } catch (const RequestError& error) {
      // Keeps the status and adds the position, counted from 1, so that the client can tell which
      // ctx was refused.
      throw RequestError(error.status, "block " + std::to_string(index) + ": " + error.what());
    }
  }
  ObjectBlocks object;
  std::vector<std::string> digests;
  // One block listed twice would make an object of many times the bytes ever sent.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Context& block = blocks[i];
    std::string which = "block " + std::to_string(i + 1);
    // Compared by block name, not by ctx text, because one block gets a new ctx with each chunk.
    // The keys point into blocks, which must not change while seen is in use.
    auto [first, fresh] = seen.emplace(block.name, i + 1);
    if (!fresh)
      throw RequestError(400, which + " is block " + std::to_string(first->second) + " again: a ctx is listed once");
    if (block.offset != block.blockSize)
      throw RequestError(400, which + " is not complete: " + std::to_string(block.offset) + " of its " +
                                  std::to_string(block.blockSize) + " bytes arrived");
    // The hash below is made from the digests alone, which do not show where blocks of other sizes
    // would begin.
    if (i + 1 < blocks.size() && block.blockSize != kBlockSize)
      throw RequestError(400, which + " has " + std::to_string(block.blockSize) + " bytes; every block but the last has " +
                                  std::to_string(kBlockSize));
    object.size += block.blockSize;
    digests.push_back(block.digest);
    object.paths.push_back(existingPathOf(block));
  }
  if (object.size != fileSize)
    throw RequestError(400, "the blocks hold " + std::to_string(object.size) + " bytes, not the file's " +
                                std::to_string(fileSize));
  // A ctx stays valid by its signature after its file has gone, so each file is looked up and its
  // size compared.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    struct stat info{};
    if (::stat(object.paths[i].c_str(), &info) != 0 || info.st_size != blocks[i].blockSize)
      throw RequestError(kBlockError, "block " + std::to_string(i + 1) +
                                          ": unknown ctx: its block is gone (made into a file, or expired)");
  }
  // Uses the digests that finish() put into the ctxs, so no block is read again here.
  object.hash = contentHashOfBlocks(digests);
  return object;
}

void BlockStore::removeExpired(std::int64_t now) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A lastSweep of 0 means that none has run yet. Test and update share one lock, so of several
    // requests arriving together one does the sweep; the lock is released before the directory is
    // walked, so the others need not wait for it.
    if (lastSweep != 0 && now - lastSweep < sweepInterval()) return;
    lastSweep = now;
  }
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir + "/blocks", ignored)) {
    std::string name = entry.path().filename().string();
    long long expiresAt = 0, accountId = 0, blockSize = 0;
    // A name of another form is no block of ours.
    if (!parseBlockName(name, expiresAt, accountId, blockSize) || expiresAt < now) {
      fs::remove(entry.path(), ignored);
      std::lock_guard<std::mutex> lock(mutex);
      // Does nothing for names that were never counted, such as those of the earlier form.
      forget(name);
    }
  }
}

}  // namespace bucketdesk::sandbox
