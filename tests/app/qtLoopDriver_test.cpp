// The request loop and the transfer runner on Qt's event loop (QtLoopDriver) against the
// same loop's own run(): the real sandbox, a real test server and the test proxy.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bucketOps.h"
#include "errors.h"
#include "faultyProxy.h"
#include "httpClient.h"
#include "postedDelays.h"
#include "qtLoopDriver.h"
#include "requestLoop.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "testServer.h"
#include "transfers.h"

using namespace bucketdesk;
using bucketdesk::testing::FaultyProxy;
using bucketdesk::testing::NetworkFaults;
using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
// The longest a test waits for what it checks.
constexpr int kDeadlineMs = 60000;

// CPU seconds the calling thread has used.
double threadCpuSeconds() {
  rusage used{};
  ::getrusage(RUSAGE_THREAD, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

std::string outcome(std::exception_ptr failure) {
  if (!failure) return "ok";
  if (isCancel(failure)) return "cancelled";
  return "failed: " + messageOf(failure);
}

// "/silent" answers only once the server goes; "/echo" and "/big" (kBig bytes) at once.
class SilentServer {
 public:
  static constexpr std::size_t kBig = 8 << 20;
  SilentServer() {
    server.http().Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, 30s, [this] { return closing; });
      response.set_content("late", "text/plain");
    });
    server.http().Get("/echo", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("echo", "text/plain");
    });
    server.http().Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(kBig, 'b'), "application/octet-stream");
    });
    server.start();
  }
  ~SilentServer() {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    changed.notify_all();
  }
  std::string url(const std::string& path) const { return server.url(path); }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  bucketdesk::testing::TestServer server;
};

// Works loop to its end: with its own run(), or driven by Qt's event loop until done holds.
bool work(RequestLoop& loop, bool driven, const std::function<bool()>& done) {
  if (!driven) {
    loop.run();
    return done();
  }
  QtLoopDriver driver(loop);
  return QTest::qWaitFor(done, kDeadlineMs);
}

// The runner's upload and download jobs, each outcome kept by name.
struct Jobs {
  std::map<std::string, std::string> results;

  TransferEnded into(const std::string& name) {
    return [this, name](const TransferEnd& end) {
      results[name] = end.outcome == TransferOutcome::Done      ? "ok"
                      : end.outcome == TransferOutcome::Stopped ? "cancelled"
                                                                : "failed: " + end.message;
    };
  }
  TransferJob upload(const std::string& path, const std::string& key, std::int64_t bytes) {
    return uploadJob(path, key, bytes, false, into(key));
  }
  TransferJob download(const std::string& key, const std::string& folder, std::int64_t bytes) {
    DownloadOptions options;
    options.resumeFound = true;
    return downloadJob(key, folder, key, options, bytes, into("down " + key));
  }
};

// Clients of the sandbox, or of the proxy in front of it, with small chunks so that a
// block upload has several requests per block.
std::function<std::unique_ptr<TStorageClient>()> clientsOf(Settings settings, int blockJobs = 2) {
  return [settings, blockJobs] {
    auto client = std::make_unique<TStorageClient>(settings);
    client->blocks.chunkSize = kMiB;
    client->blocks.blockJobs = blockJobs;
    return client;
  };
}

Settings through(const SandboxProcess& sandbox, const FaultyProxy& proxy) {
  Settings settings = sandbox.settings();
  settings.listHost = settings.uploadHost = Endpoint::parse(proxy.address());
  settings.manageHost = settings.listHost;
  settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
  return settings;
}

// The same test run by the loop's run() and driven by Qt's event loop.
void bothModes() {
  QTest::addColumn<bool>("driven");
  QTest::newRow("run()") << false;
  QTest::newRow("Qt event loop") << true;
}

// A runner on the sandbox, run by the loop's run() or driven by Qt's event loop.
struct EitherRunner {
  EitherRunner(bool driven, int jobsAtOnce)
      : driven(driven), runner(jobsAtOnce, clientsOf(sandbox.settings()), accounting) {}
  // Works until what was added has ended; false when ended does not hold by then.
  bool finish(const std::function<bool()>& ended) {
    if (!driven) {
      runner.run(loop);
      return ended();
    }
    runner.attach(loop);
    return work(loop, true, ended);
  }

  const bool driven;
  SandboxProcess sandbox;
  TempDir in, out;
  Jobs jobs;
  TransferAccounting accounting;
  RequestLoop loop;
  TransferRunner runner;  // after the loop, so that it goes first
};

// A runner for the window's lifetime on a Qt-driven loop, the sandbox behind the test proxy.
struct DrivenRunner {
  DrivenRunner(NetworkFaults faults, int jobsAtOnce, int blockJobs = 2,
               const std::function<void(Settings&)>& adjust = {})
      : proxy(sandbox.address(), faults), runner(jobsAtOnce, clientsOf(settings(adjust), blockJobs), accounting) {
    runner.OnIdle = [this] { ++idle; };
    runner.attach(loop);
  }
  Settings settings(const std::function<void(Settings&)>& adjust) const {
    Settings made = through(sandbox, proxy);
    if (adjust) adjust(made);
    return made;
  }
  // Queues the upload of a new file of size patterned bytes (seed) as key.
  std::size_t upload(const std::string& key, std::int64_t size, int seed) {
    return runner.add(jobs.upload(in.write(std::to_string(seed), bucketdesk::testing::patternedBytes(size, seed)), key,
                                  size));
  }
  TransferState state(std::size_t file) const { return accounting.records()[file].state; }

  SandboxProcess sandbox;
  FaultyProxy proxy;
  TempDir in;
  Jobs jobs;
  TransferAccounting accounting;
  RequestLoop loop;
  QtLoopDriver driver{loop};
  TransferRunner runner;  // after the loop, so that it goes first
  int idle = 0;
};

}  // namespace

class QtLoopDriverTest : public QObject {
  Q_OBJECT

 private:
  std::optional<TempDir> state;

 private slots:
  void init() {
    // Each test's block uploads keep their resume state apart.
    state.emplace();
    setenv("XDG_STATE_HOME", state->path().c_str(), 1);
  }
  void cleanup() {
    unsetenv("XDG_STATE_HOME");
    state.reset();
  }

  void timersGroupsAndStop_data() { bothModes(); }
  // Timers run in their order, not before their time; a stopped group ends its request
  // and runs its timer at once while another request goes on; a request that hears
  // nothing fails on its stall clock; a stop ends every request, runs every timer at once
  // and ends at once what they start; the loop works again after.
  void timersGroupsAndStop() {
    QFETCH(bool, driven);
    SilentServer server;
    HttpClient a, b, c, d, quiet;
    quiet.stallTimeout = 1s;
    RequestLoop loop;
    std::vector<std::string> seen;
    const Clock::time_point start = Clock::now();
    for (int ms : {30, 10, 20})
      loop.after(std::chrono::milliseconds(ms), [&, ms] {
        seen.push_back("t" + std::to_string(ms) + (Clock::now() - start >= std::chrono::milliseconds(ms) ? "" : " early"));
      });
    const BodySink sink;
    auto into = [&](const std::string& name) {
      return [&seen, name](const AnswerHead&, std::exception_ptr failure) { seen.push_back(name + ": " + outcome(failure)); };
    };
    const RequestLoop::Group group = loop.newGroup();
    loop.withGroup(group, [&] {
      a.startGet(loop, server.url("/silent"), sink, into("a"));
      loop.after(30s, [&] { seen.push_back(std::string("a's timer") + (loop.stopped() ? ", stopped" : "")); });
    });
    b.startGet(loop, server.url("/silent"), sink, into("b"));
    quiet.startGet(loop, server.url("/silent"), sink, [&](const AnswerHead&, std::exception_ptr failure) {
      seen.push_back(std::string("quiet: ") + (failure && !isCancel(failure) ? "failed" : outcome(failure)));
    });
    loop.after(100ms, [&] {
      seen.push_back("stop a");
      loop.stopGroup(group);
    });
    bool stopAsked = false;
    loop.after(1500ms, [&] { stopAsked = true; });
    loop.after(60s, [&] {
      seen.push_back("late timer");
      c.startGet(loop, server.url("/echo"), sink, into("c"));
    });
    loop.OnPoll = [&] { return !stopAsked; };
    const std::vector<std::string> expected = {"t10",          "t20",          "t30",        "stop a",
                                               "a's timer, stopped", "a: cancelled", "quiet: failed", "b: cancelled",
                                               "late timer",   "c: cancelled"};
    QVERIFY(work(loop, driven, [&] { return seen.size() >= expected.size() && loop.running() == 0; }));
    QVERIFY(Clock::now() - start < 10s);
    QCOMPARE(seen, expected);
    QVERIFY(!loop.stopped());

    loop.OnPoll = nullptr;
    d.startGet(loop, server.url("/echo"), sink, into("d"));
    QVERIFY(work(loop, driven, [&] { return seen.size() > expected.size(); }));
    QCOMPARE(seen.back(), std::string("d: ok"));
  }

  // A handler that runs an event loop of its own (a modal box, say) holds the request
  // loop until it returns, without spinning on a socket that has bytes waiting; then the
  // other request goes on to its end.
  void aHandlersOwnEventLoopHoldsTheLoopQuietly() {
    SilentServer server;
    HttpClient quick, big;
    RequestLoop loop;
    QtLoopDriver driver(loop);
    std::size_t received = 0;
    bool bigDone = false;
    double nestedCpu = -1;
    BodySink counting;
    counting.data = [&](const char*, std::size_t length) { received += length; };
    big.startGet(loop, server.url("/big"), counting, [&](const AnswerHead&, std::exception_ptr failure) {
      QVERIFY(!failure);
      bigDone = true;
    });
    const BodySink none;
    quick.startGet(loop, server.url("/echo"), none, [&](const AnswerHead&, std::exception_ptr) {
      const double before = threadCpuSeconds();
      QEventLoop nested;
      QTimer::singleShot(400, &nested, &QEventLoop::quit);
      nested.exec();
      nestedCpu = threadCpuSeconds() - before;
    });
    QVERIFY(QTest::qWaitFor([&] { return bigDone; }, kDeadlineMs));
    QCOMPARE(received, SilentServer::kBig);
    QVERIFY2(nestedCpu >= 0 && nestedCpu < 0.1, std::to_string(nestedCpu).c_str());
  }

  // A driver destroyed by one of the loop's handlers (its window closed meanwhile, say)
  // takes itself off the loop; the work started after goes on under run().
  void aDriverDestroyedByAHandlerLeavesTheLoopWhole() {
    SilentServer server;
    HttpClient quick, big;
    RequestLoop loop;
    std::optional<QtLoopDriver> driver(std::in_place, loop);
    std::size_t received = 0;
    std::vector<std::string> seen;
    BodySink counting;
    counting.data = [&](const char*, std::size_t length) { received += length; };
    const BodySink none;
    quick.startGet(loop, server.url("/echo"), none, [&](const AnswerHead&, std::exception_ptr failure) {
      seen.push_back("quick: " + outcome(failure));
      driver.reset();
      big.startGet(loop, server.url("/big"), counting,
                   [&](const AnswerHead&, std::exception_ptr failure) { seen.push_back("big: " + outcome(failure)); });
    });
    QVERIFY(QTest::qWaitFor([&] { return !driver; }, kDeadlineMs));
    loop.run();
    QCOMPARE(seen, (std::vector<std::string>{"quick: ok", "big: ok"}));
    QCOMPARE(received, SilentServer::kBig);
  }

  // wake() from another thread while drivers come and go reaches the driver of the moment
  // or none, never one already gone (a worker finishing its bytes as the window closes):
  // what would go wrong is a use after free, which the sanitizer builds report.
  void wakesFromAnotherThreadMeetDriversComingAndGoing() {
    RequestLoop loop;
    std::atomic<bool> done{false};
    std::atomic<int> wakes{0};
    std::thread waker([&] {
      while (!done) {
        loop.wake();
        ++wakes;
      }
    });
    for (int i = 0; i < 200; ++i) {
      QtLoopDriver driver(loop);
      QCoreApplication::processEvents();
    }
    QVERIFY(QTest::qWaitFor([&] { return wakes > 200; }, kDeadlineMs));
    done = true;
    waker.join();
  }

  void transfersEndByteExact_data() { bothModes(); }
  // Forms and block uploads four at once, each followed by its download added from its
  // finished handler: every byte arrives, and the accounting ends at the whole run.
  void transfersEndByteExact() {
    QFETCH(bool, driven);
    EitherRunner either(driven, 4);
    const std::vector<std::int64_t> sizes = {200 * kKiB, kMiB + 3, 5 * kMiB, 9 * kMiB + 17};
    std::map<std::string, std::string> bytes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string key = "exact/" + std::to_string(i);
      bytes[key] = bucketdesk::testing::patternedBytes(static_cast<std::size_t>(sizes[i]), static_cast<int>(i));
      TransferJob job = either.jobs.upload(either.in.write(std::to_string(i), bytes[key]), key, sizes[i]);
      job.finished = [&, key, told = job.finished, size = sizes[i]](std::exception_ptr failure) {
        told(failure);
        if (!failure) either.runner.add(either.jobs.download(key, either.out.path(), size));
      };
      either.runner.add(std::move(job));
    }
    int idle = 0;
    either.runner.OnIdle = [&] { ++idle; };
    QVERIFY(either.finish([&] { return idle > 0 && either.jobs.results.size() == 2 * sizes.size(); }));
    for (const auto& [key, content] : bytes) {
      QCOMPARE(either.jobs.results[key], std::string("ok"));
      QCOMPARE(either.jobs.results["down " + key], std::string("ok"));
      QVERIFY2(bucketdesk::testing::fileContents(either.out.path() + "/" + key) == content, key.c_str());
    }
    QCOMPARE(either.accounting.filesDone(), 2 * sizes.size());
    QCOMPARE(either.accounting.bytesDone(), either.accounting.totalBytes());
    QCOMPARE(idle, 1);
  }

  void rateLimitsKeepTheirPace_data() { bothModes(); }
  // Uploads under a sending limit and their downloads under a receiving one take about
  // their bytes over the rate: requests paused by the limit are resumed in time, not early.
  void rateLimitsKeepTheirPace() {
    QFETCH(bool, driven);
    EitherRunner either(driven, 2);
    constexpr std::int64_t kRate = 8 * kMiB;
    either.runner.limits = rateLimits({kRate, kRate});
    const std::int64_t size = 4 * kMiB;
    const std::vector<std::string> keys = {"paced/0", "paced/1"};
    for (int i = 0; i < 2; ++i)
      either.runner.add(
          either.jobs.upload(either.in.write(std::to_string(i), bucketdesk::testing::patternedBytes(size, i)), keys[i], size));
    auto timed = [&](std::size_t results) {
      const Clock::time_point start = Clock::now();
      const bool ended =
          either.finish([&] { return either.jobs.results.size() == results && either.runner.running() == 0; });
      return ended ? Clock::now() - start : Clock::duration::max();
    };
    const Clock::duration up = timed(2);
    for (const std::string& key : keys) either.runner.add(either.jobs.download(key, either.out.path(), size));
    const Clock::duration down = timed(4);
    for (const auto& [name, result] : either.jobs.results) QVERIFY2(result == "ok", (name + ": " + result).c_str());
    for (int i = 0; i < 2; ++i)
      QVERIFY(bucketdesk::testing::fileContents(either.out.path() + "/" + keys[i]) ==
              bucketdesk::testing::patternedBytes(size, i));
    // 8 MiB at 8 MiB/s: a second, less the limit's burst of a twentieth.
    for (Clock::duration taken : {up, down}) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken);
      QVERIFY2(taken >= 900ms && taken < 10s, std::to_string(ms.count()).c_str());
    }
  }

  // Four uploads on the Qt driver: an event posted from another thread is handled within
  // 100 ms all along, the time the window's thread waited for a core aside.
  void inputIsHandledWhileTransfersRun() {
    NetworkFaults faults;
    faults.rateCap = 2 * kMiB;
    DrivenRunner driven(faults, 4);
    const std::int64_t size = 6 * kMiB;
    for (int i = 0; i < 4; ++i) driven.upload("gap/" + std::to_string(i), size, i);
    bucketdesk::testing::PostedDelays delays;
    QVERIFY(QTest::qWaitFor([&] { return driven.runner.running() == 4; }, kDeadlineMs));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 1; }, kDeadlineMs));
    for (int i = 0; i < 4; ++i) QCOMPARE(driven.jobs.results["gap/" + std::to_string(i)], std::string("ok"));
    const auto worst = std::chrono::duration_cast<std::chrono::milliseconds>(delays.worst());
    qInfo("worst input delay while 4 transfers ran: %lld ms (%lld ms with the waits for a core) over %d events",
          static_cast<long long>(worst.count()),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delays.worstWall()).count()),
          delays.handled());
    QVERIFY(delays.handled() > 100);
    QVERIFY2(worst < 100ms, std::to_string(worst.count()).c_str());
  }

  // A cancel of one running upload leaves the other three going; the service keeps
  // nothing of the cancelled one.
  void cancelEndsOneUploadOnly() {
    NetworkFaults faults;
    faults.rateCap = kMiB;
    DrivenRunner driven(faults, 4);
    const std::int64_t size = 3 * kMiB;
    std::vector<std::size_t> files;
    for (int i = 0; i < 4; ++i) files.push_back(driven.upload("cancel/" + std::to_string(i), size, i));
    QVERIFY(QTest::qWaitFor(
        [&] { return driven.runner.running() == 4 && driven.accounting.records()[files[1]].bytes > 0; }, kDeadlineMs));
    QVERIFY(driven.runner.cancel(files[1]));
    QVERIFY(QTest::qWaitFor([&] { return driven.state(files[1]) == TransferState::Cancelled; }, kDeadlineMs));
    QVERIFY(QTest::qWaitFor([&] { return driven.runner.running() == 3; }, kDeadlineMs));
    QVERIFY(std::none_of(files.begin(), files.end(),
                         [&](std::size_t f) { return driven.state(f) == TransferState::Done; }));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 1; }, kDeadlineMs));
    QCOMPARE(driven.jobs.results["cancel/1"], std::string("cancelled"));
    for (int i : {0, 2, 3}) {
      const std::string key = "cancel/" + std::to_string(i);
      QCOMPARE(driven.jobs.results[key], std::string("ok"));
      QVERIFY2(driven.sandbox.object(key) == bucketdesk::testing::patternedBytes(size, i), key.c_str());
    }
    TStorageClient direct(driven.sandbox.settings());
    QVERIFY_THROWS_EXCEPTION(HttpError, statObject(direct, "demo", "cancel/1"));
    QVERIFY(!driven.runner.cancel(files[1]));
    QCOMPARE(driven.accounting.filesDone(), std::size_t{3});
  }

  // A pause of a block upload keeps its finished blocks; the resume sends only the rest,
  // and the object is the file.
  void pauseAndResumeSendOnlyMissingBlocks() {
    NetworkFaults faults;
    faults.rateCap = 4 * kMiB;
    // What the client sees acknowledged stays close to what the proxy has read.
    faults.receiveBuffer = 256 * kKiB;
    DrivenRunner driven(faults, 1, 1);
    const std::int64_t size = 16 * kMiB;
    const std::size_t file = driven.upload("pause/big", size, 7);
    QVERIFY(QTest::qWaitFor([&] { return driven.accounting.records()[file].bytes >= 6 * kMiB; }, kDeadlineMs));
    QVERIFY(driven.runner.pause(file));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 1; }, kDeadlineMs));
    QCOMPARE(driven.state(file), TransferState::Paused);
    QVERIFY(driven.jobs.results.empty());
    // Counted as the proxy reads them from the client: what it still passes on of a
    // stopped connection's bytes is no byte sent after the resume.
    const std::int64_t beforeResume = driven.proxy.bytesFromClients();

    QVERIFY(driven.runner.resume(file));
    QVERIFY(!driven.runner.resume(file));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 2; }, kDeadlineMs));
    QCOMPARE(driven.jobs.results["pause/big"], std::string("ok"));
    QCOMPARE(driven.state(file), TransferState::Done);
    QCOMPARE(driven.accounting.records().size(), std::size_t{1});
    QVERIFY(driven.sandbox.object("pause/big") == bucketdesk::testing::patternedBytes(size, 7));
    // The block finished before the pause is not sent again (the slack, for heads and what
    // the proxy still reads of the stopped connection, is well below a block), and at most
    // the one under way then is.
    const std::int64_t afterResume = driven.proxy.bytesFromClients() - beforeResume;
    QVERIFY2(afterResume <= size - 4 * kMiB + kMiB, std::to_string(afterResume).c_str());
    QVERIFY2(driven.proxy.bytesFromClients() <= size + 4 * kMiB + kMiB,
             std::to_string(driven.proxy.bytesFromClients()).c_str());
  }

  // A pause of a download keeps its .part; the resume continues it, and the file arrives
  // whole with about its size received in all.
  void pauseAndResumeContinueADownload() {
    NetworkFaults faults;
    faults.rateCap = 4 * kMiB;
    DrivenRunner driven(faults, 1);
    const std::int64_t size = 12 * kMiB;
    const std::string content = bucketdesk::testing::patternedBytes(size, 5);
    TStorageClient(driven.sandbox.settings()).uploadAs(driven.in.write("object", content), "pause/down", true);
    TempDir out;
    const std::size_t file = driven.runner.add(driven.jobs.download("pause/down", out.path(), size));
    QVERIFY(QTest::qWaitFor([&] { return driven.accounting.records()[file].bytes >= size / 3; }, kDeadlineMs));
    QVERIFY(driven.runner.pause(file));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 1; }, kDeadlineMs));
    QCOMPARE(driven.state(file), TransferState::Paused);
    const std::string part = out.path() + "/pause/down.part";
    QVERIFY2(std::filesystem::exists(part), part.c_str());
    QVERIFY(std::filesystem::file_size(part) > 0);
    QVERIFY(!std::filesystem::exists(out.path() + "/pause/down"));

    QVERIFY(driven.runner.resume(file));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 2; }, kDeadlineMs));
    QCOMPARE(driven.jobs.results["down pause/down"], std::string("ok"));
    QCOMPARE(driven.state(file), TransferState::Done);
    QVERIFY(bucketdesk::testing::fileContents(out.path() + "/pause/down") == content);
    QVERIFY(!std::filesystem::exists(part));
    QVERIFY2(driven.proxy.bytesToClients() <= size + size / 3, std::to_string(driven.proxy.bytesToClients()).c_str());
  }

  // A finished handler that raises on a runner attached for good is told with its file; the
  // other transfers go on to their end, and the runner takes new jobs after.
  void aHandlersFailureLeavesTheOtherTransfersGoing() {
    DrivenRunner driven(NetworkFaults{}, 3);
    std::vector<std::pair<std::size_t, std::string>> told;
    driven.runner.OnJobFailure = [&](std::size_t file, std::exception_ptr failure) {
      told.emplace_back(file, messageOf(failure));
    };
    std::vector<std::size_t> files;
    for (int i = 0; i < 3; ++i) {
      TransferJob job = driven.jobs.upload(
          driven.in.write(std::to_string(i), bucketdesk::testing::patternedBytes(2 * kMiB, i)), "raise/" + std::to_string(i),
          2 * kMiB);
      if (i == 1)
        job.finished = [told = job.finished](std::exception_ptr failure) {
          told(failure);
          throw std::logic_error("the face's handler failed");
        };
      files.push_back(driven.runner.add(std::move(job)));
    }
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 1; }, kDeadlineMs));
    QCOMPARE(told.size(), std::size_t{1});
    QCOMPARE(told[0].first, files[1]);
    QCOMPARE(told[0].second, std::string("the face's handler failed"));
    for (std::size_t file : files) QCOMPARE(driven.state(file), TransferState::Done);
    const std::size_t later = driven.upload("raise/later", 100 * kKiB, 9);
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 2; }, kDeadlineMs));
    QCOMPARE(driven.state(later), TransferState::Done);
  }

  // A file that failed for good (the service was full for every try) is queued again
  // with its record and completes.
  void retryOfAFailedUploadCompletes() {
    NetworkFaults faults;
    faults.answer503First = 2;
    DrivenRunner driven(faults, 2, 2, [](Settings& settings) {
      settings.retries = 2;
      settings.retryWait = 20;
    });
    const std::size_t file = driven.upload("retry/f", 300 * kKiB, 3);
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 1; }, kDeadlineMs));
    const std::string failed = driven.jobs.results["retry/f"];
    QCOMPARE(driven.state(file), TransferState::Failed);
    QVERIFY2(failed.rfind("failed: ", 0) == 0, failed.c_str());
    QVERIFY(!driven.accounting.records()[file].lastError.empty());
    QCOMPARE(driven.accounting.filesFailed(), std::size_t{1});
    QVERIFY(!driven.runner.resume(file));

    QVERIFY(driven.runner.retry(file));
    QVERIFY(QTest::qWaitFor([&] { return driven.idle == 2; }, kDeadlineMs));
    QCOMPARE(driven.jobs.results["retry/f"], std::string("ok"));
    QCOMPARE(driven.accounting.records().size(), std::size_t{1});
    QCOMPARE(driven.state(file), TransferState::Done);
    QCOMPARE(driven.accounting.filesFailed(), std::size_t{0});
    QCOMPARE(driven.accounting.filesDone(), std::size_t{1});
    QCOMPARE(driven.accounting.files(), std::size_t{1});
    QVERIFY(driven.sandbox.object("retry/f") == bucketdesk::testing::patternedBytes(300 * kKiB, 3));
    QVERIFY(!driven.runner.retry(file));
  }
};

QTEST_GUILESS_MAIN(QtLoopDriverTest)
#include "qtLoopDriver_test.moc"
