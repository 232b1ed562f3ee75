#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bucketOps.h"
#include "contentHash.h"
#include "errors.h"
#include "expectThrow.h"
#include "faultyProxy.h"
#include "sandboxProcess.h"
#include "storageUtils.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FaultyProxy;
using testing::fileContents;
using testing::NetworkFaults;
using testing::SandboxProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::kMiB;


// How many requests of the proxy's went to path (its start after "POST ").
int requestsTo(const FaultyProxy& proxy, const std::string& path) {
  int count = 0;
  for (const std::string& head : proxy.requestHeads()) count += head.starts_with("POST " + path);
  return count;
}

class BlockUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state files go to a folder of the test's own.
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_STATE_HOME"); }

  std::unique_ptr<TStorageClient> clientThrough(const FaultyProxy& proxy) {
    Settings settings = sandbox.settings();
    settings.listHost = settings.uploadHost = Endpoint::parse(proxy.address());
    settings.manageHost = settings.listHost;
    settings.connectTimeout = settings.stallTimeout = 5;
    settings.retryWait = 30;
    auto client = std::make_unique<TStorageClient>(settings);
    client->blocks.chunkSize = kMiB;  // mkblk and bput both
    client->OnNote = [this](const std::string& key, const std::string& text) { notes.push_back(key + ": " + text); };
    client->OnRetry = [this](const std::string&, std::chrono::milliseconds, const std::string&) { ++retries; };
    return client;
  }
  std::vector<std::string> stateFiles() {
    std::vector<std::string> found;
    if (fs::exists(uploadStateFolder()))
      for (const auto& entry : fs::directory_iterator(uploadStateFolder())) found.push_back(entry.path());
    return found;
  }

  TempDir state;
  SandboxProcess sandbox;
  TempDir dir;
  std::vector<std::string> notes;
  int retries = 0;
};

// A file of three blocks (the last short) arrives byte-exact whatever the network does to
// its chunks and its mkfile, and progress counts each byte once.
TEST_F(BlockUploadTest, CutsAndRefusalsAnywhereEndByteExact) {
  const std::string bytes = testing::patternedBytes(9 * kMiB + 123, 1);
  const std::string file = dir.write("big.bin", bytes);
  struct Case {
    const char* name;
    NetworkFaults faults;
    int fewestRetries;
    int blockJobs;  // 1: every chunk on the same connection, so that each cut meets one
  };
  NetworkFaults none, insideAChunk, everyConnection, chunk503, mkfile503;
  insideAChunk.cutAfter = 500000;
  insideAChunk.cutTimes = 2;
  everyConnection.cutAfter = 3 * kMiB / 2;
  chunk503.answer503Every = 3;
  // Ten chunks of 1 MiB or less, then the mkfile as the eleventh request.
  mkfile503.answer503Every = 11;
  const Case cases[] = {
      {"no fault", none, 0, 4},
      {"cut inside a chunk", insideAChunk, 2, 4},
      // A kept-alive connection found cut is often tried again by libcurl itself, unseen.
      {"every connection cut after 1.5 MiB", everyConnection, 0, 1},
      {"503 for every third chunk", chunk503, 3, 4},
      {"503 for the mkfile", mkfile503, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retries = 0;
    FaultyProxy proxy(sandbox.address(), c.faults);
    auto client = clientThrough(proxy);
    client->blocks.blockJobs = c.blockJobs;
    std::int64_t total = -1, last = 0, most = 0;
    bool ended = false;
    client->setOnWorkBegin([&](HttpClient*, WorkMode mode, std::int64_t expected) {
      if (mode == WorkMode::Write) total = expected;
    });
    client->setOnWork([&](HttpClient*, WorkMode mode, std::int64_t count) {
      if (mode != WorkMode::Write) return;
      last = count;
      most = std::max(most, count);
    });
    client->setOnWorkEnd([&](HttpClient*, WorkMode mode) { ended = ended || mode == WorkMode::Write; });
    const std::string key = std::string("blocks/") + c.name;
    std::string answer = client->uploadAs(file, key, false);
    EXPECT_THAT(answer, HasSubstr("\"size\": " + std::to_string(bytes.size())));
    EXPECT_EQ(sandbox.object(key), bytes);
    EXPECT_GE(retries, c.fewestRetries);
    if (c.faults.cutAfter > 0) EXPECT_GT(proxy.cuts(), 0);
    EXPECT_EQ(total, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(last, total);
    EXPECT_LE(most, total);
    EXPECT_TRUE(ended);
    EXPECT_GE(requestsTo(proxy, "/mkblk/"), 3);
    EXPECT_TRUE(stateFiles().empty());
  }
}

// A stopped upload keeps the ctxs of its finished blocks in a file readable by its owner
// only; the next run sends only the missing blocks and removes the file once done. A
// kept ctx that the service refuses sends every block again.
TEST_F(BlockUploadTest, AStoppedUploadResumesWithTheMissingBlocksOnly) {
  const std::string bytes = testing::patternedBytes(13 * kMiB, 2);  // four blocks
  const std::string file = dir.write("big.bin", bytes);
  // The state is named by the upload host among others: both runs go through one proxy.
  NetworkFaults slow;
  slow.rateCap = 16 * kMiB;  // so that the poll sees the third block start
  FaultyProxy proxy(sandbox.address(), slow);
  {
    auto client = clientThrough(proxy);
    client->blocks.blockJobs = 1;
    client->setOnPoll([&] { return requestsTo(proxy, "/mkblk/") < 3; });
    EXPECT_THROW(client->uploadAs(file, "resumed.bin", false), TransferCancelled);
  }
  std::vector<std::string> kept = stateFiles();
  ASSERT_EQ(kept.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(fileContents(kept[0]), HasSubstr("\"ctx\""));

  const int mkblksBefore = requestsTo(proxy, "/mkblk/");
  auto client = clientThrough(proxy);
  client->uploadAs(file, "resumed.bin", false);
  EXPECT_EQ(sandbox.object("resumed.bin"), bytes);
  EXPECT_EQ(notes, std::vector<std::string>{"resumed.bin: resuming: 2 of 4 blocks already sent"});
  EXPECT_EQ(requestsTo(proxy, "/mkblk/") - mkblksBefore, 2);
  EXPECT_TRUE(stateFiles().empty());

  // A kept ctx that was tampered with: mkfile refuses it (701) and the blocks go again.
  notes.clear();
  const std::string other = dir.write("other.bin", testing::patternedBytes(9 * kMiB, 3));
  const int mkblksFirst = requestsTo(proxy, "/mkblk/");
  {
    auto stopping = clientThrough(proxy);
    stopping->blocks.blockJobs = 1;
    stopping->setOnPoll([&] { return requestsTo(proxy, "/mkblk/") - mkblksFirst < 2; });
    EXPECT_THROW(stopping->uploadAs(other, "other.bin", false), TransferCancelled);
  }
  kept = stateFiles();
  ASSERT_EQ(kept.size(), 1u);
  std::string text = fileContents(kept[0]);
  auto at = text.find("\"ctx\":\"") + 7;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  std::ofstream(kept[0], std::ios::trunc) << text;
  const int mkblksSecond = requestsTo(proxy, "/mkblk/");
  const int mkfilesSecond = requestsTo(proxy, "/mkfile/");
  auto again = clientThrough(proxy);
  again->uploadAs(other, "other.bin", false);
  EXPECT_EQ(sandbox.object("other.bin"), fileContents(other));
  EXPECT_EQ(notes, std::vector<std::string>{"other.bin: resuming: 1 of 3 blocks already sent"});
  EXPECT_EQ(requestsTo(proxy, "/mkblk/") - mkblksSecond, 2 + 3);
  EXPECT_EQ(requestsTo(proxy, "/mkfile/") - mkfilesSecond, 2);
}

// The bytes this process has read through read(2) and pread(2) so far, its threads
// included (rchar of /proc/self/io; socket answers arrive through recv(2), not counted).
std::int64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return -1;
}

// A file sent in blocks is read once: each chunk's CRC-32 and each block's SHA-1 are taken
// from the bytes read for sending, and the service's hash of the object is the one they
// make, whether a block goes as one chunk or as several.
TEST_F(BlockUploadTest, TheFileIsReadOnceAndItsHashesAreTheService) {
  const std::string bytes = testing::patternedBytes(17 * kMiB + 4321, 5);
  const std::string file = dir.write("once.bin", bytes);
  struct Case {
    const char* name;
    std::int64_t chunkSize;
    int blockJobs;
  };
  const Case cases[] = {
      {"one chunk a block, four blocks at once", 4 * kMiB, 4},
      {"chunks of 1 MiB, two blocks at once", kMiB, 2},
      {"chunks of 3 MiB, one block at a time", 3 * kMiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStorageClient client(sandbox.settings());
    client.blocks.chunkSize = c.chunkSize;
    client.blocks.blockJobs = c.blockJobs;
    const std::string key = std::string("once/") + c.name;
    const std::int64_t before = bytesReadSoFar();
    const std::string answer = client.uploadAs(file, key, false);
    const std::int64_t read = bytesReadSoFar() - before;
    ASSERT_GE(before, 0) << "/proc/self/io is not readable";
    EXPECT_GE(read, static_cast<std::int64_t>(bytes.size()));
    // The settings, the state folder and /proc itself take a few KiB; a second pass would take 17 MiB.
    EXPECT_LE(read, static_cast<std::int64_t>(bytes.size()) + 256 * 1024);
    EXPECT_THAT(answer, HasSubstr("\"hash\": \"" + contentHashOf(bytes) + "\""));
    EXPECT_EQ(sandbox.object(key), bytes);
  }
}

// A file whose modification time changes while its blocks go up makes no object.
TEST_F(BlockUploadTest, AFileThatChangesMakesNothing) {
  const std::string file = dir.write("changing.bin", testing::patternedBytes(5 * kMiB, 4));
  NetworkFaults none;
  FaultyProxy proxy(sandbox.address(), none);
  auto client = clientThrough(proxy);
  bool touched = false;
  client->setOnWork([&](HttpClient*, WorkMode, std::int64_t) {
    if (touched) return;
    touched = true;
    timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  });
  EXPECT_THROW_MESSAGE(client->uploadAs(file, "changing.bin", false), FileError,
                       "\"" + file + "\" changed while it was uploaded; nothing was made");
  EXPECT_EQ(requestsTo(proxy, "/mkfile/"), 0);
  TStorageClient direct(sandbox.settings());
  EXPECT_THROW(statObject(direct, "demo", "changing.bin"), HttpError);
}

}  // namespace
}  // namespace bucketdesk
