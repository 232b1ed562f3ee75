// The queue that survives: a real window process killed (SIGKILL) halfway through a
// transfer, then a new start that finishes it; the bytes counted at the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandboxProcess.h"
#include "storageUtils.h"
#include "transferQueue.h"
#include "waitFor.h"
#include "windowProcess.h"

namespace bucketdesk {
namespace {

using testing::SandboxProcess;
using testing::TempDir;
using testing::WindowProcess;

// Runs a real window process against a sandbox to check what its saved queue does across a
// restart. Two tests kill the window once half of a 64 MiB file has moved, start a second one on
// the same home directory, and compare the traffic of both runs, summed from the sandbox's log,
// with the file's size. The third writes queue entries itself and expects a new window to mark
// them failed. The queue file is the link between runs: the second window gets no file arguments,
// so whatever it transfers comes from there.
constexpr std::int64_t kFileBytes = std::int64_t{64} << 20;

// The bytes the sandbox's log counts: received by requests whose method is method ("in="),
// or sent by them ("out=").
std::int64_t loggedBytes(const std::string& log, const std::string& method, const char* field) {
  std::int64_t sum = 0;
  const std::regex line("^" + method + " \\S+ \\d+ in=(\\d+) out=(\\d+) ");
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    const std::string text = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch match;
    if (std::regex_search(text, match, line)) sum += std::stoll(match[std::string(field) == "in" ? 1 : 2]);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return sum;
}

class QueueRestartTest : public ::testing::Test {
 protected:
  // The window's environment, slowed to rate on the first run so that a kill finds it halfway.
  std::vector<std::string> environment(const std::string& rate = "") const {
    std::vector<std::string> variables = WindowProcess::environmentFor(sandbox, home.path());
    // Set even for an empty rate, so the variable is in every window's environment.
    variables.push_back("BUCKETDESK_BWLIMIT=" + rate);
    return variables;
  }
  // Must be the path the window derives from its environment, since tests both read this file and
  // write it before a start.
  std::string queuePath() const { return home.path() + "/state/bucketdesk/queue"; }
  // The queue file's entries as the window wrote them.
  nlohmann::json keptEntries() const {
    // Parsing without exceptions turns unreadable text into a non-object, which counts as no
    // entries, so a poll that meets such text simply tries again.
    auto kept = nlohmann::json::parse(testing::fileContents(queuePath()), nullptr, false);
    return kept.is_object() ? kept["entries"] : nlohmann::json::array();
  }

  // Shared by both windows of a test, so the log's sums run on over the restart and the second
  // window finds the first one's queue.
  SandboxProcess sandbox;
  TempDir home;
};

TEST_F(QueueRestartTest, AnUploadKilledHalfwayEndsAtTheNextStartSendingOnlyWhatIsMissing) {
  const std::string bytes = testing::patternedBytes(kFileBytes, 3);
  const std::string file = home.write("big.bin", bytes);
  {
    WindowProcess window({file}, environment("16M"));
    const std::int64_t sent = testing::waitFor([&] { return loggedBytes(sandbox.log(), "POST", "in"); },
                                               [](std::int64_t n) { return n >= kFileBytes / 2; },
                                               std::chrono::seconds(60));
    ASSERT_GE(sent, kFileBytes / 2) << window.output();
    window.kill();
  }
  // Read again after the kill, since more may have been sent since the wait ended. A total below
  // the file's size shows that the kill came midway.
  const std::int64_t firstRun = loggedBytes(sandbox.log(), "POST", "in");
  ASSERT_LT(firstRun, kFileBytes) << "the first run ended before the kill";
  ASSERT_EQ(keptEntries().size(), 1u) << testing::fileContents(queuePath());

  WindowProcess again({}, environment());
  // Compared as a bool, so that a mismatch does not print two 64 MiB strings.
  EXPECT_EQ(testing::objectOnceStored(sandbox, "big.bin", bytes.size(), std::chrono::seconds(120)) == bytes, true) << again.output();
  const std::int64_t both = loggedBytes(sandbox.log(), "POST", "in");
  std::printf("upload: %lld bytes sent before the kill, %lld over both runs (%.2f times the file)\n",
              static_cast<long long>(firstRun), static_cast<long long>(both),
              static_cast<double>(both) / static_cast<double>(kFileBytes));
  // Allows 87,241,523 bytes, about 83 MiB, for what was under way at the kill. Starting over would
  // exceed it: at least 32 MiB before the kill plus the whole 64 MiB makes 96.
  EXPECT_LE(both, kFileBytes * 13 / 10);
  EXPECT_TRUE(testing::eventually([&] { return keptEntries().empty(); })) << testing::fileContents(queuePath());
}

TEST_F(QueueRestartTest, ADownloadKilledHalfwayContinuesItsPartAtTheNextStart) {
  const std::string bytes = testing::patternedBytes(kFileBytes, 5);
  {
    TStorageClient storage(sandbox.settings());
    storage.uploadAs(home.write("seed.bin", bytes), "videos/big.bin", true);
  }
  // Taken off the later sums, so that only the windows' downloads count.
  const std::int64_t seeded = loggedBytes(sandbox.log(), "GET", "out");
  // Queued by an earlier window, as its queue file keeps it: into home/saved, from the folder videos/.
  ::mkdir((home.path() + "/saved").c_str(), 0700);
  {
    TransferQueue queue(queuePath());
    QueueEntry entry;
    entry.direction = WorkMode::Read;
    entry.localPath = home.path() + "/saved/big.bin";
    entry.key = "videos/big.bin";
    entry.bucket = sandbox.settings().bucket;
    entry.folder = home.path() + "/saved";
    // The key without this prefix is big.bin, which under folder gives localPath; the three have
    // to agree.
    entry.below = "videos/";
    entry.size = kFileBytes;
    queue.add(entry);
    queue.save();
  }
  {
    WindowProcess window({}, environment("16M"));
    // Waits on the .part file rather than the log, because a resume can only build on what has
    // reached the disk.
    const std::int64_t received = testing::waitFor(
        [&] { return testing::fileContents(home.path() + "/saved/big.bin.part").size(); },
        [](std::size_t n) { return n >= kFileBytes / 2; }, std::chrono::seconds(60));
    ASSERT_GE(received, kFileBytes / 2) << window.output();
    window.kill();
  }
  const std::int64_t firstRun = loggedBytes(sandbox.log(), "GET", "out") - seeded;
  ASSERT_LT(firstRun, kFileBytes) << "the first run ended before the kill";

  WindowProcess again({}, environment());
  EXPECT_TRUE(testing::eventually([&] { return testing::fileContents(home.path() + "/saved/big.bin") == bytes; },
                                  std::chrono::seconds(120)))
      << again.output();
  const std::int64_t both = loggedBytes(sandbox.log(), "GET", "out") - seeded;
  std::printf("download: %lld bytes received before the kill, %lld over both runs (%.2f times the file)\n",
              static_cast<long long>(firstRun), static_cast<long long>(both),
              static_cast<double>(both) / static_cast<double>(kFileBytes));
  EXPECT_LE(both, kFileBytes * 13 / 10);
}

// Kept uploads that must not go on as they were queued: each fails at the next start with
// its reason, kept as failed, and nothing is sent.
TEST_F(QueueRestartTest, KeptUploadsThatCannotGoOnFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string profile;
    // Runs after the entry is saved and before the window starts.
    std::function<void(const std::string& file)> meanwhile;
    std::function<std::string(const std::string& file)> reason;
    bool whole;  // the reason is exactly that, else contains it
  };
  const std::vector<Case> cases = {
      {"a file changed between the runs", "",
       [this](const std::string&) { home.write("notes.txt", "changed after it was queued"); },
       [](const std::string& file) {
         return file + " changed since it was queued and was not sent; add it again to send it as it is now";
       },
       true},
      {"a profile that is gone", "gone", [](const std::string&) {}, [](const std::string&) { return "gone"; },
       false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string file = home.write("notes.txt", "as it was queued");
    {
      TransferQueue queue(queuePath());
      QueueEntry entry;
      entry.localPath = file;
      entry.key = "notes.txt";
      entry.profile = row.profile;
      entry.bucket = sandbox.settings().bucket;
      // Taken before meanwhile runs, so the entry describes the file as it was queued.
      auto identity = fileIdentity(file);
      entry.size = identity->size;
      entry.modifiedNs = identity->modifiedNs;
      queue.add(entry);
      queue.save();
    }
    row.meanwhile(file);
    WindowProcess window({}, environment());
    // The entry saved above already makes the count 1, so only the state shows that the window has
    // dealt with it.
    const auto failed = testing::waitFor([&] { return keptEntries(); }, [](const nlohmann::json& entries) {
      return entries.size() == 1 && entries[0]["state"] == "failed";
    });
    // Stops the test before failed[0] is read from an empty array.
    ASSERT_EQ(failed.size(), 1u) << window.output();
    const std::string reason = failed[0]["reason"].get<std::string>();
    if (row.whole) EXPECT_EQ(reason, row.reason(file));
    else EXPECT_NE(reason.find(row.reason(file)), std::string::npos) << reason;
    EXPECT_THROW(sandbox.object("notes.txt"), std::exception);
  }
}

}  // namespace
}  // namespace bucketdesk
