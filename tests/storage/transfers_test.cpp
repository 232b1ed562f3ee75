#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bucketOps.h"
#include "errors.h"
#include "faultyProxy.h"
#include "pollGaps.h"
#include "requestLoop.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "transfers.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using testing::FaultyProxy;
using testing::fileContents;
using testing::NetworkFaults;
using testing::SandboxProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::kKiB;
using testing::kMiB;

// Makes a transfer's outcome comparable as text; a null pointer means success. The first matching
// handler wins, so the two specific types must stay above std::exception. Something thrown that is
// not a std::exception passes out of here.
std::string failureText(std::exception_ptr failure) {
  if (!failure) return "ok";
  try {
    std::rethrow_exception(failure);
  } catch (const TransferCancelled&) {
    return "cancelled";
  } catch (const KeyExistsError&) {
    return "exists";
  } catch (const std::exception& error) {
    return std::string("failed: ") + error.what();
  }
}

// A count that goes back takes back what it counted; a failed file leaves the totals,
// a finished one counts whole, and a size learnt late joins the total.
TEST(TransferAccounting, CountsEachByteOnceAndDropsFailedFiles) {
  TransferAccounting accounting;
  // A size of -1 means not known yet: c counts as a file but adds no bytes, so the total is 1000 +
  // 500 = 1500.
  const std::size_t a = accounting.add(1000), b = accounting.add(500), c = accounting.add(-1);
  EXPECT_EQ(accounting.files(), 3u);
  EXPECT_EQ(accounting.totalBytes(), 1500);
  accounting.progress(a, 600);
  accounting.progress(b, 200);
  accounting.progress(a, 100);  // a form sent again from its start
  // The count of a fell from 600 to 100, which leaves 100 + 200 = 300.
  EXPECT_EQ(accounting.bytesDone(), 300);
  accounting.progress(a, 5000);  // never above the file's size
  // The 5000 is held at 1000, the size of a, so the sum is 1000 + 200 = 1200.
  EXPECT_EQ(accounting.bytesDone(), 1200);
  // The failure takes b out of both sums: the total becomes 1500 - 500 and the bytes done 1200 -
  // 200, both 1000.
  accounting.finished(b, false);
  EXPECT_EQ(accounting.totalBytes(), 1000);
  EXPECT_EQ(accounting.bytesDone(), 1000);
  accounting.sized(c, 250);
  accounting.progress(c, 100);
  EXPECT_EQ(accounting.totalBytes(), 1250);
  // Only 100 of the 250 bytes of c were reported; success fills in the rest, so the run ends at
  // 1000 + 250 = 1250.
  accounting.finished(c, true);
  accounting.finished(a, true);
  accounting.progress(a, 0);  // after its end a file's count stays
  EXPECT_EQ(accounting.bytesDone(), 1250);
  EXPECT_EQ(accounting.filesDone(), 2u);
  EXPECT_EQ(accounting.filesFailed(), 1u);
  EXPECT_EQ(accounting.filesFinished(), 3u);
  EXPECT_GT(accounting.rate(), 0.0);
}

// Holds the sandbox, the scratch folders and the verdicts. The jobs built here capture this, so
// they must not outlive the fixture; in the tests the runner is a local of the test body and goes
// first.
class TransfersTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, hence the TearDown. The members, the sandbox
  // among them, are constructed before this runs.
  void SetUp() override { setenv("XDG_STATE_HOME", state.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_STATE_HOME"); }

  // Points the list, upload, manage and download addresses at the proxy, so that none of these
  // requests gets round its faults. A host added to Settings later needs its line here too.
  Settings through(const FaultyProxy& proxy) const {
    Settings settings = sandbox.settings();
    settings.listHost = settings.uploadHost = Endpoint::parse(proxy.address());
    settings.manageHost = settings.listHost;
    settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
    settings.connectTimeout = settings.stallTimeout = 5;
    settings.retryWait = 30;
    return settings;
  }
  // The returned factory holds its own copy of the settings. That matters because the tests pass
  // the temporary from through(), which is gone by the time run() starts.
  std::function<std::unique_ptr<TStorageClient>()> maker(const Settings& settings) {
    return [settings] {
      auto client = std::make_unique<TStorageClient>(settings);
      // These are set on the client rather than in Settings, so they have to be set inside the
      // factory for each client it makes.
      client->blocks.chunkSize = kMiB;
      client->blocks.blockJobs = 2;
      return client;
    };
  }
  // The start function may run after this call has returned, so it copies path and key. The
  // client's callback hands only the failure on to done and drops the string. The verdict is
  // stored under the key, so keys must differ within a test.
  TransferJob upload(const std::string& path, const std::string& key, std::int64_t bytes) {
    return {key, bytes, WorkMode::Write,
            [path, key](TStorageClient& client, RequestLoop& loop, TransferDone done) {
              client.startUploadAs(loop, path, key, false, false,
                                   [done](std::string, std::exception_ptr failure) { done(failure); });
            },
            [this, key](std::exception_ptr failure) { results[key] = failureText(failure); }};
  }
  // The suffix on the verdict keeps a download apart from an upload of the same key. The file
  // lands at the key's path below the out folder. A size of -1 is allowed when it is to be learnt
  // from the answer.
  TransferJob download(const std::string& key, std::int64_t bytes) {
    return {key, bytes, WorkMode::Read,
            [this, key](TStorageClient& client, RequestLoop& loop, TransferDone done) {
              client.startDownload(loop, key, out.path(), key, {},
                                   [done](std::int64_t, std::exception_ptr failure) { done(failure); });
            },
            [this, key](std::exception_ptr failure) { results[key + " (down)"] = failureText(failure); }};
  }

  TempDir state;
  SandboxProcess sandbox;
  TempDir dir;
  TempDir out;
  // Read only after run() has ended. A job whose end function was not called reads as an empty
  // string here, which matches none of the expected verdicts.
  std::map<std::string, std::string> results;
};

// Forms, a block upload, downloads and a ranged download share one loop, up to four at
// once; each arrives
// byte-exact, the poll keeps its pace, and the accounting ends at the whole run.
TEST_F(TransfersTest, SeveralKindsRunAtOnceOnOneLoop) {
  const std::string big = testing::patternedBytes(9 * kMiB + 5, 7);
  std::vector<std::pair<std::string, std::string>> files;  // key, bytes
  for (int i = 0; i < 8; ++i)
    files.emplace_back("small/" + std::to_string(i), testing::patternedBytes(100 * kKiB + i, i));
  files.emplace_back("big.bin", big);
  TStorageClient direct(sandbox.settings());
  std::vector<std::string> stored;
  for (int i = 0; i < 3; ++i) {
    // The last one over a block: it comes as ranges on connections of its own.
    stored.push_back(testing::patternedBytes(i == 2 ? 6 * kMiB + 11 : 300 * kKiB + i, 20 + i));
    direct.uploadAs(dir.write("stored" + std::to_string(i), stored.back()), "stored/" + std::to_string(i), false);
  }

  NetworkFaults faults;
  faults.delay = 5ms;
  // Slow enough for the run to last the gaps it judges.
  faults.rateCap = 10 * kMiB;
  FaultyProxy proxy(sandbox.address(), faults);
  TransferAccounting accounting;
  TransferRunner runner(4, maker(through(proxy)), accounting);
  std::int64_t total = 0;
  for (const auto& [key, bytes] : files) {
    runner.add(upload(dir.write(std::to_string(total), bytes), key, static_cast<std::int64_t>(bytes.size())));
    total += static_cast<std::int64_t>(bytes.size());
  }
  for (int i = 0; i < 3; ++i) {
    // The first download learns its size from the answer.
    runner.add(download("stored/" + std::to_string(i), i == 0 ? -1 : static_cast<std::int64_t>(stored[i].size())));
    total += static_cast<std::int64_t>(stored[i].size());
  }
  std::size_t most = 0;
  std::int64_t shown = 0;
  bool neverAbove = true, neverBack = true;
  PollGaps gaps;
  runner.OnPoll = [&] {
    gaps.tick();
    most = std::max(most, runner.running());
    neverAbove = neverAbove && accounting.bytesDone() <= accounting.totalBytes();
    neverBack = neverBack && accounting.bytesDone() >= shown;
    shown = accounting.bytesDone();
    return true;
  };
  runner.run();

  for (const auto& [key, bytes] : files) {
    EXPECT_EQ(results[key], "ok") << key;
    EXPECT_EQ(sandbox.object(key), bytes) << key;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string key = "stored/" + std::to_string(i);
    EXPECT_EQ(results[key + " (down)"], "ok");
    EXPECT_EQ(fileContents(out.path() + "/" + key), stored[static_cast<std::size_t>(i)]);
  }
  int ranges = 0;
  for (const std::string& head : proxy.requestHeads()) ranges += head.find("\r\nRange: bytes=") != std::string::npos;
  EXPECT_GE(ranges, 2);
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(runner.running(), 0u);
  EXPECT_POLLED_EVERY(gaps, 60ms);
  EXPECT_TRUE(neverAbove);
  EXPECT_TRUE(neverBack);
  EXPECT_EQ(accounting.files(), files.size() + 3);
  EXPECT_EQ(accounting.filesDone(), files.size() + 3);
  EXPECT_EQ(accounting.totalBytes(), total);
  EXPECT_EQ(accounting.bytesDone(), total);
}

// A run keeps its connections within its bound, idle ones included; a service that turns
// connections away past its own limit (503 "too many connections", then a reset) halves
// the bound, and every file still arrives whole with few refusals, instead of every
// connection tried again at full width.
TEST_F(TransfersTest, ConnectionsStayWithinTheBoundAndNarrowWhenTheServiceIsFull) {
  struct Case {
    const char* name;
    int maxConnections;
    int serviceLimit;  // 0: none
  };
  const Case cases[] = {
      {"bound 3, a service without a limit", 3, 0},
      {"bound 16, a service that takes 4", 16, 4},
  };
  constexpr int kFiles = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkFaults faults;
    faults.connectionLimit = c.serviceLimit;
    FaultyProxy proxy(sandbox.address(), faults);
    TransferAccounting accounting;
    // Files of two blocks: each may take a second connection.
    TransferRunner runner(16, maker(through(proxy)), accounting);
    runner.limitConnections(c.maxConnections);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFiles; ++i) {
      files.emplace_back(std::string(c.name) + "/" + std::to_string(i), testing::patternedBytes(5 * kMiB + i, 40 + i));
      runner.add(upload(dir.write("bound" + std::to_string(i), files.back().second), files.back().first,
                        static_cast<std::int64_t>(files.back().second.size())));
    }
    RequestLoop loop;
    std::size_t mostSockets = 0;
    int lowest = c.maxConnections;
    runner.OnPoll = [&] {
      mostSockets = std::max(mostSockets, loop.sockets().size());
      lowest = std::min(lowest, runner.connectionBound().limit());
      return true;
    };
    runner.run(loop);
    for (const auto& [key, bytes] : files) {
      EXPECT_EQ(results[key], "ok") << key;
      EXPECT_EQ(sandbox.object(key), bytes) << key;
    }
    EXPECT_LE(mostSockets, static_cast<std::size_t>(c.maxConnections));
    EXPECT_GE(mostSockets, 2u);
    if (c.serviceLimit == 0) {
      EXPECT_EQ(proxy.turnedAway(), 0);
      EXPECT_EQ(lowest, c.maxConnections);
    } else {
      EXPECT_GT(proxy.turnedAway(), 0);
      EXPECT_LE(lowest, c.serviceLimit);
      // The first wave meets the service's limit; after it the run narrows instead of coming
      // back at full width wave after wave.
      EXPECT_LE(proxy.turnedAway(), 2 * (c.maxConnections - c.serviceLimit));
    }
    EXPECT_EQ(runner.connectionBound().inUse(), 0);
  }
}

// Failures in the middle of a batch end their own files only: a file that is gone, a key
// that exists, and 503s that are retried; the others arrive whole.
TEST_F(TransfersTest, AFailureInTheMiddleEndsThatFileOnly) {
  TStorageClient direct(sandbox.settings());
  // The key is taken before the batch starts, with content that the refused upload must leave as
  // it is.
  direct.uploadContentAs("other bytes", "f/2", false);
  NetworkFaults faults;
  // The proxy counts requests over all its connections together, so which file meets a 503 can
  // depend on timing.
  faults.answer503Every = 4;
  FaultyProxy proxy(sandbox.address(), faults);
  TransferAccounting accounting;
  TransferRunner runner(3, maker(through(proxy)), accounting);
  std::map<std::string, std::string> bytes;
  std::int64_t whole = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string key = "f/" + std::to_string(i);
    bytes[key] = testing::patternedBytes(50 * kKiB + i, i);
    const std::string path = i == 1 ? dir.path() + "/missing" : dir.write(std::to_string(i), bytes[key]);
    runner.add(upload(path, key, static_cast<std::int64_t>(bytes[key].size())));
    // Files 1 and 2 fail and leave the totals. The sizes of 0, 3, 4 and 5 remain: 4 * 51200 + 12 =
    // 204812 bytes.
    if (i != 1 && i != 2) whole += static_cast<std::int64_t>(bytes[key].size());
  }
  runner.run();
  EXPECT_THAT(results["f/1"], HasSubstr("missing"));
  EXPECT_EQ(results["f/2"], "exists");
  EXPECT_EQ(sandbox.object("f/2"), "other bytes");
  for (const char* key : {"f/0", "f/3", "f/4", "f/5"}) {
    EXPECT_EQ(results[key], "ok") << key;
    EXPECT_EQ(sandbox.object(key), bytes[key]) << key;
  }
  // Without this the test could pass with no 503 ever sent.
  EXPECT_GT(proxy.refusedRequests(), 0);
  EXPECT_EQ(accounting.filesDone(), 4u);
  EXPECT_EQ(accounting.filesFailed(), 2u);
  EXPECT_EQ(accounting.totalBytes(), whole);
  EXPECT_EQ(accounting.bytesDone(), whole);
}

// A stop through the poll cancels every connection at once: the running transfers and
// the waiting ones end cancelled, run() raises TransferCancelled, nothing is made.
TEST_F(TransfersTest, AStopCancelsEveryTransfer) {
  NetworkFaults faults;
  // The cap is in bytes per second for each connection and direction, so 2 MiB need about 8 s on
  // one connection and are still on their way when the stop comes.
  faults.rateCap = 256 * kKiB;
  FaultyProxy proxy(sandbox.address(), faults);
  TransferAccounting accounting;
  TransferRunner runner(4, maker(through(proxy)), accounting);
  std::vector<std::string> keys;
  // Seven jobs for four places leave three waiting at the stop, so both running and waiting jobs
  // are covered.
  for (int i = 0; i < 7; ++i) {
    keys.push_back(i == 0 ? "stop/big" : "stop/" + std::to_string(i));
    const std::int64_t size = i == 0 ? 6 * kMiB : 2 * kMiB;
    runner.add(upload(dir.write(std::to_string(i), testing::patternedBytes(static_cast<std::size_t>(size), i)),
                      keys.back(), size));
  }
  std::size_t runningAtStop = 0;
  // Returning false asks for the stop. The number of running transfers is taken before that, while
  // they are still going.
  runner.OnPoll = [&] {
    if (accounting.bytesDone() < 300 * kKiB) return true;
    runningAtStop = runner.running();
    return false;
  };
  const Clock::time_point start = Clock::now();
  EXPECT_THROW(runner.run(), TransferCancelled);
  // The bound covers the unwinding too: cancelled transfers must not first be drained at the
  // capped rate.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(runningAtStop, 4u);
  for (const std::string& key : keys) EXPECT_EQ(results[key], "cancelled") << key;
  EXPECT_EQ(accounting.filesFailed(), keys.size());
  TStorageClient direct(sandbox.settings());
  // Asked directly at the sandbox: a stopped upload must leave no object behind, not even a
  // partial one.
  for (const std::string& key : keys)
    EXPECT_THROW(statObject(direct, "demo", key), HttpError) << key;
}

// Each transfer's record through a run with a failure, a retry and a stop: its name,
// direction, size, bytes, state, last error, retries and times, as a face reads them.
TEST_F(TransfersTest, RecordsKeepEachTransfer) {
  NetworkFaults faults;
  faults.answer503Every = 2;  // the second request, the retried file's first try, is refused
  faults.rateCap = 256 * kKiB;
  FaultyProxy proxy(sandbox.address(), faults);
  Settings settings = through(proxy);
  settings.retryWait = 200;  // long enough for the poll to see the wait
  TransferAccounting accounting;
  TransferRunner runner(1, maker(settings), accounting);
  struct Expected {
    std::string key;
    std::int64_t size;
    bool missing;
  };
  const std::vector<Expected> files = {
      {"r/ok", 50 * kKiB, false}, {"r/missing", 10, true}, {"r/retried", 60 * kKiB, false},
      {"r/stopped", 6 * kMiB, false}, {"r/queued", 70 * kKiB, false}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Expected& file = files[i];
    const std::string path = file.missing ? dir.path() + "/missing"
                                          : dir.write(std::to_string(i), testing::patternedBytes(file.size, i));
    runner.add(upload(path, file.key, file.size));
  }
  // Every transfer is on record, queued, before the run starts; none counts yet.
  ASSERT_EQ(accounting.records().size(), files.size());
  for (const TransferRecord& record : accounting.records()) EXPECT_EQ(record.state, TransferState::Queued);
  EXPECT_EQ(accounting.files(), 0u);
  EXPECT_EQ(accounting.totalBytes(), 0);
  std::map<std::string, std::vector<TransferState>> seen;  // each record's states, as polled
  runner.OnPoll = [&] {
    for (const TransferRecord& record : accounting.records())
      if (seen[record.name].empty() || seen[record.name].back() != record.state) seen[record.name].push_back(record.state);
    const auto& records = accounting.records();
    return records[3].bytes <= 300 * kKiB;
  };
  const Clock::time_point start = Clock::now();
  EXPECT_THROW(runner.run(), TransferCancelled);

  struct Row {
    TransferState state;
    int fewestRetries;
    const char* error;  // what the last error holds
  };
  const std::map<std::string, Row> rows = {
      {"r/ok", {TransferState::Done, 0, ""}},
      {"r/missing", {TransferState::Failed, 0, "missing"}},
      {"r/retried", {TransferState::Done, 1, "503"}},
      {"r/stopped", {TransferState::Cancelled, 0, "stopped"}},
      {"r/queued", {TransferState::Cancelled, 0, "stopped"}},
  };
  const auto& records = accounting.records();
  ASSERT_EQ(records.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TransferRecord& record = records[i];
    const Row& row = rows.at(files[i].key);
    SCOPED_TRACE(files[i].key);
    EXPECT_EQ(record.name, files[i].key);
    EXPECT_EQ(record.direction, WorkMode::Write);
    EXPECT_EQ(record.size, files[i].size);
    EXPECT_EQ(record.state, row.state);
    EXPECT_GE(record.retries, row.fewestRetries);
    if (row.fewestRetries == 0 && row.state == TransferState::Done) EXPECT_EQ(record.retries, 0);
    EXPECT_THAT(record.lastError, HasSubstr(row.error));
    EXPECT_GE(record.start, start);
    EXPECT_GE(record.end, record.start);
  }
  EXPECT_EQ(records[0].bytes, files[0].size);
  EXPECT_EQ(records[2].bytes, files[2].size);
  EXPECT_GT(records[3].bytes, 300 * kKiB);
  EXPECT_LT(records[3].bytes, files[3].size);
  EXPECT_EQ(records[4].bytes, 0);
  // The retried file was seen waiting, then running again until it was done.
  const std::vector<TransferState> retried = seen["r/retried"];
  const auto waiting = std::find(retried.begin(), retried.end(), TransferState::Retrying);
  ASSERT_NE(waiting, retried.end());
  EXPECT_NE(std::find(waiting, retried.end(), TransferState::Running), retried.end());
  // The totals leave out what did not arrive, as before.
  EXPECT_EQ(accounting.filesDone(), 2u);
  EXPECT_EQ(accounting.filesFailed(), 3u);
  EXPECT_EQ(accounting.bytesDone(), files[0].size + files[2].size);
}

// The jobs every face gives the runner tell how each ended: done with the upload's answer
// or the file's size, a conflict, a setting, a failure for good, a stop while running or
// before the start.
TEST_F(TransfersTest, JobsTellHowTheyEnded) {
  TStorageClient direct(sandbox.settings());
  direct.uploadContentAs("other bytes", "j/taken", false);
  const std::string stored = testing::patternedBytes(70 * kKiB, 3);
  direct.uploadContentAs(stored, "j/stored", false);
  dir.write("there", "mine");
  const std::string fresh = testing::patternedBytes(40 * kKiB, 4);
  const std::string big = testing::patternedBytes(2 * kMiB, 5);

  struct Seen {
    TransferOutcome outcome;
    bool started;
    std::string message;
    std::string answer;
    std::int64_t size;
    bool error;  // an error was given, its text in the message
  };
  std::map<std::string, Seen> ends;
  auto told = [&](const std::string& row) {
    return [&ends, row](const TransferEnd& end) {
      ends[row] = {end.outcome,
                   end.started,
                   end.message,
                   end.answer,
                   end.size,
                   end.error && end.message.find(end.error->what()) != std::string::npos};
    };
  };
  // Straight to the service; then without a download address; then slowed, stopped.
  {
    TransferAccounting accounting;
    TransferRunner runner(1, maker(sandbox.settings()), accounting);
    runner.add(uploadJob(dir.write("fresh", fresh), "j/new", 40 * kKiB, false, told("upload done")));
    runner.add(uploadJob(dir.write("a", "mine"), "j/taken", 4, false, told("upload onto other content")));
    runner.add(uploadJob(dir.path() + "/missing", "j/missing", 10, false, told("upload of a missing file")));
    runner.add(downloadJob("j/stored", out.path(), "got", {}, -1, told("download done")));
    runner.add(downloadJob("j/stored", dir.path(), "there", {}, -1, told("download onto a file there")));
    runner.add(downloadJob("j/absent", out.path(), "absent", {}, -1, told("download of a key the bucket lacks")));
    runner.run();
  }
  {
    Settings settings = sandbox.settings();
    settings.downloadUrl.clear();
    TransferAccounting accounting;
    TransferRunner runner(1, maker(settings), accounting);
    runner.add(downloadJob("j/stored", out.path(), "unset", {}, -1, told("download without a download address")));
    runner.run();
  }
  {
    NetworkFaults faults;
    faults.rateCap = 256 * kKiB;
    FaultyProxy proxy(sandbox.address(), faults);
    TransferAccounting accounting;
    TransferRunner runner(1, maker(through(proxy)), accounting);
    runner.add(uploadJob(dir.write("big", big), "j/big", 2 * kMiB, false, told("stopped while running")));
    runner.add(uploadJob(dir.write("next", fresh), "j/next", 40 * kKiB, false, told("stopped before it started")));
    runner.OnPoll = [&] { return accounting.bytesDone() == 0; };
    EXPECT_THROW(runner.run(), TransferCancelled);
  }

  struct Row {
    const char* name;
    TransferOutcome outcome;
    bool started;
    const char* message;  // what the message holds
  };
  const Row rows[] = {
      {"upload done", TransferOutcome::Done, true, ""},
      {"upload onto other content", TransferOutcome::Conflict, true, "j/taken already exists in the bucket"},
      {"upload of a missing file", TransferOutcome::Failed, true, "missing"},
      {"download done", TransferOutcome::Done, true, ""},
      {"download onto a file there", TransferOutcome::Conflict, true, "already exists; it was left as it was"},
      {"download of a key the bucket lacks", TransferOutcome::Failed, true, "no such object in the bucket"},
      {"download without a download address", TransferOutcome::Misconfigured, true, "No download address is set"},
      {"stopped while running", TransferOutcome::Stopped, true, "stopped"},
      {"stopped before it started", TransferOutcome::Stopped, false, "stopped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ends.count(row.name), 1u);
    const Seen& seen = ends[row.name];
    EXPECT_EQ(seen.outcome, row.outcome);
    EXPECT_EQ(seen.started, row.started);
    EXPECT_THAT(seen.message, HasSubstr(row.message));
    EXPECT_EQ(seen.error, row.outcome != TransferOutcome::Done);
  }
  EXPECT_THAT(ends["upload done"].answer, HasSubstr("\"j/new\""));
  EXPECT_EQ(sandbox.object("j/new"), fresh);
  EXPECT_EQ(sandbox.object("j/taken"), "other bytes");
  EXPECT_EQ(ends["download done"].size, static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(fileContents(out.path() + "/got"), stored);
  EXPECT_EQ(fileContents(dir.path() + "/there"), "mine");
}

// A transfer unit runs while its handle is held: dropped while it waits to try again, its
// requests go without their handlers, its pending wait finds it gone, done is never
// called and nothing is stored; the loop ends as soon as nothing is left.
TEST_F(TransfersTest, AUnitDroppedWhileItWaitsEndsWithoutItsHandlers) {
  struct Case {
    const char* name;
    bool upload;
  };
  const std::string bytes = testing::patternedBytes(9 * kMiB + 3, 9);
  TStorageClient direct(sandbox.settings());
  direct.uploadAs(dir.write("stored", bytes), "drop/stored", false);
  for (const Case& c : {Case{"block upload", true}, Case{"download", false}}) {
    SCOPED_TRACE(c.name);
    NetworkFaults faults;
    faults.answer503Every = 2;  // a block's or the download's second request waits to be tried again
    FaultyProxy proxy(sandbox.address(), faults);
    Settings settings = through(proxy);
    settings.retryWait = 500;
    TStorageClient client(settings);
    client.blocks.chunkSize = kMiB;
    client.blocks.blockJobs = 2;
    bool retrying = false;
    client.OnRetry = [&](const std::string&, std::chrono::milliseconds, const std::string&) { retrying = true; };
    RequestLoop loop;
    bool told = false;
    std::shared_ptr<void> unit;
    if (c.upload)
      unit = startBlockUpload(loop, client.account(), client.connection(), client.events(),
                              dir.write("big", bytes), "drop/new", false, false,
                              [&](std::string, std::exception_ptr) { told = true; });
    else
      unit = startFileDownload(loop, client.account(), client.connection(), client.events(), "drop/stored",
                               out.path(), "got", {}, [&](std::int64_t, std::exception_ptr) { told = true; });
    loop.OnPoll = [&] {
      if (retrying) unit.reset();
      return true;
    };
    const Clock::time_point start = Clock::now();
    loop.run();
    EXPECT_TRUE(retrying);
    EXPECT_FALSE(unit);
    EXPECT_FALSE(told);
    EXPECT_LT(Clock::now() - start, 10s);
  }
  EXPECT_THROW(statObject(direct, "demo", "drop/new"), HttpError);
  EXPECT_FALSE(std::filesystem::exists(out.path() + "/got"));
}

}  // namespace
}  // namespace bucketdesk
