// Every request that can be retried is: each command against a proxy that refuses its
// first connections, and against one that answers its first two requests with 503.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cliRun.h"
#include "faultyProxy.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The tool pointed at the sandbox through address, waiting 200 ms before a first retry.
std::vector<std::string> throughProxy(const SandboxProcess& sandbox, const std::string& address) {
  return cleanEnvironment({"BUCKETDESK_CONFIG=" + sandbox.configPath(), "BUCKETDESK_LIST_HOST=" + address,
                           "BUCKETDESK_UPLOAD_HOST=" + address, "BUCKETDESK_MANAGE_HOST=" + address,
                           "BUCKETDESK_DOWNLOAD_URL=http://" + address + "/download/demo", "BUCKETDESK_RETRY_WAIT=200"});
}

// The keys the sandbox lists, straight.
std::vector<std::string> keysOf(const SandboxProcess& sandbox) {
  std::vector<std::string> keys;
  for (const std::string& line : lines(runCli({"list"}, sandboxEnvironment(sandbox)).out))
    keys.push_back(fields(line).front());
  return keys;
}

TEST(Retries, EveryCommandThroughRefusalsAndBusyAnswers) {
  TempDir files;
  const std::string upload = files.write("up.txt", "uploaded");
  std::filesystem::create_directories(files.path() + "/tree");
  files.write("tree/a.txt", "synced");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // What the run printed and left in the sandbox, checked after it.
    std::function<void(const RunResult& run, const SandboxProcess& sandbox)> check;
  };
  const std::vector<std::string> seeded = {"seed/0000000", "seed/0000001", "seed/0000002"};
  const Case cases[] = {
      {"list", {"list"},
       [&](const RunResult& run, const SandboxProcess&) { EXPECT_EQ(lines(run.out).size(), 3u) << run.out; }},
      {"ls", {"ls", "seed"},
       [&](const RunResult& run, const SandboxProcess&) { EXPECT_EQ(lines(run.out).size(), 3u) << run.out; }},
      {"stat", {"stat", "seed/0000001"},
       [&](const RunResult& run, const SandboxProcess&) { EXPECT_THAT(run.out, StartsWith("seed/0000001\t100\t")); }},
      {"mv", {"mv", "seed/0000000", "moved"},
       [&](const RunResult&, const SandboxProcess& sandbox) {
         EXPECT_THAT(keysOf(sandbox), ::testing::ElementsAre("moved", "seed/0000001", "seed/0000002"));
       }},
      {"cp", {"cp", "seed/0000000", "copied"},
       [&](const RunResult&, const SandboxProcess& sandbox) { EXPECT_EQ(keysOf(sandbox).size(), 4u); }},
      {"delete", {"delete", "seed/0000000", "seed/0000001"},
       [&](const RunResult&, const SandboxProcess& sandbox) {
         EXPECT_THAT(keysOf(sandbox), ::testing::ElementsAre("seed/0000002"));
       }},
      {"delete --prefix", {"delete", "--prefix", "seed/", "--force"},
       [&](const RunResult& run, const SandboxProcess& sandbox) {
         EXPECT_THAT(run.err, HasSubstr("deleted 3 of 3 objects\n"));
         EXPECT_THAT(keysOf(sandbox), IsEmpty());
       }},
      {"cp -r", {"cp", "-r", "seed/", "backup/"},
       [&](const RunResult& run, const SandboxProcess& sandbox) {
         EXPECT_THAT(run.err, HasSubstr("copied 3 of 3 objects\n"));
         EXPECT_EQ(keysOf(sandbox).size(), 6u);
       }},
      {"mv -r", {"mv", "-r", "seed/", "moved/"},
       [&](const RunResult& run, const SandboxProcess& sandbox) {
         EXPECT_THAT(run.err, HasSubstr("moved 3 of 3 objects\n"));
         EXPECT_THAT(keysOf(sandbox), ::testing::ElementsAre("moved/0000000", "moved/0000001", "moved/0000002"));
       }},
      {"get -o -", {"get", "seed/0000002", "-o", "-"},
       [&](const RunResult& run, const SandboxProcess&) { EXPECT_EQ(run.out, std::string(100, '\0')); }},
      {"get", {"get", "seed/0000002", "-o", files.path() + "/got"},
       [&](const RunResult&, const SandboxProcess&) {
         EXPECT_EQ(fileContents(files.path() + "/got"), std::string(100, '\0'));
       }},
      {"get a folder", {"get", "seed/", "-o", files.path() + "/folder"},
       [&](const RunResult&, const SandboxProcess&) {
         EXPECT_EQ(fileContents(files.path() + "/folder/0000001"), std::string(100, '\0'));
       }},
      {"sync", {"sync", files.path() + "/tree", ":synced/"},
       [&](const RunResult& run, const SandboxProcess& sandbox) {
         EXPECT_THAT(run.err, HasSubstr("sync: 1 uploaded"));
         const std::vector<std::string> keys = keysOf(sandbox);
         EXPECT_EQ(std::count(keys.begin(), keys.end(), "synced/a.txt"), 1);
       }},
      {"upload", {"upload", upload, "--key", "up.txt"},
       [&](const RunResult& run, const SandboxProcess&) { EXPECT_THAT(run.out, HasSubstr("\"up.txt\"")); }},
  };
  struct Fault {
    const char* name;
    NetworkFaults faults;
  };
  NetworkFaults refusing;
  refusing.refuseFor = std::chrono::milliseconds(700);
  NetworkFaults busy;
  busy.answer503First = 2;
  const Fault faults[] = {{"refused connections", refusing}, {"503 twice", busy}};
  for (const Fault& fault : faults) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fault.name) + ": " + c.name);
      SandboxProcess sandbox;
      sandbox.seed(3, "seed/", 100);
      std::filesystem::remove_all(files.path() + "/got");
      std::filesystem::remove_all(files.path() + "/folder");
      FaultyProxy proxy(sandbox.address(), fault.faults);
      RunResult run = runCli(c.args, throughProxy(sandbox, proxy.address()));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_THAT(run.err, HasSubstr("retrying "));
      EXPECT_THAT(run.err, Not(HasSubstr("bucketdesk-cli:")));
      c.check(run, sandbox);
    }
  }
}

// A move or copy whose answer was lost after the service made it is tried again, meets
// 612 for its source (a move) or 614 for its destination (a copy), and counts as done:
// the destination holds the source's bytes.
TEST(Retries, AMoveOrCopyWhoseAnswerWasLostCountsAsDone) {
  for (const std::string verb : {"mv", "cp"}) {
    SCOPED_TRACE(verb);
    SandboxProcess sandbox;
    sandbox.seed(2, "seed/", 100);
    // The bytes of a run that goes through, so that the next one is cut in its last answer.
    std::int64_t total = 0;
    {
      FaultyProxy clean(sandbox.address(), {});
      RunResult run = runCli({verb, "seed/0000000", "dest/0"}, throughProxy(sandbox, clean.address()));
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_EQ(clean.connections(), 1);
      // The proxy counts a piece once its send() returned, which can be after the tool read it
      // and exited: stopped, its counts are whole.
      clean.stop();
      total = clean.bytesToService() + clean.bytesToClients();
    }
    NetworkFaults cutting;
    cutting.cutAfter = total - 8;
    cutting.cutTimes = 1;
    FaultyProxy proxy(sandbox.address(), cutting);
    RunResult run = runCli({verb, "seed/0000001", "dest/1"}, throughProxy(sandbox, proxy.address()));
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, StartsWith("retrying seed/0000001 in "));
    EXPECT_THAT(run.err, Not(HasSubstr("bucketdesk-cli:")));
    const std::vector<std::string> keys = keysOf(sandbox);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "dest/1"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "seed/0000001"), verb == "mv" ? 0 : 1);
  }
}

// get -o - tries again only before the first byte: bytes that went to the pipe cannot
// be continued, and the failure says so.
TEST(Retries, StandardOutputIsNotRetriedOnceBytesWentOut) {
  SandboxProcess sandbox;
  sandbox.seed(1, "big/", 1 << 20);
  NetworkFaults cutting;
  cutting.cutAfter = 200000;
  cutting.cutTimes = 1;
  FaultyProxy proxy(sandbox.address(), cutting);
  RunResult run = runCli({"get", "big/0000000", "-o", "-"}, throughProxy(sandbox, proxy.address()));
  EXPECT_EQ(run.status, 1);
  EXPECT_GT(run.out.size(), 0u);
  EXPECT_LT(run.out.size(), std::size_t{1} << 20);
  EXPECT_THAT(run.err, StartsWith("bucketdesk-cli: get big/0000000: "));
  EXPECT_THAT(run.err, HasSubstr("; not tried again, since " + std::to_string(run.out.size()) +
                                 " bytes had already been written\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("retrying")));
}

}  // namespace
}  // namespace bucketdesk::testing
