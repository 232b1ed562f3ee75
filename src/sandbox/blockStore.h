#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The blocks of block uploads, each a file DIR/blocks/EXPIRY-NAME holding the bytes of one
// block received so far. A block is named to its client by a ctx: the URL-safe Base64 of
// the block's account, name, size, bytes received, expiry and (once complete) SHA-1,
// followed by an HMAC-SHA1 of them under a key only this service knows. A ctx cannot be
// forged, and it names the bytes of its block that were on disk when it was answered.
namespace bucketdesk::sandbox {

constexpr std::int64_t kBlockLifetime = 7 * 24 * 3600;  // seconds a block is kept for its object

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

class BlockStore {
 public:
  // dir is the store's directory; key authenticates ctxs. Removes expired blocks.
  BlockStore(std::string dir, std::string key);

  // Starts a block of blockSize bytes with its first chunk. Raises RequestError (400 for a
  // size over kBlockSize or a chunk past the block's end) or StoreError.
  BlockReceipt start(std::int64_t accountId, std::int64_t blockSize, std::string_view chunk, std::int64_t now);
  // Continues the block of ctx, whose bytes received so far must be offset. Raises
  // RequestError: 701 for an unknown, foreign, expired or tampered ctx or a wrong offset,
  // 400 for a chunk past the block's end.
  BlockReceipt resume(std::int64_t accountId, std::string_view ctx, std::int64_t offset, std::string_view chunk,
                      std::int64_t now);
  // The blocks of ctxList ("CTX,CTX,..."), which must be complete, all of kBlockSize
  // bytes but the last, and hold fileSize bytes in all. Raises RequestError (701, 400).
  ObjectBlocks resolve(std::int64_t accountId, std::string_view ctxList, std::int64_t fileSize, std::int64_t now);

  // Removes the blocks whose ctxs have expired.
  void removeExpired(std::int64_t now);
  // Seconds a new block is kept (kBlockLifetime unless a test asks for less).
  void setLifetime(std::int64_t seconds) { lifetime = seconds; }

 private:
  struct Context;
  std::string encode(const Context& context) const;
  Context decode(std::string_view text, std::int64_t accountId, std::int64_t now) const;
  std::string pathOf(const Context& context) const;
  BlockReceipt receipt(const Context& context, std::string_view chunk, const std::string& chunkDigest) const;

  std::string dir;
  std::string key;
  std::mutex mutex;
  std::unordered_set<std::string> busy;  // blocks a request is writing
  std::int64_t lastSweep = 0;
  std::int64_t lifetime = kBlockLifetime;
};

}  // namespace bucketdesk::sandbox
