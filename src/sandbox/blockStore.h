#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The blocks of block uploads, each a file DIR/blocks/EXPIRY-ACCOUNT-SIZE-NAME (a store of
// an earlier version: EXPIRY-NAME) holding the bytes of one block received so far. A block is named to its client by a ctx: the URL-safe Base64 of
// the block's account, name, size, bytes received, expiry and (once complete) SHA-1,
// followed by an HMAC-SHA1 of them under a key only this service knows. A ctx cannot be
// forged, and it names the bytes of its block that were on disk when it was answered.
namespace bucketdesk::sandbox {

constexpr std::int64_t kBlockLifetime = 7 * 24 * 3600;  // seconds a block is kept for its object
constexpr std::int64_t kMaxPendingDefault = std::int64_t{4} << 30;

// The answer to a block's chunk.
struct BlockReceipt {
  std::string ctx;
  std::string checksum;  // the URL-safe Base64 of the chunk's SHA-1
  std::uint32_t crc32 = 0;  // of the chunk
  std::int64_t offset = 0;  // the block's bytes received so far
  std::int64_t expiresAt = 0;  // Unix time
};

// The complete blocks of an object, in order.
struct ObjectBlocks {
  std::vector<std::string> paths;
  std::string hash;  // the content hash of their bytes
  std::int64_t size = 0;
};

class BlockStore;

// One chunk of a block on its way to disk, fed as its request's body arrives: the bytes
// go to the block's file as they come (writeback started as they go) and are hashed as
// they pass. Until finish() has returned, the block stays as its last ctx names it.
class BlockWrite {
 public:
  ~BlockWrite();
  BlockWrite(const BlockWrite&) = delete;
  BlockWrite& operator=(const BlockWrite&) = delete;

  // Raises RequestError (400) for bytes past the block's end, StoreError (DiskFull when
  // there is no room) when they cannot be written.
  void feed(std::string_view bytes);
  // Waits until the chunk is on disk (one fdatasync; a new block's directory entry too)
  // and answers it. Raises StoreError.
  BlockReceipt finish();

  struct State;

 private:
  friend class BlockStore;
  explicit BlockWrite(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

class BlockStore {
 public:
  // dir is the store's directory; key authenticates ctxs. Removes expired blocks. The
  // bound on unfinished blocks starts as the smaller of kMaxPendingDefault and a quarter
  // of the disk's free space.
  BlockStore(std::string dir, std::string key);

  // Starts a block of blockSize bytes; its first chunk is then fed. length is the chunk's
  // when the request announced it, or -1. Raises RequestError (400 for a size over
  // kBlockSize or a chunk past the block's end, 429 when the account's unfinished blocks
  // would pass the bound) or StoreError (DiskFull when there is no room).
  std::unique_ptr<BlockWrite> start(std::int64_t accountId, std::int64_t blockSize, std::int64_t length,
                                    std::int64_t now);
  // Continues the block of ctx, whose bytes received so far must be offset. Raises
  // RequestError: 701 for an unknown, foreign, expired or tampered ctx or a wrong offset,
  // 400 for a chunk past the block's end.
  std::unique_ptr<BlockWrite> resume(std::int64_t accountId, std::string_view ctx, std::int64_t offset,
                                     std::int64_t length, std::int64_t now);
  // The blocks of ctxList ("CTX,CTX,..."), which must be complete, all of kBlockSize
  // bytes but the last, each listed once, and hold fileSize bytes in all. Raises
  // RequestError (701, 400).
  ObjectBlocks resolve(std::int64_t accountId, std::string_view ctxList, std::int64_t fileSize, std::int64_t now);
  // The blocks at paths were made into an object: they count as unfinished no longer.
  void spend(const std::vector<std::string>& paths);

  // Removes the blocks whose ctxs have expired, at most once per sweepInterval().
  void removeExpired(std::int64_t now);
  // Seconds a new block is kept (kBlockLifetime unless a test asks for less).
  void setLifetime(std::int64_t seconds) { lifetime = seconds; }
  // How often expired blocks are looked for: half their lifetime, 1 s to 10 minutes.
  std::int64_t sweepInterval() const;
  // The bytes of unfinished blocks (their declared sizes) one account may hold.
  void setMaxPending(std::int64_t bytes) { maxPending = bytes; }
  std::int64_t pendingLimit() const { return maxPending; }

  struct Context;

 private:
  friend class BlockWrite;
  friend struct BlockWrite::State;
  std::string encode(const Context& context) const;
  Context decode(std::string_view text, std::int64_t accountId, std::int64_t now) const;
  std::string pathOf(const Context& context) const;
  // The path of the block's file as it is on disk, under either naming.
  std::string existingPathOf(const Context& context) const;
  // Counts a block of blockSize bytes against its account; raises RequestError (429)
  // past the bound.
  void reserve(std::int64_t accountId, const std::string& name, std::int64_t blockSize);
  // Forgets the block file name (a file name in blocks/); the mutex is held.
  void forget(const std::string& name);
  void forgetNow(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    forget(name);
  }
  BlockReceipt receipt(const Context& context, std::uint32_t crc32, const std::string& chunkDigest) const;

  std::string dir;
  std::string key;
  std::mutex mutex;
  std::unordered_set<std::string> busy;  // blocks a request is writing
  std::int64_t lastSweep = 0;
  std::int64_t lifetime = kBlockLifetime;
  std::int64_t maxPending = kMaxPendingDefault;
  struct Pending {
    std::int64_t accountId = 0;
    std::int64_t blockSize = 0;
  };
  std::unordered_map<std::string, Pending> pending;  // by file name, the blocks not yet spent
  std::unordered_map<std::int64_t, std::int64_t> pendingBytes;  // by account
};

}  // namespace bucketdesk::sandbox
