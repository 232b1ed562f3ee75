// bucketdesk-cli url: signed download URLs that a plain HTTP client fetches until they
// expire.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cliRun.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The deadline (seconds since 1970) that url's "e=" names; -1 without one.
long long deadlineOf(const std::string& url) {
  // Skips the three characters of "?e=" and reads the number behind them. std::stoll stops at the
  // first character that is not a digit, so "?e=1700000090&token=x" gives 1700000090. It throws
  // when no number follows the marker.
  const auto at = url.find("?e=");
  return at == std::string::npos ? -1 : std::stoll(url.substr(at + 3));
}

// A GET of url by a client that knows nothing of the service.
httplib::Result fetch(const std::string& url) {
  const auto path = url.find('/', url.find("//") + 2);
  httplib::Client client(url.substr(0, path));
  return client.Get(url.substr(path));
}

TEST(Url, APlainClientFetchesItUntilItExpires) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string bytes = patternedBytes(300000);
  // The slash has to stay a separator, while the blank and the plus have to arrive escaped, as %20
  // and %2B in the prefix checked below.
  const std::string key = "shared/a report+1.bin";
  ASSERT_EQ(runCli({"upload", files.write("a.bin", bytes), "--key", key}, sandboxEnvironment(sandbox)).status, 0);

  // Two seconds leave time for one fetch before the deadline and keep the wait for the refusal
  // short.
  RunResult made = runCli({"url", key, "--expires", "2s"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.err, IsEmpty());
  // Fatal on a mismatch, because front() on an empty vector is undefined.
  ASSERT_THAT(lines(made.out), SizeIs(1));
  const std::string url = lines(made.out).front();
  EXPECT_THAT(url, StartsWith(sandbox.downloadUrl() + "/shared/a%20report%2B1.bin?e="));
  const long long deadline = deadlineOf(url);

  httplib::Result before = fetch(url);
  ASSERT_TRUE(before) << httplib::to_string(before.error());
  EXPECT_EQ(before->status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 bytes of content.
  EXPECT_TRUE(before->body == bytes) << before->body.size() << " bytes";
  ASSERT_LT(std::time(nullptr), deadline) << "fetched after its own deadline; the machine is too slow for this test";

  // Refused once its deadline has passed, and not before.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Starting from 200 lets the loop run, and a loop that gives up after 20 seconds leaves 200
  // here, which fails the check for 401.
  int status = 200;
  long long refusedAt = 0;
  while (status == 200 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    httplib::Result after = fetch(url);
    ASSERT_TRUE(after) << httplib::to_string(after.error());
    status = after->status;
    // Read after the response has come, so the time noted is not earlier than the refusal itself.
    refusedAt = std::time(nullptr);
  }
  EXPECT_EQ(status, 401);
  EXPECT_GE(refusedAt, deadline);
}

// One URL a line, in the order of the keys, each working for --expires (1h without it).
TEST(Url, OneLinePerKeyAndItsLifetime) {
  SandboxProcess sandbox;
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> options;
    long long lifetime;
  } cases[] = {
      {"default", {"a", "b/c"}, {}, 3600},
      {"seconds", {"a"}, {"--expires", "90s"}, 90},
      {"minutes", {"a"}, {"--expires=30m"}, 1800},
      {"hours", {"a"}, {"--expires", "1h"}, 3600},
      {"days", {"a", "b", "c"}, {"--expires", "7d"}, 7 * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"url"};
    // Options go in front of the keys here, as in "url --expires 90s a"; the table of refusals
    // puts them behind.
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    // The tool reads the clock somewhere between these two readings, so the deadline is checked
    // against a range. With 90s, a run from 1000 to 1001 may name 1090 or 1091.
    const long long before = std::time(nullptr);
    RunResult run = runCli(args, sandboxEnvironment(sandbox));
    const long long after = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string>& keys = c.keys;
    const std::vector<std::string> urls = lines(run.out);
    // Fatal on a mismatch, since the loop uses one index for both vectors.
    ASSERT_EQ(urls.size(), keys.size()) << run.out;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      // The keys in this table need no escaping, so they can be compared as they stand.
      EXPECT_THAT(urls[i], StartsWith(sandbox.downloadUrl() + "/" + keys[i] + "?e="));
      EXPECT_THAT(urls[i], HasSubstr("&token=" + sandbox.settings().accessKey + ":"));
      EXPECT_GE(deadlineOf(urls[i]), before + c.lifetime);
      EXPECT_LE(deadlineOf(urls[i]), after + c.lifetime);
    }
  }
}

// A command line that cannot be used ends with status 2 and the hint to --help. The empty key ends
// with status 1 and no hint.
TEST(Url, Refusals) {
  SandboxProcess sandbox;
  const std::string tryHelp = "Try 'bucketdesk-cli --help'.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    int status;
    std::string err;
  } cases[] = {
      {"no key", {"url"}, {}, 2, "bucketdesk-cli: url needs at least one KEY\n" + tryHelp},
      {"an unknown unit", {"url", "a", "--expires", "10y"}, {}, 2,
       "bucketdesk-cli: option --expires needs a duration such as 90s, 30m, 1h or 7d, not '10y'\n" + tryHelp},
      {"no unit", {"url", "a", "--expires", "60"}, {}, 2,
       "bucketdesk-cli: option --expires needs a duration such as 90s, 30m, 1h or 7d, not '60'\n" + tryHelp},
      {"zero", {"url", "a", "--expires", "0s"}, {}, 2,
       "bucketdesk-cli: option --expires needs a duration such as 90s, 30m, 1h or 7d, not '0s'\n" + tryHelp},
      {"beyond any clock", {"url", "a", "--expires", "99999999999999999d"}, {}, 2,
       "bucketdesk-cli: option --expires needs a duration such as 90s, 30m, 1h or 7d, not '99999999999999999d'\n" +
           tryHelp},
      {"--expires elsewhere", {"stat", "a", "--expires", "1h"}, {}, 2,
       "bucketdesk-cli: option --expires applies to url only\n" + tryHelp},
      {"an empty key", {"url", "", "b"}, {}, 1, "bucketdesk-cli: url : An object name cannot be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, sandboxEnvironment(sandbox, c.environment));
    EXPECT_EQ(run.status, c.status);
    // The whole text is compared, so anything said beyond the expected message fails the row as
    // well.
    EXPECT_EQ(run.err, c.err);
  }
  // Without a download address nothing is printed and the setting is named.
  TempDir dir;
  // The bucket and both keys are given and the settings file is empty, which leaves the download
  // address as the setting to complain about.
  RunResult unset = runCli({"url", "a"}, cleanEnvironment({"BUCKETDESK_CONFIG=" + dir.write("empty.ini", ""),
                                                           "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak",
                                                           "BUCKETDESK_SECRET_KEY=sk"}));
  EXPECT_EQ(unset.status, 2);
  EXPECT_THAT(unset.out, IsEmpty());
  EXPECT_THAT(unset.err, HasSubstr("download_url"));
}

}  // namespace
}  // namespace bucketdesk::testing
