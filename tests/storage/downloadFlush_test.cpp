// A download's syncs to the disk against the loop that runs it: with the disk's syncs held
// (fsync and fdatasync of this process wait until the loop has ticked a few times), the
// loop's timers go on while a download's file is flushed, and done comes once the file is
// whole under its final name.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "download.h"
#include "requestLoop.h"
#include "sandboxProcess.h"
#include "storageUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

// The disk as this process sees it: while holding, each sync waits until released (or
// for at most kLongestHold) and notes the thread that asked for it.
constexpr auto kLongestHold = std::chrono::seconds(10);
std::atomic<bool> holding{false};
std::atomic<int> held{0};  // syncs waiting now
std::atomic<bool> released{false};
std::mutex syncersLock;
std::set<std::thread::id> syncers;

int heldSync(const char* name, int fd) {
  using Sync = int (*)(int);
  auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, name));
  if (holding) {
    {
      std::lock_guard<std::mutex> lock(syncersLock);
      syncers.insert(std::this_thread::get_id());
    }
    ++held;
    const Clock::time_point deadline = Clock::now() + kLongestHold;
    while (!released && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --held;
  }
  return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return heldSync("fsync", fd); }
extern "C" int fdatasync(int fd) { return heldSync("fdatasync", fd); }

namespace bucketdesk {
namespace {

namespace fs = std::filesystem;

class DownloadFlushTest : public ::testing::Test {
 protected:
  void TearDown() override {
    holding = false;
    released = true;
  }
  testing::SandboxProcess sandbox{"demo"};
  testing::TempDir dir;
};

// One object fetched on one connection, one in ranges on several.
TEST_F(DownloadFlushTest, TheLoopGoesOnWhileTheFileIsSyncedAndDoneComesOnceItIsSaved) {
  struct Case {
    const char* prefix;
    std::int64_t size;
  };
  for (const Case& c : {Case{"small/", 300 * 1024}, Case{"big/", std::int64_t{13} << 20}}) {
    SCOPED_TRACE(c.prefix);
    sandbox.seed(1, c.prefix, c.size);
    const std::string key = std::string(c.prefix) + "0000000";
    const std::string target = dir.path() + "/" + c.prefix + "got";
    TStorageClient client(sandbox.settings());
    ASSERT_GT(client.blocks.blockJobs, 1);
    RequestLoop loop;
    {
      std::lock_guard<std::mutex> lock(syncersLock);
      syncers.clear();
    }
    released = false;
    holding = true;

    // Ticks every 2 ms; once a sync has waited through three ticks, the disk lets it go.
    bool finished = false;
    int ticksWhileHeld = 0;
    bool releasedByTicks = false;
    std::function<void()> tick = [&] {
      if (finished) return;
      if (held > 0 && ++ticksWhileHeld >= 3 && !released) {
        releasedByTicks = true;
        released = true;
      }
      loop.after(std::chrono::milliseconds(2), tick);
    };
    loop.after(std::chrono::milliseconds(2), tick);

    std::int64_t got = -1;
    std::exception_ptr failure;
    bool savedWhenDone = false;
    client.startDownload(loop, key, dir.path(), std::string(c.prefix) + "got", {},
                         [&](std::int64_t size, std::exception_ptr raised) {
                           finished = true;
                           got = size;
                           failure = raised;
                           savedWhenDone = fs::is_regular_file(target) &&
                                           static_cast<std::int64_t>(fs::file_size(target)) == c.size &&
                                           !fs::exists(target + ".part");
                         });
    loop.run();
    holding = false;

    EXPECT_FALSE(failure);
    EXPECT_EQ(got, c.size);
    EXPECT_TRUE(savedWhenDone);
    EXPECT_TRUE(releasedByTicks) << "the loop's timers stood still while the file was synced";
    std::lock_guard<std::mutex> lock(syncersLock);
    EXPECT_FALSE(syncers.empty());
    EXPECT_EQ(syncers.count(std::this_thread::get_id()), 0u) << "a sync ran on the loop's thread";
  }
}

// A download dropped while its file is synced: nothing crashes, done is not called, and
// the loop's run ends.
TEST_F(DownloadFlushTest, ADownloadDroppedWhileItsFileIsSyncedIsNotToldDone) {
  sandbox.seed(1, "drop/", 300 * 1024);
  TStorageClient client(sandbox.settings());
  RequestLoop loop;
  released = false;
  holding = true;
  bool told = false;
  std::shared_ptr<void> unit =
      startFileDownload(loop, client.account(), client.connection(), client.events(), "drop/0000000", dir.path(),
                        "got", {}, [&](std::int64_t, std::exception_ptr) { told = true; });
  std::function<void()> tick = [&] {
    if (!unit) return;
    if (held > 0) {
      released = true;  // the drop waits for the disk worker to be done with the file
      unit.reset();
      return;
    }
    loop.after(std::chrono::milliseconds(2), tick);
  };
  loop.after(std::chrono::milliseconds(2), tick);
  const Clock::time_point start = Clock::now();
  loop.run();
  holding = false;
  EXPECT_FALSE(unit);
  EXPECT_FALSE(told);
  EXPECT_LT(Clock::now() - start, kLongestHold);
}

}  // namespace
}  // namespace bucketdesk
