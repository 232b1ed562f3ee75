#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "expectThrow.h"
#include "faultyProxy.h"
#include "requestLoop.h"
#include "retry.h"
#include "sandboxProcess.h"
#include "storageUtils.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FaultyProxy;
using testing::NetworkFaults;
using testing::SandboxProcess;
using testing::TempDir;
using testing::fileContents;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;



// The waits double from the first, stay at most the longest, and are cut by at most a
// quarter for jitter.
TEST(RetryPolicy, WaitsDoubleUpToTheLongestWithJitter) {
  RetryPolicy policy;
  const long long expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (int retry = 1; retry <= 8; ++retry) {
    SCOPED_TRACE("retry " + std::to_string(retry));
    const long long base = expected[retry - 1];
    long long lowest = base, highest = 0;
    for (int sample = 0; sample < 200; ++sample) {
      long long wait = policy.waitBefore(retry).count();
      lowest = std::min(lowest, wait);
      highest = std::max(highest, wait);
    }
    EXPECT_GE(lowest, base * 3 / 4);
    EXPECT_LE(highest, base);
    EXPECT_LT(lowest, highest);  // the jitter varies
  }
  EXPECT_EQ(retryMessage("a/b.txt", 1800ms, "HTTP/1.1 503 Service Unavailable"),
            "retrying a/b.txt in 2 s: HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(retryMessage("k", 300ms, "reason"), "retrying k in 300 ms: reason");
}

// One operation's tries: each failure's wait (within the policy's jitter), the end for
// good, and the waits starting over once bytes moved.
TEST(Retrier, WaitsAndResets) {
  enum class Step { Transient, Refused, Cancelled, Progress, Restart };
  struct Case {
    const char* name;
    RetryPolicy policy;
    // Each step, with the nominal wait it must give: -1 for a failure that is final.
    std::vector<std::pair<Step, long long>> steps;
  };
  const RetryPolicy policy{6, 100ms, 350ms};
  const Case cases[] = {
      {"waits double up to the longest, then the tries are spent",
       policy,
       {{Step::Transient, 100}, {Step::Transient, 200}, {Step::Transient, 350}, {Step::Transient, 350},
        {Step::Transient, 350}, {Step::Transient, -1}}},
      {"progress starts the waits and the tries over",
       {3, 100ms, 1000ms},
       {{Step::Transient, 100}, {Step::Transient, 200}, {Step::Progress, 0}, {Step::Transient, 100},
        {Step::Transient, 200}, {Step::Transient, -1}}},
      {"a refusal ends at once", policy, {{Step::Transient, 100}, {Step::Refused, -1}}},
      {"a cancel ends at once", policy, {{Step::Cancelled, -1}}},
      {"one try in all", {1, 100ms, 1000ms}, {{Step::Transient, -1}}},
      {"a restart goes at once, after failures with their wait",
       policy,
       {{Step::Restart, 0}, {Step::Transient, 100}, {Step::Restart, 100}, {Step::Transient, 200}, {Step::Progress, 0},
        {Step::Restart, 0}}},
  };
  const auto unavailable = std::make_exception_ptr(HttpError("HTTP/1.1 503 Service Unavailable", 503));
  const auto refused = std::make_exception_ptr(HttpError("HTTP/1.1 403 Forbidden", 403));
  const auto cancelled = std::make_exception_ptr(TransferCancelled());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> told;
    Retrier retrier(c.policy, [&told](const std::string& name, std::chrono::milliseconds wait, const std::string& reason) {
      told.push_back(name + " " + std::to_string(wait.count()) + " " + reason);
    }, "a/key");
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto [step, nominal] = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      if (step == Step::Progress) {
        retrier.progressed();
        EXPECT_EQ(retrier.failuresInRow(), 0);
        continue;
      }
      const auto failure = step == Step::Refused ? refused : step == Step::Cancelled ? cancelled : unavailable;
      const std::optional<std::chrono::milliseconds> wait =
          step == Step::Restart ? std::optional(retrier.restartAfter(failure)) : retrier.retryAfter(failure);
      if (nominal < 0) {
        EXPECT_FALSE(wait.has_value());
        continue;
      }
      ASSERT_TRUE(wait.has_value());
      EXPECT_GE(wait->count(), nominal * 3 / 4);
      EXPECT_LE(wait->count(), nominal);
      expected.push_back("a/key " + std::to_string(wait->count()) + " HTTP/1.1 503 Service Unavailable");
    }
    EXPECT_EQ(told, expected);
    EXPECT_EQ(retrier.retries(), static_cast<int>(expected.size()));
  }
}

// The synchronous form and the loop's form try until the attempt succeeds or fails for
// good, with the number of each try, and the loop's waits are its timers.
TEST(Retrier, RunsAttemptsSynchronouslyAndOnTheLoop) {
  const RetryPolicy policy{4, 20ms, 40ms};
  struct Case {
    const char* name;
    int failures;       // transient failures before the attempt succeeds
    bool succeeds;      // false: every try fails
  };
  const Case cases[] = {{"succeeds at once", 0, true}, {"succeeds on the third try", 2, true}, {"tries spent", 9, false}};
  const auto unavailable = std::make_exception_ptr(HttpError("HTTP/1.1 503 Service Unavailable", 503));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int tries = std::min(c.failures + 1, policy.tries);
    std::vector<int> numbers, expectedNumbers;
    for (int i = 1; i <= tries; ++i) expectedNumbers.push_back(i);

    std::vector<std::chrono::milliseconds> waits;
    Retrier sync(policy, {}, "k");
    auto attempt = [&](int tried) {
      numbers.push_back(tried);
      if (tried <= c.failures) std::rethrow_exception(unavailable);
    };
    if (c.succeeds)
      EXPECT_NO_THROW(retrySync(sync, attempt, [&](std::chrono::milliseconds wait) { waits.push_back(wait); }));
    else
      EXPECT_THROW(retrySync(sync, attempt, [&](std::chrono::milliseconds wait) { waits.push_back(wait); }), HttpError);
    EXPECT_EQ(numbers, expectedNumbers);
    EXPECT_EQ(waits.size(), static_cast<std::size_t>(tries - 1));

    numbers.clear();
    RequestLoop loop;
    std::exception_ptr outcome = std::make_exception_ptr(std::runtime_error("done was not called"));
    int doneCalls = 0;
    const auto start = Clock::now();
    retryOn(loop, Retrier(policy, {}, "k"),
            [&](int tried, RetrySettle settle) {
              numbers.push_back(tried);
              // Each try settles from a timer of the loop, as a request's answer does.
              loop.after(0ms, [&, tried, settle] { settle(tried <= c.failures ? unavailable : nullptr); });
            },
            [&](std::exception_ptr failure) {
              ++doneCalls;
              outcome = failure;
            });
    loop.run();
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(outcome != nullptr, !c.succeeds);
    EXPECT_EQ(numbers, expectedNumbers);
    // The waits of 15-20, 30-40 and 30-40 ms passed on the loop's timers.
    const auto least = std::vector<int>{0, 15, 45, 75}[static_cast<std::size_t>(tries - 1)];
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(least));
  }
}

class RetryTest : public ::testing::Test {
 protected:
  // A client of the sandbox whose every request goes through proxy, with short waits.
  std::unique_ptr<TStorageClient> clientThrough(const FaultyProxy& proxy, std::string secret = "") {
    Settings settings = sandbox.settings();
    settings.listHost = settings.uploadHost = Endpoint::parse(proxy.address());
    settings.manageHost = settings.listHost;
    settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
    settings.connectTimeout = settings.stallTimeout = 2;
    settings.retryWait = 40;
    if (!secret.empty()) settings.secretKey = secret;
    auto client = std::make_unique<TStorageClient>(settings);
    client->OnRetry = [this](const std::string& name, std::chrono::milliseconds wait, const std::string& reason) {
      EXPECT_LE(wait, 30000ms);
      retries.push_back(name + ": " + reason);
    };
    return client;
  }

  SandboxProcess sandbox;
  TempDir dir;
  std::vector<std::string> retries;
};

// Transient failures are tried again until the upload is made, byte-exact; a refusal
// of the service is not.
TEST_F(RetryTest, NamedUploadsRetryTransientFailuresOnly) {
  const std::string bytes = testing::patternedBytes(600000);
  const std::string file = dir.write("big.bin", bytes);
  struct Case {
    const char* name;
    NetworkFaults faults;
    int warmUps;  // uploads made before the one looked at
    std::string secret;
    int fewestRetries, mostRetries;
    std::string reason;   // how each retry's reason starts
    std::string failure;  // "" when the upload is made
  };
  NetworkFaults every2nd503;
  every2nd503.answer503Every = 2;
  NetworkFaults cutOnce;
  cutOnce.cutAfter = 200000;
  cutOnce.cutTimes = 1;
  NetworkFaults refusedAWhile;
  refusedAWhile.refuseFor = 150ms;  // waits of 30-40, 60-80, 120-160 ms: two to four retries
  NetworkFaults none;
  const Case cases[] = {
      {"503 answered", every2nd503, 1, "", 1, 1, "HTTP/1.1 503 Service Unavailable (the proxy refused for now)", ""},
      {"connection reset mid-body", cutOnce, 0, "", 1, 1, "The connection to ", ""},
      {"connection refused", refusedAWhile, 0, "", 2, 4, "cannot connect to ", ""},
      {"401 is not retried", none, 0, "not-the-secret", 0, 0, "", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    retries.clear();
    FaultyProxy proxy(sandbox.address(), c.faults);
    auto client = clientThrough(proxy, c.secret);
    const std::string key = std::string("retry/") + c.name;
    for (int i = 0; i < c.warmUps; ++i) client->uploadAs(file, key + "-warm-up", true);
    if (c.failure.empty()) {
      EXPECT_NO_THROW(client->uploadAs(file, key, false));
      EXPECT_EQ(sandbox.object(key), bytes);
    } else {
      EXPECT_THROW_MESSAGE(client->uploadAs(file, key, false), HttpError, StartsWith(c.failure));
      EXPECT_LE(proxy.connections(), 1);
    }
    EXPECT_GE(static_cast<int>(retries.size()), c.fewestRetries) << ::testing::PrintToString(retries);
    EXPECT_LE(static_cast<int>(retries.size()), c.mostRetries) << ::testing::PrintToString(retries);
    for (const auto& retry : retries) EXPECT_THAT(retry, StartsWith(key + ": " + c.reason));
  }
}

// A service that never comes back fails after exactly `tries` tries, with the waits between.
TEST_F(RetryTest, TriesAreBoundedAndACancelStopsTheWait) {
  NetworkFaults never;
  never.refuseFor = 60s;
  FaultyProxy proxy(sandbox.address(), never);
  const std::string file = dir.write("a.txt", "a");
  auto client = clientThrough(proxy);
  client->retry.tries = 3;
  client->retry.firstWait = 100ms;
  auto start = Clock::now();
  EXPECT_THROW_MESSAGE(client->uploadAs(file, "a.txt", false), HttpError, StartsWith("cannot connect to"));
  EXPECT_GE(Clock::now() - start, 75ms + 150ms);
  EXPECT_EQ(retries.size(), 2u);

  // A 614 (the key holds other content) is the service's answer, never retried.
  retries.clear();
  TStorageClient direct(sandbox.settings());
  direct.uploadAs(dir.write("b.txt", "first"), "b.txt", false);
  NetworkFaults none;
  FaultyProxy clean(sandbox.address(), none);
  auto other = clientThrough(clean);
  EXPECT_THROW(other->uploadAs(dir.write("b2.txt", "second"), "b.txt", false), KeyExistsError);
  EXPECT_TRUE(retries.empty());

  // Stopping during a wait ends the upload at once, without another try.
  retries.clear();
  client->retry.tries = 5;
  client->retry.firstWait = 10s;
  bool stop = false;
  client->OnRetry = [&](const std::string&, std::chrono::milliseconds, const std::string&) { stop = true; };
  client->setOnPoll([&] { return !stop; });
  start = Clock::now();
  EXPECT_THROW(client->uploadAs(file, "a.txt", false), TransferCancelled);
  EXPECT_LT(Clock::now() - start, 2s);
}

// A download cut several times continues each time from the bytes it has, and a delete
// that meets a 503 is made again.
TEST_F(RetryTest, DownloadsContinueFromTheirBytesAndDeletesRetry) {
  const std::string bytes = testing::patternedBytes(700000);
  TStorageClient direct(sandbox.settings());
  direct.uploadAs(dir.write("obj.bin", bytes), "obj.bin", false);

  NetworkFaults cuts;
  cuts.cutAfter = 200000;
  cuts.cutTimes = 3;
  FaultyProxy proxy(sandbox.address(), cuts);
  auto client = clientThrough(proxy);
  TempDir out;
  EXPECT_EQ(client->download("obj.bin", out.path(), "obj.bin"), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(fileContents(out.path() + "/obj.bin"), bytes);
  EXPECT_FALSE(std::filesystem::exists(out.path() + "/obj.bin.part"));
  EXPECT_EQ(proxy.cuts(), 3);
  EXPECT_EQ(retries.size(), 3u);
  // Each try asked only for the bytes after those it had.
  std::vector<std::string> heads = proxy.requestHeads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_THAT(heads[0], Not(HasSubstr("Range:")));
  std::int64_t from = 0;
  for (std::size_t i = 1; i < heads.size(); ++i) {
    auto at = heads[i].find("Range: bytes=");
    ASSERT_NE(at, std::string::npos) << heads[i];
    std::int64_t asked = std::stoll(heads[i].substr(at + 13));
    EXPECT_GT(asked, from);
    from = asked;
  }

  retries.clear();
  NetworkFaults every2nd503;
  every2nd503.answer503Every = 2;
  FaultyProxy refusing(sandbox.address(), every2nd503);
  auto deleting = clientThrough(refusing);
  deleting->uploadAs(dir.write("gone.txt", "x"), "gone.txt", false);  // the first request passes
  EXPECT_NO_THROW(deleting->deleteFile("demo", "gone.txt"));
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_THROW_MESSAGE(direct.deleteFile("demo", "gone.txt"), HttpError, StartsWith("no such object in the bucket"));
}

}  // namespace
}  // namespace bucketdesk
