#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"

// The service's content hash: the content is cut into blocks of kBlockSize bytes (the last
// may be shorter; the empty content is one empty block). For one block it is the byte 0x16
// followed by the block's SHA-1, for more the byte 0x96 followed by the SHA-1 of the blocks'
// SHA-1s in order; the 21 bytes are written in URL-safe Base64 with padding (28 characters).
namespace bucketdesk {

constexpr std::int64_t kBlockSize = std::int64_t{4} << 20;

// The hash of content whose blocks have these 20-byte SHA-1 digests, in order. No digest
// at all is taken as the one empty block.
std::string contentHashOfBlocks(const std::vector<std::string>& blockDigests);

// The content hash of bytes fed in order, in pieces of any size.
class ContentHasher {
 public:
  void update(std::string_view bytes);
  // The bytes fed so far.
  std::int64_t size() const { return total; }
  // The hash of every byte fed; the hasher is then spent.
  std::string finish();

 private:
  crypto::Sha1 block;
  std::int64_t inBlock = 0;
  std::int64_t total = 0;
  std::vector<std::string> digests;
};

// The content hash of a whole file, its blocks read and hashed on up to threads threads
// (0: as many as the machine has cores, at most 8). Raises FileError naming the path.
std::string contentHashOfFile(const std::string& path, unsigned threads = 0);

// The 20-byte SHA-1 of bytes [from, from + length) of the open file fd (path names it in
// messages): one block's digest for contentHashOfBlocks(). Raises FileError.
std::string blockDigestOf(int fd, std::int64_t from, std::int64_t length, const std::string& path);

// The content hash of bytes held in memory, on the calling thread.
std::string contentHashOf(std::string_view bytes);

}  // namespace bucketdesk
