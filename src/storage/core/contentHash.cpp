#include "contentHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "errors.h"
#include "fileHandle.h"
#include "text.h"

namespace bucketdesk {
namespace {

constexpr char kOneBlock = 0x16;
constexpr char kManyBlocks = static_cast<char>(0x96);
constexpr unsigned kMaxFileThreads = 8;
// What one read of a file being hashed takes: a worker holds this much, not a block (8
// workers held 32 MiB), and each piece is hashed while it is still in the core's cache.
constexpr std::int64_t kHashPiece = 256 << 10;

std::string fileFailure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + systemReason();
}

}  // namespace

std::string contentHashOfBlocks(const std::vector<std::string>& blockDigests) {
  if (blockDigests.empty()) return crypto::base64UrlSafe(kOneBlock + crypto::sha1(""));
  if (blockDigests.size() == 1) return crypto::base64UrlSafe(kOneBlock + blockDigests.front());
  crypto::Sha1 all;
  for (const auto& digest : blockDigests) all.update(digest);
  return crypto::base64UrlSafe(kManyBlocks + all.digest());
}

void ContentHasher::update(std::string_view bytes) {
  total += static_cast<std::int64_t>(bytes.size());
  while (!bytes.empty()) {
    // A full block is closed only when more bytes follow, so that content of exactly
    // one block stays one block.
    if (inBlock == kBlockSize) {
      digests.push_back(block.digest());
      inBlock = 0;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(kBlockSize - inBlock, bytes.size()));
    block.update(bytes.substr(0, take));
    inBlock += static_cast<std::int64_t>(take);
    bytes.remove_prefix(take);
  }
}

std::string ContentHasher::finish() {
  digests.push_back(block.digest());
  return contentHashOfBlocks(digests);
}

std::string contentHashOf(std::string_view bytes) {
  ContentHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

namespace {

// The SHA-1 of bytes [from, from + length) of fd, read in pieces into buffer (at least
// kHashPiece bytes).
std::string digestOfRange(int fd, std::int64_t from, std::int64_t length, char* buffer, const std::string& path) {
  crypto::Sha1 hash;
  for (std::int64_t done = 0; done < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min(kHashPiece, length - done));
    ssize_t n = ::pread(fd, buffer, want, from + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(fileFailure("cannot read", path));
    if (n == 0) throw FileError("cannot read " + path + ": the file shrank while it was hashed");
    hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    done += n;
  }
  return hash.digest();
}

}  // namespace

std::string blockDigestOf(int fd, std::int64_t from, std::int64_t length, const std::string& path) {
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(kHashPiece));
  return digestOfRange(fd, from, length, buffer.get(), path);
}

std::string contentHashOfFile(const std::string& path, unsigned threads) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileError(fileFailure("cannot open", path));
  off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) throw FileError(fileFailure("cannot read", path));
  const std::int64_t size = end;
  const std::size_t blocks = static_cast<std::size_t>(std::max<std::int64_t>(1, (size + kBlockSize - 1) / kBlockSize));
  if (threads == 0) threads = std::min(kMaxFileThreads, std::max(1u, std::thread::hardware_concurrency()));
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, blocks));

  std::vector<std::string> digests(blocks);
  std::atomic<std::size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  // Each worker takes the next block not yet taken; the digests land in their block's place.
  auto work = [&] {
    try {
      auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(kHashPiece));
      for (std::size_t index = next++; index < blocks; index = next++) {
        const std::int64_t from = static_cast<std::int64_t>(index) * kBlockSize;
        digests[index] = digestOfRange(file.get(), from, std::min(kBlockSize, size - from), buffer.get(), path);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
      next = blocks;  // the others stop at their next block
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  return contentHashOfBlocks(digests);
}

}  // namespace bucketdesk
