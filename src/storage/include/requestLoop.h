#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "errors.h"

#include "rateLimit.h"

namespace bucketdesk {

// Initialises libcurl for the process, once, before its first handle is made (thread-safe).
void initialiseCurl();

// One libcurl multi handle that drives many requests at once on the calling thread.
// Requests are started on it (HttpClient::startPost, startGet) and run while run()
// works; their completion handlers run inside run(), on the same thread, and may start
// further requests. Connections are kept between requests of the same loop.
class RequestLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RequestLoop();
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Called on the calling thread at least every 50 ms while run() works (connecting,
  // sending, waiting for an answer or a timer). Returning false stops the loop: every
  // running request ends with TransferCancelled, pending timers run at once, and any
  // request started while the loop is stopped ends at once the same way.
  std::function<bool()> OnPoll;

  // Works until no request runs and no timer waits. A failure raised by a completion
  // handler or a timer's action leaves run() after every other request was dropped
  // without its handler. Raises HttpError when called from inside run().
  void run();

  // Calls action inside run() once delay has passed (a retry's backoff), or at once
  // when the loop is stopped.
  void after(Clock::duration delay, std::function<void()> action);

  // Ends the loop's wait for its sockets early, from any thread: a worker that made a
  // paused request's bytes ready calls it.
  void wake();

  // True from the moment OnPoll asked to stop until run() returns.
  bool stopped() const { return stopping; }

  // How many requests run now.
  std::size_t running() const { return requests.size(); }

  // Caps the bytes per second of every request on the loop together, what is sent and
  // what is received apart (a limit left empty caps nothing).
  void limitRates(RateLimits limits) { rates = std::move(limits); }
  const RateLimits& rateLimits() const { return rates; }

  // What the loop drives: one easy handle and its state. HttpClient's requests are these.
  class Request {
   public:
    virtual ~Request() = default;
    // The CURL easy handle.
    virtual void* easyHandle() const = 0;
    // Between the steps of the transfer. A failure raised ends the request with it.
    virtual void look() = 0;
    // libcurl is about to close fd, which this request may run on.
    virtual void closing(int fd) = 0;
    // The request ended with libcurl's result; its handle has left the loop. failure
    // is what look() or the loop raised, cancelled says the loop was stopped.
    virtual void finished(int result, std::exception_ptr failure, bool cancelled) = 0;
    // The loop goes away or gave up: the request ends without its handler.
    virtual void abandoned() = 0;
    // Time spent in a handler of the program, which does not count towards a stall.
    virtual void paused(Clock::duration spent) = 0;
    // Set while the handle leaves the loop after a failure or a cancel, so that its
    // connection is reset rather than closed in order.
    bool resetOnClose = false;
  };

  // For the requests: adds r, whose handle is configured, to the loop; the loop sets
  // the handle's socket callbacks. When the loop is stopped, r finishes at once.
  void add(Request& r);
  // For the requests: removes r (as it is destroyed) without finishing it.
  void remove(Request& r);
  // For the requests: the sockets the loop's connections use, to find a request's own.
  const std::vector<int>& sockets() const { return openSockets; }
  // For the requests: time spent in a handler, excluded from every request's stall clock.
  void handlerTime(Clock::duration spent);
  // For the requests: r paused its handle until limit gives bytes; the loop resumes it then.
  void resumeWhenAllowed(Request& r, RateLimit& limit);

 private:
  struct Multi;
  // Takes r out of the multi handle and the list; true when it was there.
  bool detach(Request& r);
  void finish(Request& r, int result, std::exception_ptr failure);
  void stopAll();
  void abandonAll();
  void runDueTimers(bool all);
  // Resumes the requests whose limit gives bytes again.
  void resumeAllowed();
  // Declared first so that the multi handle, which may close sockets as it goes, goes last.
  std::vector<int> openSockets;
  std::vector<Request*> requests;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  RateLimits rates;
  std::vector<std::pair<Request*, RateLimit*>> waitingForRate;
  std::unique_ptr<Multi> multi;
  bool stopping = false;
  bool working = false;  // inside run()
};

// Calls start(loop, done) and runs loop until done(value, failure) came; returns the value
// or raises the failure: the synchronous form of an asynchronous start.
template <typename T, typename Start>
T awaitOutcome(RequestLoop& loop, Start&& start) {
  std::optional<T> result;
  std::exception_ptr failure;
  start(loop, [&](T value, std::exception_ptr raised) {
    result = std::move(value);
    failure = raised;
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw HttpError("The transfer ended without an outcome");
  return std::move(*result);
}

}  // namespace bucketdesk
