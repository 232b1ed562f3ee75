// Transfers through a misbehaving network: prints, as JSON lines, the time of 4 blocks in
// flight against 1 under a delay and a rate cap, the bytes sent when every connection is
// cut, the bytes of a run killed half way plus the run that resumes it, and the time of a
// download as 4 ranges at once against 1 answer under the same delay and cap; and the
// tool's upload of 1,000 files of 64 KiB with --jobs 8 against --jobs 1, 20 ms each way.
//   bench-transfers [--mib N] [--figures big|jobs]   (default 1024, both)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faultyProxy.h"
#include "sandboxProcess.h"
#include "storageUtils.h"

using namespace bucketdesk;
using testing::FaultyProxy;
using testing::NetworkFaults;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

std::unique_ptr<TStorageClient> clientThrough(const testing::SandboxProcess& sandbox, const FaultyProxy& proxy) {
  Settings settings = sandbox.settings();
  settings.listHost = settings.uploadHost = Endpoint::parse(proxy.address());
  settings.manageHost = settings.listHost;
  settings.retryWait = 200;
  settings.retries = 8;
  return std::make_unique<TStorageClient>(settings);
}

double uploadSeconds(TStorageClient& client, const std::string& file, const std::string& key) {
  auto start = Clock::now();
  client.uploadAs(file, key, true);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the tool with args against the sandbox through proxy, its output dropped; returns
// its wait status.
int runTool(const testing::SandboxProcess& sandbox, const FaultyProxy& proxy, const std::vector<std::string>& args) {
  const std::string cli = std::string(BUCKETDESK_CLI_BINARY);
  pid_t child = ::fork();
  if (child == 0) {
    setenv("BUCKETDESK_CONFIG", sandbox.configPath().c_str(), 1);
    setenv("BUCKETDESK_UPLOAD_HOST", proxy.address().c_str(), 1);
    setenv("BUCKETDESK_LIST_HOST", proxy.address().c_str(), 1);
    setenv("BUCKETDESK_MANAGE_HOST", proxy.address().c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(cli.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(cli.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// 1,000 files of 64 KiB through a 20 ms delay each way: the tool with --jobs 8 against --jobs 1.
int jobsFigure(const testing::SandboxProcess& sandbox, const testing::TempDir& dir) {
  constexpr int kFiles = 1000;
  const std::string bytes = testing::patternedBytes(64 * 1024, 3);
  for (const char* folder : {"one", "eight"}) {
    std::filesystem::create_directories(dir.path() + "/" + folder);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream out(dir.path() + "/" + folder + "/" + std::to_string(i) + ".bin", std::ios::binary);
      out << std::to_string(i) << bytes.substr(std::to_string(i).size());
    }
  }
  NetworkFaults slow;
  slow.delay = std::chrono::milliseconds(20);
  slow.lifetime = std::chrono::hours(1);
  FaultyProxy proxy(sandbox.address(), slow);
  auto timed = [&](const char* folder, const char* jobs) {
    auto start = Clock::now();
    int status = runTool(sandbox, proxy, {"upload", dir.path() + "/" + folder, "--jobs", jobs});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench-transfers: the upload with --jobs %s failed (status %d)\n", jobs, status);
      return -1.0;
    }
    return seconds;
  };
  double serial = timed("one", "1");
  double parallel = timed("eight", "8");
  double ratio = serial > 0 && parallel > 0 ? parallel / serial : 99;
  std::printf("{\"figure\":\"1,000 files of 64 KiB, --jobs 8 / --jobs 1, 20 ms delay\",\"one\":%.2f,"
              "\"eight\":%.2f,\"ratio\":%.3f,\"target\":0.2,\"met\":%s}\n",
              serial, parallel, ratio, ratio <= 0.2 ? "true" : "false");
  std::fflush(stdout);
  return ratio <= 0.2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t mib = 1024;
  std::string figures;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::atoll(argv[i + 1]);
    if (std::string(argv[i]) == "--figures") figures = argv[i + 1];
  }
  testing::TempDir dir;
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  if (figures == "jobs") {
    testing::SandboxProcess sandbox;
    return jobsFigure(sandbox, dir);
  }
  const std::string file = dir.path() + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block = testing::patternedBytes(static_cast<std::size_t>(kMiB), 7);
    for (std::int64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out << block;
    }
  }
  const double size = static_cast<double>(mib * kMiB);
  testing::SandboxProcess sandbox;
  int missed = 0;

  // 4 blocks in flight against 1, 20 ms each way, each connection capped at 16 MiB/s.
  {
    NetworkFaults slow;
    slow.delay = std::chrono::milliseconds(20);
    slow.rateCap = 16 * kMiB;
    slow.lifetime = std::chrono::hours(1);
    FaultyProxy proxy(sandbox.address(), slow);
    auto one = clientThrough(sandbox, proxy);
    one->blocks.blockJobs = 1;
    double serial = uploadSeconds(*one, file, "bench/one.bin");
    auto four = clientThrough(sandbox, proxy);
    four->blocks.blockJobs = 4;
    double parallel = uploadSeconds(*four, file, "bench/four.bin");
    double ratio = parallel / serial;
    std::printf("{\"figure\":\"4 blocks in flight / 1, 20 ms delay, 16 MiB/s cap\",\"mib\":%lld,\"one\":%.2f,"
                "\"four\":%.2f,\"ratio\":%.3f,\"target\":0.3,\"met\":%s}\n",
                static_cast<long long>(mib), serial, parallel, ratio, ratio <= 0.3 ? "true" : "false");
    std::fflush(stdout);
    missed += ratio > 0.3;
  }

  // Every connection cut after 64 MiB: completes, bytes sent against the file's.
  {
    NetworkFaults cuts;
    cuts.cutAfter = 64 * kMiB;
    cuts.lifetime = std::chrono::hours(1);
    FaultyProxy proxy(sandbox.address(), cuts);
    auto client = clientThrough(sandbox, proxy);
    double seconds = uploadSeconds(*client, file, "bench/cut.bin");
    double ratio = static_cast<double>(proxy.bytesToService()) / size;
    std::printf("{\"figure\":\"bytes sent / file, every connection cut after 64 MiB\",\"mib\":%lld,\"seconds\":%.2f,"
                "\"cuts\":%d,\"ratio\":%.3f,\"target\":1.05,\"met\":%s}\n",
                static_cast<long long>(mib), seconds, proxy.cuts(), ratio, ratio <= 1.05 ? "true" : "false");
    std::fflush(stdout);
    missed += ratio > 1.05;
  }

  // The tool killed with SIGKILL half way, then run again: bytes of both runs against the file's.
  {
    NetworkFaults plain;
    plain.rateCap = 64 * kMiB;  // slow enough to stop half way
    plain.lifetime = std::chrono::hours(1);
    FaultyProxy proxy(sandbox.address(), plain);
    const std::string cli = std::string(BUCKETDESK_CLI_BINARY);
    auto runTool = [&](bool killHalfWay) {
      pid_t child = ::fork();
      if (child == 0) {
        setenv("BUCKETDESK_CONFIG", sandbox.configPath().c_str(), 1);
        setenv("BUCKETDESK_UPLOAD_HOST", proxy.address().c_str(), 1);
        setenv("BUCKETDESK_LIST_HOST", proxy.address().c_str(), 1);
        setenv("BUCKETDESK_MANAGE_HOST", proxy.address().c_str(), 1);
        ::execl(cli.c_str(), cli.c_str(), "upload", file.c_str(), "--key", "bench/killed.bin", "--overwrite",
                static_cast<char*>(nullptr));
        _exit(127);
      }
      if (killHalfWay) {
        while (static_cast<double>(proxy.bytesToService()) < size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(child, SIGKILL);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      return status;
    };
    runTool(true);
    std::int64_t first = proxy.bytesToService();
    int status = runTool(false);
    double ratio = static_cast<double>(proxy.bytesToService()) / size;
    std::printf("{\"figure\":\"bytes of a run killed half way plus its resume / file\",\"mib\":%lld,"
                "\"first\":%.3f,\"resumed_ok\":%s,\"ratio\":%.3f,\"target\":1.1,\"met\":%s}\n",
                static_cast<long long>(mib), static_cast<double>(first) / size,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "true" : "false", ratio,
                ratio <= 1.1 ? "true" : "false");
    std::fflush(stdout);
    missed += ratio > 1.1;
  }

  // A download as 4 ranges at once against 1 answer, 20 ms each way, each connection capped at 16 MiB/s.
  {
    NetworkFaults slow;
    slow.delay = std::chrono::milliseconds(20);
    slow.rateCap = 16 * kMiB;
    slow.lifetime = std::chrono::hours(1);
    FaultyProxy proxy(sandbox.address(), slow);
    auto downloadSeconds = [&](int jobs) {
      auto client = clientThrough(sandbox, proxy);
      client->downloadUrl = "http://" + proxy.address() + "/download/demo";
      client->blocks.blockJobs = jobs;
      DownloadOptions options;
      options.replace = true;
      auto start = Clock::now();
      client->download("bench/one.bin", dir.path(), "back.bin", options);  // its hash checked by the ETag
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double serial = downloadSeconds(1);
    double parallel = downloadSeconds(4);
    double ratio = parallel / serial;
    std::printf("{\"figure\":\"4 ranges at once / 1, 20 ms delay, 16 MiB/s cap\",\"mib\":%lld,\"one\":%.2f,"
                "\"four\":%.2f,\"ratio\":%.3f,\"target\":0.3,\"met\":%s}\n",
                static_cast<long long>(mib), serial, parallel, ratio, ratio <= 0.3 ? "true" : "false");
    missed += ratio > 0.3;
  }
  if (figures.empty()) missed += jobsFigure(sandbox, dir);
  return missed > 0 ? 1 : 0;
}
