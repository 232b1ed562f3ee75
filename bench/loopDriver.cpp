// Transfers driven by Qt's event loop (QtLoopDriver) against the same transfers on the
// loop's own run(): files uploaded and then downloaded four at once against the sandbox,
// in alternating rounds; prints, as JSON lines, the median wall time of each way and their
// ratio (Qt / run()), and the longest an event posted from another thread waited to be
// handled while the Qt rounds ran.
//   bench-loop [--mib N] [--rounds R]   (N MiB per file, default 64; R rounds a way, default 3)

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "postedDelays.h"
#include "qtLoopDriver.h"
#include "requestLoop.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "transfers.h"

using namespace bucketdesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr int kFiles = 4;
constexpr double kMostRatio = 1.10;
constexpr auto kMostDelay = std::chrono::milliseconds(100);

struct Taken {
  double seconds = 0;
  Clock::duration worstDelay{};  // driven by Qt only
};
struct Round {
  Taken upload, download;
};

// Runs jobs four at once on loop, blocking or driven by Qt.
Taken runJobs(const Settings& settings, std::vector<TransferJob> jobs, bool driven, bool& failed) {
  TransferAccounting accounting;
  RequestLoop loop;
  TransferRunner runner(kFiles, [&] { return std::make_unique<TStorageClient>(settings); }, accounting);
  Taken taken;
  const Clock::time_point start = Clock::now();
  if (!driven) {
    for (auto& job : jobs) runner.add(std::move(job));
    runner.run(loop);
  } else {
    testing::PostedDelays delays;
    QtLoopDriver driver(loop);
    QEventLoop waiting;
    runner.OnIdle = [&] { waiting.quit(); };
    runner.attach(loop);
    for (auto& job : jobs) runner.add(std::move(job));
    waiting.exec();
    taken.worstDelay = delays.worst();
  }
  if (accounting.filesDone() != jobs.size()) failed = true;
  taken.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return taken;
}

Round round(const Settings& settings, const std::vector<std::string>& files, const std::string& out, std::int64_t size,
            bool driven, bool& failed) {
  std::vector<TransferJob> uploads, downloads;
  // The outcome is read from the accounting; a job's ended handler must still be there.
  const TransferEnded ignored = [](const TransferEnd&) {};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string key = "loop/" + std::to_string(i);
    uploads.push_back(uploadJob(files[i], key, size, true, ignored));
    DownloadOptions options;
    options.replace = true;
    downloads.push_back(downloadJob(key, out, key, options, size, ignored));
  }
  return {runJobs(settings, std::move(uploads), driven, failed), runJobs(settings, std::move(downloads), driven, failed)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  std::int64_t mib = 64;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::max(1LL, std::atoll(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  testing::SandboxProcess sandbox;
  testing::TempDir in, out;
  const std::int64_t size = mib * kMiB;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(in.write(std::to_string(i), testing::patternedBytes(static_cast<std::size_t>(size), i)));
  const Settings settings = sandbox.settings();

  bool failed = false;
  std::vector<double> runUp, runDown, qtUp, qtDown;
  Clock::duration worstUp{}, worstDown{};
  round(settings, files, out.path(), size, false, failed);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    const Round blocking = round(settings, files, out.path(), size, false, failed);
    runUp.push_back(blocking.upload.seconds);
    runDown.push_back(blocking.download.seconds);
    const Round driven = round(settings, files, out.path(), size, true, failed);
    qtUp.push_back(driven.upload.seconds);
    qtDown.push_back(driven.download.seconds);
    worstUp = std::max(worstUp, driven.upload.worstDelay);
    worstDown = std::max(worstDown, driven.download.worstDelay);
  }
  if (failed) {
    std::fprintf(stderr, "bench-loop: a transfer failed\n");
    return 2;
  }
  const double bytes = static_cast<double>(size) * kFiles / kMiB;
  bool met = true;
  for (const auto& [what, blocking, driven, worst] :
       {std::tuple{"upload", median(runUp), median(qtUp), worstUp},
        std::tuple{"download", median(runDown), median(qtDown), worstDown}}) {
    const double ratio = driven / blocking;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(worst);
    met = met && ratio <= kMostRatio && worst < kMostDelay;
    std::printf("{\"figure\":\"%d files of %lld MiB, %s, Qt event loop / run()\",\"run_seconds\":%.3f,"
                "\"qt_seconds\":%.3f,\"run_mib_s\":%.1f,\"qt_mib_s\":%.1f,\"ratio\":%.3f,\"target\":\"<= %.2f\"}\n",
                kFiles, static_cast<long long>(mib), what, blocking, driven, bytes / blocking, bytes / driven, ratio,
                kMostRatio);
    std::printf("{\"figure\":\"%s: longest wait of a posted event while the Qt rounds ran\",\"ms\":%lld,"
                "\"target\":\"< %lld\"}\n",
                what, static_cast<long long>(delay.count()), static_cast<long long>(kMostDelay.count()));
  }
  return met ? 0 : 1;
}
