#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "httpClient.h"
#include "pollGaps.h"
#include "requestLoop.h"
#include "testServer.h"

namespace bucketdesk {
namespace {

using testing::TestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A server whose "/together" answers only once `expected` requests are waiting there at
// the same time (or after 5 s, with 504), so a client that sends one after another fails;
// gathered, they wait `hold` more.
class GatheringServer {
 public:
  explicit GatheringServer(int expected, std::chrono::milliseconds hold = 0ms) : expected(expected) {
    server.http().Post("/together", [this, hold](const httplib::Request&, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      most = std::max(most, waiting);
      changed.notify_all();
      bool gathered = changed.wait_for(lock, 5s, [this] { return most >= this->expected; });
      if (gathered) changed.wait_for(lock, hold, [this] { return closing; });
      --waiting;
      response.status = gathered ? 200 : 504;
      response.set_content("together", "text/plain");
    });
    server.http().Post("/slow", [](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(1800ms);
      response.set_content("slow", "text/plain");
    });
    server.http().Post("/silent", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, 10s, [this] { return closing; });
      response.set_content("late", "text/plain");
    });
    server.http().Post("/echo", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("echo", "text/plain");
    });
    server.http().Get("/bytes", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
    server.start();
  }
  ~GatheringServer() {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    changed.notify_all();
  }
  std::string url(const std::string& path) const { return server.url(path); }
  int mostAtOnce() {
    std::lock_guard<std::mutex> lock(mutex);
    return most;
  }

 private:
  const int expected;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int most = 0;
  bool closing = false;  // "/silent" answers at once from now on
  TestServer server;
};

// One client per request in flight, as the transfers use them.
struct Clients {
  std::vector<std::unique_ptr<HttpClient>> all;
  std::vector<std::unique_ptr<MultipartForm>> forms;
  explicit Clients(int count) {
    for (int i = 0; i < count; ++i) {
      all.push_back(std::make_unique<HttpClient>());
      all.back()->stallTimeout = 10s;
      forms.push_back(std::make_unique<MultipartForm>());
      forms.back()->addField("n", std::to_string(i));
    }
  }
};

TEST(RequestLoop, RunsManyRequestsAtOnceWithThePollEvery50Milliseconds) {
  constexpr int kAtOnce = 4;
  // Long enough for the gaps a poll every 50 ms makes to be judged.
  GatheringServer server(kAtOnce, 50ms * (PollGaps::kJudged + 4));
  Clients clients(kAtOnce);
  RequestLoop loop;
  PollGaps watch;
  loop.OnPoll = watch.handler();
  std::vector<std::string> answers(kAtOnce);
  std::vector<std::string> failures;
  for (int i = 0; i < kAtOnce; ++i)
    clients.all[i]->startPost(loop, server.url("/together"), *clients.forms[i],
                              [&, i](std::string answer, std::exception_ptr failure) {
                                if (failure) failures.push_back("failed");
                                answers[i] = std::move(answer);
                              });
  EXPECT_EQ(loop.running(), static_cast<std::size_t>(kAtOnce));
  auto start = Clock::now();
  loop.run();
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(answers, std::vector<std::string>(kAtOnce, "together"));
  EXPECT_EQ(server.mostAtOnce(), kAtOnce);
  EXPECT_EQ(loop.running(), 0u);
  EXPECT_POLLED_EVERY(watch, 50ms);
  for (auto& client : clients.all) EXPECT_FALSE(client->busy());
}

// A completion handler may start the client's next request on the same loop, and a
// timer's action runs after its delay while the poll keeps running.
TEST(RequestLoop, HandlersChainRequestsAndTimersWaitWithThePollRunning) {
  GatheringServer server(1);
  HttpClient client;
  RequestLoop loop;
  PollGaps watch;
  loop.OnPoll = watch.handler();
  MultipartForm form;
  form.addField("n", "x");
  std::vector<std::string> seen;
  std::function<void(std::string, std::exception_ptr)> next = [&](std::string answer, std::exception_ptr failure) {
    seen.push_back(failure ? "failed" : answer);
    if (seen.size() < 3) {
      EXPECT_FALSE(client.busy());
      client.startPost(loop, server.url("/echo"), form, next);
    }
  };
  client.startPost(loop, server.url("/echo"), form, next);
  // Only one request per client at a time.
  MultipartForm other;
  EXPECT_THROW(client.startPost(loop, server.url("/echo"), other, [](std::string, std::exception_ptr) {}), HttpError);

  // The timer outlasts the requests long enough for the gaps a poll every 50 ms makes to be judged.
  const auto delay = 50ms * (PollGaps::kJudged + 4);
  Clock::time_point fired{};
  auto start = Clock::now();
  loop.after(delay, [&] { fired = Clock::now(); });
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"echo", "echo", "echo"}));
  EXPECT_GE(fired - start, delay);
  EXPECT_POLLED_EVERY(watch, 50ms);
}

// OnPoll returning false ends every running request with TransferCancelled, runs the
// waiting timers at once, and a request started from them ends cancelled too.
TEST(RequestLoop, StoppingEndsEveryRequestAndTimerAtOnce) {
  GatheringServer server(1);
  Clients clients(3);
  RequestLoop loop;
  std::vector<std::string> outcomes;
  auto record = [&](std::string, std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
      outcomes.push_back("answer");
    } catch (const TransferCancelled&) {
      outcomes.push_back("cancelled");
    } catch (const std::exception& other) {
      outcomes.push_back(other.what());
    }
  };
  clients.all[0]->startPost(loop, server.url("/silent"), *clients.forms[0], record);
  clients.all[1]->startPost(loop, server.url("/silent"), *clients.forms[1], record);
  bool timerRan = false;
  loop.after(60s, [&] {
    timerRan = true;
    EXPECT_TRUE(loop.stopped());
    clients.all[2]->startPost(loop, server.url("/echo"), *clients.forms[2], record);
  });
  auto start = Clock::now();
  loop.OnPoll = [&] { return Clock::now() - start < 200ms; };
  loop.run();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(timerRan);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
  EXPECT_FALSE(loop.stopped());

  // The loop and its clients serve the next run as usual.
  loop.OnPoll = nullptr;
  clients.all[0]->startPost(loop, server.url("/echo"), *clients.forms[0], record);
  loop.run();
  EXPECT_EQ(outcomes.back(), "answer");
}

// A failure raised by a completion handler leaves run(); the other requests are dropped
// without their handlers, and their clients are free again.
TEST(RequestLoop, AHandlersFailureLeavesTheRunAndDropsTheRest) {
  GatheringServer server(1);
  Clients clients(2);
  RequestLoop loop;
  int calledAfter = 0;
  clients.all[0]->startPost(loop, server.url("/echo"), *clients.forms[0],
                            [](std::string, std::exception_ptr) { throw std::runtime_error("handler failed"); });
  clients.all[1]->startPost(loop, server.url("/silent"), *clients.forms[1],
                            [&](std::string, std::exception_ptr) { ++calledAfter; });
  auto start = Clock::now();
  EXPECT_THROW(loop.run(), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(calledAfter, 0);
  EXPECT_EQ(loop.running(), 0u);
  EXPECT_FALSE(clients.all[1]->busy());
  EXPECT_EQ(clients.all[1]->post(server.url("/echo"), *clients.forms[1]), "echo");
}

// Gets and posts share the loop; a client destroyed while its request runs leaves it cleanly.
TEST(RequestLoop, GetsAndPostsShareTheLoopAndAClientMayLeaveEarly) {
  GatheringServer server(1);
  Clients clients(2);
  RequestLoop loop;
  std::string received;
  BodySink sink;
  sink.data = [&](const char* data, std::size_t length) { received.append(data, length); };
  int heads = 0;
  clients.all[0]->startGet(loop, server.url("/bytes"), sink, [&](const AnswerHead& head, std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    EXPECT_EQ(head.status, 200);
    ++heads;
  });
  auto leaving = std::make_unique<HttpClient>();
  MultipartForm form;
  leaving->startPost(loop, server.url("/silent"), form, [](std::string, std::exception_ptr) { ADD_FAILURE(); });
  EXPECT_EQ(loop.running(), 2u);
  leaving.reset();
  EXPECT_EQ(loop.running(), 1u);
  loop.run();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, std::string(100000, 'b'));
}

// Time one request's handler spends (a message box) does not count towards another
// request's stall: "/slow" is silent for 1.8 s, 1.5 s of it inside the handler.
TEST(RequestLoop, TimeInOneRequestsHandlerDoesNotStallAnother) {
  GatheringServer server(1);
  Clients clients(2);
  for (auto& client : clients.all) client->stallTimeout = 1s;
  bool waited = false;
  clients.all[0]->OnWorkBegin = [&](HttpClient*, WorkMode mode, std::int64_t) {
    if (mode == WorkMode::Read && !waited) {
      waited = true;
      std::this_thread::sleep_for(1500ms);
    }
  };
  RequestLoop loop;
  std::vector<std::string> outcomes;
  auto record = [&](std::string answer, std::exception_ptr failure) {
    outcomes.push_back(failure ? "failed" : answer);
  };
  clients.all[0]->startPost(loop, server.url("/echo"), *clients.forms[0], record);
  clients.all[1]->startPost(loop, server.url("/slow"), *clients.forms[1], record);
  loop.run();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"echo", "slow"}));
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace bucketdesk
