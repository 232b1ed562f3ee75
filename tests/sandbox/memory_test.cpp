/*
 * Uploads a file of 1 GiB and checks through the service's peak resident memory that an upload is
 * not held in memory as a whole. The peak is read after a small upload and again after the big
 * one, and the difference is what counts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sandboxTesting.h"
#include "sanitizers.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

constexpr std::int64_t kGibibyte = std::int64_t{1} << 30;
// 16 MiB, in kB because VmHWM is given in kB; the upload itself is 1048576 kB.
constexpr std::int64_t kAllowedGrowthKb = 16 * 1024;

// A file of size zero bytes that takes no room until read.
std::string sparseFile(const TempDir& dir, const std::string& name, std::int64_t size) {
  std::string path = dir.path() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
  if (fd >= 0) ::close(fd);
  if (!made) throw std::runtime_error("cannot make " + path);
  return path;
}

TEST(Memory, GibibyteUploadKeepsPeakMemoryFlat) {
  SandboxProcess sandbox;
  Settings settings = sandbox.settings();
  TempDir files;
  auto upload = [&](const std::string& path) {
    TStorageClient client(settings);
    return client.upload(path);
  };
  // Memory taken once for a first upload thus belongs to the baseline. VmHWM is a high-water mark,
  // so the order of the two uploads matters.
  upload(files.write("small.txt", "a small upload first"));
  std::int64_t afterSmall = memoryOf(sandbox.pid(), "VmHWM");

  std::string big = sparseFile(files, "big.bin", kGibibyte);
  // Named by the content hash of 1 GiB of zeros.
  EXPECT_EQ(upload(big), "{\"name\": \"loom9LT9l5Bw2yZ6n_0l78Wlny26\",\"size\": 1073741824}");
  ::unlink(big.c_str());
  std::int64_t afterBig = memoryOf(sandbox.pid(), "VmHWM");
  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(afterBig - afterSmall, kAllowedGrowthKb) << "peak " << afterSmall << " kB, then " << afterBig << " kB";
  }

  Listing listing = listingOf(sandbox);
  ASSERT_EQ(listing.rows.size(), 2u);
  // The objects are told apart by size because their position in the listing depends on their
  // names.
  EXPECT_TRUE(listing.rows[0].fsize == "1073741824" || listing.rows[1].fsize == "1073741824");
}

}  // namespace
}  // namespace bucketdesk::testing
