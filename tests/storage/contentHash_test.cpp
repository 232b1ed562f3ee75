/*
 * Checks the content hash of byte strings, streamed pieces, files and lists of block digests
 * against a second calculation made directly with OpenSSL. patterned makes repeatable content,
 * expectedHash works out the answer, and TempFile puts the same bytes on disk for the file
 * variant. The sizes lie on and around the 4 MiB block boundary, where the form of the hash
 * changes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "contentHash.h"
#include "errors.h"
#include "expectThrow.h"
#include "sandboxProcess.h"

namespace bucketdesk {
namespace {

using testing::kMiB;

// The expected hash, written out from the definition with OpenSSL's one-shot calls
// rather than through the code under test.
std::string expectedHash(const std::string& bytes) {
  auto sha1 = [](const char* data, std::size_t size) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data), size, digest);
    return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
  };
  const std::size_t block = 4 * kMiB;
  std::string value;
  // Exactly 4 MiB still counts as one block: 0x16 and the SHA-1 of the content. One byte more
  // gives two digests, 40 bytes in all, whose own SHA-1 follows 0x96.
  if (bytes.size() <= block) {
    value = "\x16" + sha1(bytes.data(), bytes.size());
  } else {
    std::string digests;
    for (std::size_t at = 0; at < bytes.size(); at += block)
      digests += sha1(bytes.data() + at, std::min(block, bytes.size() - at));
    value = "\x96" + sha1(digests.data(), digests.size());
  }
  unsigned char text[64] = {};
  // The value is 21 bytes, a multiple of three, so it becomes 28 characters without padding; these
  // and the closing NUL fit in text.
  int length = EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  std::string encoded(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return encoded;
}

// Bytes that differ from block to block, so that a block hashed in the wrong place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed gives the same bytes on every run. It must not be zero, since the shifts and xors
  // would then yield zeros for ever.
  std::uint32_t state = 2463534242u;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

// Owns a file in /tmp that holds the given bytes, and removes it when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array, and path is
    // taken from it after the call.
    char pattern[] = "/tmp/contentHash-XXXXXX";
    int fd = ::mkstemp(pattern);
    path = pattern;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // content skips it and leaves an empty file.
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

struct SizeCase {
  const char* name;
  std::size_t size;
};

const SizeCase kSizes[] = {
    {"empty", 0},
    {"oneByte", 1},
    {"oneBlockLessOne", 4 * kMiB - 1},
    {"oneBlock", 4 * kMiB},
    {"oneBlockAndOneByte", 4 * kMiB + 1},
    {"twoBlocks", 8 * kMiB},
    {"nineMiB", 9 * kMiB},
};

TEST(ContentHash, WholeBytesStreamedPiecesAndFilesAgreeWithTheDefinition) {
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.name);
    const std::string bytes = patterned(c.size);
    const std::string expected = expectedHash(bytes);
    ASSERT_EQ(expected.size(), 28u);
    EXPECT_EQ(contentHashOf(bytes), expected);

    // Pieces that straddle block boundaries in every way.
    for (std::size_t piece : {std::size_t{4095}, std::size_t{kMiB + 7}, std::size_t{4 * kMiB}, std::size_t{5 * kMiB}}) {
      ContentHasher hasher;
      // For empty content update is never called, so finish must give the right hash on an
      // untouched hasher.
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        hasher.update(std::string_view(bytes).substr(at, piece));
      EXPECT_EQ(hasher.size(), static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(hasher.finish(), expected) << "pieces of " << piece;
    }

    TempFile file(bytes);
    // The thread count, 0 included, must not alter the hash: block digests have to be joined in
    // file order, whichever is ready first.
    for (unsigned threads : {1u, 3u, 0u}) EXPECT_EQ(contentHashOfFile(file.path, threads), expected) << threads;
  }
}

TEST(ContentHash, KnownValues) {
  // The empty content is one empty block: 0x16 and SHA-1("").
  EXPECT_EQ(contentHashOf(""), "Fto5o-5ea0sNMlW_75VgGJCv2AcJ");
  EXPECT_EQ(kBlockSize, 4194304);
}

TEST(ContentHash, OfBlockDigests) {
  const std::string bytes = patterned(9 * kMiB);
  std::vector<std::string> digests;
  for (std::size_t at = 0; at < bytes.size(); at += 4 * kMiB)
    digests.push_back(crypto::sha1(std::string_view(bytes).substr(at, 4 * kMiB)));
  // 9 MiB give three digests, for blocks of 4, 4 and 1 MiB. A single digest must take the
  // one-block form, without being hashed again, and an empty list stands for empty content.
  EXPECT_EQ(contentHashOfBlocks(digests), expectedHash(bytes));
  EXPECT_EQ(contentHashOfBlocks({digests.front()}), expectedHash(bytes.substr(0, 4 * kMiB)));
  EXPECT_EQ(contentHashOfBlocks({}), expectedHash(""));
}

TEST(ContentHash, UnreadableFileNamesThePath) {
  EXPECT_THROW_MESSAGE(contentHashOfFile("/nonexistent/contentHash"), FileError,
                       "cannot open /nonexistent/contentHash: No such file or directory");
}

}  // namespace
}  // namespace bucketdesk
