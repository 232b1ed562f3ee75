#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

  // Refused until the tool has said two retries.
  NetworkFaults refused;
  refused.refuseFor = 60s;
  FaultyProxy closed(sandbox.address(), refused);
  RunResult upload = runCli({"upload", file}, throughProxy(sandbox, closed), {}, [&](const RunResult& soFar) {
    if (lines(soFar.err).size() >= 2) closed.listenNow();
  });
  EXPECT_EQ(upload.status, 0) << upload.err;
  ASSERT_EQ(lines(upload.err).size(), 2u) << upload.err;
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


// The keys the bucket holds, from the tool's own listing.
std::set<std::string> bucketKeys(const SandboxProcess& sandbox) {
  std::set<std::string> keys;
  RunResult list = runCli({"list"}, sandboxEnvironment(sandbox));
  for (const std::string& line : lines(list.out)) keys.insert(fields(line).front());
  return keys;
}

// The keys named by the failure lines "bucketdesk-cli: VERB KEY: ...".
std::set<std::string> failedKeys(const std::string& err, const std::string& verb) {
  std::set<std::string> keys;
  const std::regex line("bucketdesk-cli: " + verb + "([^:]+): HTTP/1\\.1 503 [^\n]*");
  for (const std::string& text : lines(err)) {
    std::smatch found;
    if (std::regex_match(text, found, line)) keys.insert(found[1]);
  }
  return keys;
}

// --jobs 3 with every third request (every second batch) answered 503 and no retries:
// exactly those files fail, each with its line, the rest arrive whole, the exit status
// says so, and nothing is half made (no object, no file, no NAME.part).
TEST(Jobs, AFailureInTheMiddleOfARunEndsThatFileOnly) {
  SandboxProcess sandbox;
  TempDir files;
  std::vector<std::string> paths;
  std::map<std::string, std::string> bytes;
  for (int i = 0; i < 6; ++i) {
    const std::string key = "f" + std::to_string(i) + ".bin";
    bytes[key] = patternedBytes(200000 + static_cast<std::size_t>(i), i);
    paths.push_back(files.write(key, bytes[key]));
  }
  NetworkFaults third;
  third.answer503Every = 3;

  {
    SCOPED_TRACE("upload");
    FaultyProxy proxy(sandbox.address(), third);
    std::vector<std::string> args = {"upload"};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), {"--jobs", "3"});
    RunResult run = runCli(args, throughProxy(sandbox, proxy, {"BUCKETDESK_RETRIES=1"}));
    EXPECT_EQ(run.status, 1) << run.err;
    const std::set<std::string> failed = failedKeys(run.err, "");
    EXPECT_EQ(failed.size(), 2u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("uploaded 4 of 6 files\n"));
    EXPECT_EQ(lines(run.out).size(), 4u);
    const std::set<std::string> held = bucketKeys(sandbox);
    for (const auto& [key, content] : bytes) {
      if (failed.count(key)) {
        EXPECT_EQ(held.count(key), 0u) << key;
        continue;
      }
      EXPECT_EQ(sandbox.object(key), content) << key;
    }
  }
  // Every file up now, for the downloads.
  std::vector<std::string> all = {"upload"};
  all.insert(all.end(), paths.begin(), paths.end());
  ASSERT_EQ(runCli(all, sandboxEnvironment(sandbox)).status, 0);  // the same content counts as uploaded
  ASSERT_EQ(bucketKeys(sandbox).size(), 6u);

  {
    SCOPED_TRACE("get");
    FaultyProxy proxy(sandbox.address(), third);
    TempDir into;
    std::vector<std::string> args = {"get"};
    for (const auto& entry : bytes) args.push_back(entry.first);
    args.insert(args.end(), {"-o", into.path(), "--jobs", "3"});
    RunResult run = runCli(args, throughProxy(sandbox, proxy, {"BUCKETDESK_RETRIES=1"}));
    EXPECT_EQ(run.status, 1) << run.err;
    const std::set<std::string> failed = failedKeys(run.err, "get ");
    EXPECT_EQ(failed.size(), 2u) << run.err;
    for (const auto& [key, content] : bytes) {
      EXPECT_FALSE(std::filesystem::exists(into.path() + "/" + key + ".part")) << key;
      if (failed.count(key))
        EXPECT_FALSE(std::filesystem::exists(into.path() + "/" + key)) << key;
      else
        EXPECT_EQ(fileContents(into.path() + "/" + key), content) << key;
    }
  }

  {
    SCOPED_TRACE("delete");
    sandbox.seed(2500);  // three batches: 1000, 1000 and 500 keys
    NetworkFaults second;
    second.answer503Every = 2;
    FaultyProxy proxy(sandbox.address(), second);
    std::vector<std::string> args = {"delete"};
    for (const std::string& key : bucketKeys(sandbox))
      if (key.starts_with("seed/")) args.push_back(key);
    ASSERT_EQ(args.size(), 2501u);
    args.insert(args.end(), {"--jobs", "3"});
    RunResult run = runCli(args, throughProxy(sandbox, proxy, {"BUCKETDESK_RETRIES=1"}));
    EXPECT_EQ(run.status, 1);
    const std::set<std::string> failed = failedKeys(run.err, "delete ");
    // One batch failed whole, each of its keys said once; exactly those are left.
    EXPECT_TRUE(failed.size() == 1000u || failed.size() == 500u) << failed.size();
    EXPECT_EQ(lines(run.err).size(), failed.size());
    std::set<std::string> left;
    for (const std::string& key : bucketKeys(sandbox))
      if (key.starts_with("seed/")) left.insert(key);
    EXPECT_EQ(left, failed);
    EXPECT_EQ(proxy.refusedRequests(), 1);
  }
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

// --bwlimit caps the bytes per second of the whole run, several transfers at once
// together, each second alike: counted where they arrive (the proxy for uploads, the
// file being written for a download, whose socket buffers could hold seconds of it).
TEST(BandwidthLimit, EverySecondKeepsToTheRateOfTheWholeRun) {
  SandboxProcess sandbox;
  TempDir files;
  constexpr std::int64_t kRate = 1 << 20;
  const std::string bytes = patternedBytes(3 << 20, 4);
  ASSERT_EQ(runCli({"upload", files.write("big.bin", bytes)}, sandboxEnvironment(sandbox)).status, 0);
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i) parts.push_back(files.write("part" + std::to_string(i), patternedBytes(1 << 20, i)));
  const std::string out = files.path() + "/back.bin";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<std::int64_t(const FaultyProxy&)> count;
  };
  const Case cases[] = {
      {"three uploads at once", {"upload", parts[0], parts[1], parts[2], "--jobs", "3", "--bwlimit", "1M:0"},
       [](const FaultyProxy& proxy) { return proxy.bytesFromClients(); }},
      {"a download in ranges", {"get", "big.bin", "-o", out, "--block-jobs", "3", "--bwlimit=0:1M"},
       [&out](const FaultyProxy&) {
         std::error_code error;
         const auto size = std::filesystem::file_size(out + ".part", error);
         return error ? std::filesystem::exists(out) ? std::int64_t{3 << 20} : 0 : static_cast<std::int64_t>(size);
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FaultyProxy proxy(sandbox.address(), NetworkFaults{});
    std::atomic<bool> ended{false};
    RunResult result;
    std::thread tool([&] {
      result = runCli(row.args, throughProxy(sandbox, proxy));
      ended = true;
    });
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples;
    while (!ended) {
      samples.emplace_back(std::chrono::steady_clock::now(), row.count(proxy));
      std::this_thread::sleep_for(20ms);
    }
    tool.join();
    ASSERT_EQ(result.status, 0) << result.err;
    // Each whole second after the first one that moved bytes.
    auto first = std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.second > 0; });
    ASSERT_NE(first, samples.end());
    const auto start = first->first + 1s;
    auto at = [&](std::chrono::steady_clock::time_point when) {
      std::int64_t count = 0;
      for (const auto& [time, bytes] : samples)
        if (time <= when) count = bytes;
      return count;
    };
    int seconds = 0;
    for (auto from = start; from + 1s <= samples.back().first; from += 1s, ++seconds) {
      const std::int64_t moved = at(from + 1s) - at(from);
      EXPECT_LE(moved, kRate * 115 / 100) << "second " << seconds + 1;
      EXPECT_GE(moved, kRate * 70 / 100) << "second " << seconds + 1;
    }
    EXPECT_GE(seconds, 1) << "three MiB at one MiB a second take more than two seconds";
  }
}

}  // namespace
}  // namespace bucketdesk::testing
