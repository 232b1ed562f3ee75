// sync --watch against the sandbox: the tool runs in the background while the test
// changes the folder and waits for the bucket to follow.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "cliRun.h"
#include "faultyProxy.h"
#include "folders.h"
#include "listing.h"
#include "settings.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class WatchTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  std::string src() const { return local.path() + "/src"; }

  // Starts sync SRC :w/ --watch with extra (the tool's environment also environment), and waits for its first sync to put a.txt up.
  void start(const std::vector<std::string>& extra, const std::vector<std::string>& environment = {}) {
    local.write("src/a.txt", "first");
    std::vector<std::string> args = {"sync", src(), ":w/", "--watch", "--settle", "0.3"};
    args.insert(args.end(), extra.begin(), extra.end());
    tool = std::thread([this, args, environment] {
      result = runCli(args, sandboxEnvironment(sandbox, environment), [this](pid_t pid) { child = pid; });
      ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return objects().contains("w/a.txt"); })) << "the first sync";
  }

  // Ends the watch with SIGTERM and waits for it.
  void stop() {
    if (!tool.joinable()) return;
    if (!ended && child > 0) ::kill(child, SIGTERM);
    tool.join();
  }

  // Polls condition until it holds or 60 seconds passed; false when the watch ended first.
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      if (ended) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The bucket's objects, every page of them: key and size.
  std::map<std::string, std::string> objects() {
    std::map<std::string, std::string> found;
    const Settings account = sandbox.settings();
    TStorageClient client(account);
    forEachObjectUnder(client, account.bucket, "", [&](const ListingRow& row) { found[row.key] = row.fsize; });
    return found;
  }
  bool holds(const std::string& key, std::size_t size) {
    auto all = objects();
    return all.contains(key) && all[key] == std::to_string(size);
  }

  SandboxProcess sandbox;
  TempDir local;
  std::thread tool;
  std::atomic<pid_t> child{-1};
  std::atomic<bool> ended{false};
  RunResult result;
};

TEST_F(WatchTest, FollowsCreationsChangesRenamesDeletionsAndNewFolders) {
  start({"--delete", "--exclude", "*.tmp"});
  local.write("src/b.txt", "bbb");
  ASSERT_TRUE(waitFor([&] { return holds("w/b.txt", 3); })) << "a new file";
  local.write("src/b.txt", "bbbbbb");
  ASSERT_TRUE(waitFor([&] { return holds("w/b.txt", 6); })) << "a change";
  local.write("src/skip.tmp", "left out");
  fs::rename(src() + "/b.txt", src() + "/c.txt");
  ASSERT_TRUE(waitFor([&] { return holds("w/c.txt", 6) && !objects().contains("w/b.txt"); })) << "a rename";
  fs::remove(src() + "/a.txt");
  ASSERT_TRUE(waitFor([&] { return !objects().contains("w/a.txt"); })) << "a deletion";
  // Files written right after their folders appear, before the watch can have reached them.
  fs::create_directories(src() + "/n/m");
  local.write("src/n/m/x", "x");
  local.write("src/n/y", "yy");
  ASSERT_TRUE(waitFor([&] { return holds("w/n/m/x", 1) && holds("w/n/y", 2); })) << "a new folder";
  fs::rename(src() + "/n", src() + "/n2");
  ASSERT_TRUE(waitFor([&] {
    auto all = objects();
    return all.contains("w/n2/m/x") && all.contains("w/n2/y") && !all.contains("w/n/m/x") && !all.contains("w/n/y");
  })) << "a folder renamed";
  local.write("src/n2/m/later", "after the rename");
  ASSERT_TRUE(waitFor([&] { return holds("w/n2/m/later", 16); })) << "the renamed folder is still watched";

  stop();
  EXPECT_EQ(result.status, 143) << result.err;
  EXPECT_THAT(result.err, HasSubstr("interrupted"));
  const std::vector<std::string> said = lines(result.out);
  for (const char* line : {"upload w/b.txt", "move w/b.txt to w/c.txt", "delete w/a.txt", "upload w/n/m/x",
                           "move w/n/m/x to w/n2/m/x", "move w/n/y to w/n2/y", "upload w/n2/m/later"})
    EXPECT_THAT(said, Contains(line)) << result.out;
  for (const char* line : {"upload w/c.txt", "upload w/n2/y", "upload w/skip.tmp"})
    EXPECT_THAT(said, Not(Contains(line))) << "renames are moves, and left-out names stay: " << result.out;
  EXPECT_FALSE(objects().contains("w/skip.tmp"));
  EXPECT_NE(sandbox.log().find("POST /move/"), std::string::npos);
}

TEST_F(WatchTest, ABurstGoesUpOnceAndSighupWalksTheFolderAgain) {
  start({});
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) local.write("src/burst/f" + std::to_string(i), std::to_string(i));
  ASSERT_TRUE(waitFor([&] {
    std::size_t count = 0;
    for (const auto& [key, size] : objects()) count += key.starts_with("w/burst/");
    return count == kFiles;
  })) << "the burst";
  // A change the folder cannot show: only a walk again finds it.
  RunResult removed = runCli({"delete", "w/a.txt"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(removed.status, 0) << removed.err;
  ASSERT_EQ(::kill(child, SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return objects().contains("w/a.txt"); })) << "walked again";

  stop();
  EXPECT_EQ(result.status, 143) << result.err;
  std::size_t uploads = 0;
  for (const std::string& line : lines(result.out)) uploads += line.starts_with("upload w/burst/");
  EXPECT_EQ(uploads, std::size_t{kFiles}) << "each file of the burst once";
  EXPECT_THAT(result.err, HasSubstr("walking the whole folder again"));
}

// More events than the system queues for a watch come while the watch is busy sending:
// the queue overflows, and a whole sync puts the bucket right.
TEST_F(WatchTest, AnOverflowOfTheEventQueueBringsAWholeSync) {
  long long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 1'000'000) GTEST_SKIP() << "max_queued_events is " << queued;
  NetworkFaults slow;
  slow.rateCap = 64 << 10;
  FaultyProxy proxy(sandbox.address(), slow);
  local.write("src/spin-a", "spins");
  start({"--delete"}, {"BUCKETDESK_UPLOAD_HOST=" + proxy.address()});
  const std::int64_t before = proxy.bytesFromClients();
  local.write("src/slow.bin", patternedBytes(256 << 10));
  ASSERT_TRUE(waitFor([&] { return proxy.bytesFromClients() > before + (32 << 10); })) << "the watch is sending";
  // Each rename is two events, which the system does not merge.
  std::string at = "spin-a", other = "spin-b";
  for (long long i = 0; i < queued / 2 + 101; ++i) {
    fs::rename(src() + "/" + at, src() + "/" + other);
    std::swap(at, other);
  }
  ASSERT_TRUE(waitFor([&] {
    auto all = objects();
    return all.contains("w/" + at) && !all.contains("w/" + other) && all["w/slow.bin"] == std::to_string(256 << 10);
  })) << "the whole sync after the overflow";
  stop();
  EXPECT_EQ(result.status, 143) << result.err;
  EXPECT_THAT(result.err, HasSubstr("more changes came than the system keeps"));
  EXPECT_THAT(result.err, HasSubstr("walking the whole folder again"));
}

TEST(WatchUsage, WatchGoesUpOnlyAndSettleNeedsIt) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync", ":p/", "dir", "--watch"}, {"sync", "dir", ":p/", "--settle", "1"},
        {"sync", "dir", ":p/", "--watch", "--dry-run"}, {"sync", "dir", ":p/", "--watch", "--settle", "soon"}}) {
    RunResult refused = runCli(args, cleanEnvironment());
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("--")) << refused.err;
  }
}

}  // namespace
}  // namespace bucketdesk::testing
