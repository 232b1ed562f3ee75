#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cliRun.h"
#include "faultyProxy.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;


// The tool pointed at the sandbox through proxy, with short waits between tries.
std::vector<std::string> throughProxy(const SandboxProcess& sandbox, const FaultyProxy& proxy,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> environment = sandboxEnvironment(
      sandbox, {"BUCKETDESK_LIST_HOST=" + proxy.address(), "BUCKETDESK_UPLOAD_HOST=" + proxy.address(),
                "BUCKETDESK_MANAGE_HOST=" + proxy.address(),
                "BUCKETDESK_DOWNLOAD_URL=http://" + proxy.address() + "/download/demo", "BUCKETDESK_RETRY_WAIT=100"});
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Each retry is said on standard error before its wait; the run then ends as usual.
TEST(Retries, EachRetryIsSaidAndTheTransferCompletes) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string bytes(500000, 'r');
  const std::string file = files.write("big.bin", bytes);

  NetworkFaults refused;
  refused.refuseFor = 250ms;
  FaultyProxy closed(sandbox.address(), refused);
  RunResult upload = runCli({"upload", file}, throughProxy(sandbox, closed));
  EXPECT_EQ(upload.status, 0) << upload.err;
  ASSERT_FALSE(lines(upload.err).empty());
  for (const std::string& line : lines(upload.err))
    EXPECT_THAT(line, MatchesRegex("retrying big\\.bin in [0-9]+ ms: cannot connect to 127\\.0\\.0\\.1:[0-9]+: .*"));

  NetworkFaults cuts;
  cuts.cutAfter = 200000;
  cuts.cutTimes = 2;
  FaultyProxy cutting(sandbox.address(), cuts);
  RunResult get = runCli({"get", "big.bin", "-o", files.path() + "/back.bin"}, throughProxy(sandbox, cutting));
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(lines(get.err).size(), 2u) << get.err;
  for (const std::string& line : lines(get.err))
    EXPECT_THAT(line, MatchesRegex("retrying big\\.bin in [0-9]+ ms: The answer from 127\\.0\\.0\\.1:[0-9]+ was cut off: .*"));
  EXPECT_EQ(fileContents(files.path() + "/back.bin"), bytes);

  // retries = 1 tries once: the failure is said at once.
  NetworkFaults never;
  never.refuseFor = 60s;
  FaultyProxy gone(sandbox.address(), never);
  RunResult once = runCli({"delete", "big.bin"}, throughProxy(sandbox, gone, {"BUCKETDESK_RETRIES=1"}));
  EXPECT_EQ(once.status, 1);
  EXPECT_THAT(once.err, MatchesRegex("bucketdesk-cli: delete big\\.bin: cannot connect to [^\n]*\n"));
}


// get --block-jobs N takes an object over one block as ranges, N at once, after a first
// answer that tells its size; --block-jobs 1 keeps it one answer.
TEST(RangedGet, BlockJobsSetTheRangesAtOnce) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string bytes = patternedBytes((std::size_t{13} << 20) + 77, 8);
  RunResult upload = runCli({"upload", files.write("ranged.bin", bytes)}, sandboxEnvironment(sandbox));
  ASSERT_EQ(upload.status, 0) << upload.err;
  struct Case {
    const char* jobs;
    int requests;     // seen at the proxy
    int connections;  // at most
  };
  for (const Case c : {Case{"3", 5, 3}, Case{"1", 1, 1}}) {
    SCOPED_TRACE(std::string("--block-jobs ") + c.jobs);
    FaultyProxy proxy(sandbox.address(), NetworkFaults{});
    const std::string out = files.path() + "/back-" + c.jobs + ".bin";
    RunResult get = runCli({"get", "ranged.bin", "-o", out, "--block-jobs", c.jobs}, throughProxy(sandbox, proxy));
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(fileContents(out), bytes);
    EXPECT_EQ(static_cast<int>(proxy.requestHeads().size()), c.requests);
    EXPECT_LE(proxy.connections(), c.connections + 1);
  }
}

}  // namespace
}  // namespace bucketdesk::testing
