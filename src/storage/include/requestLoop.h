#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "errors.h"

#include "rateLimit.h"

namespace bucketdesk {

// Initialises libcurl for the process, once, before its first handle is made (thread-safe).
void initialiseCurl();

// What runs a RequestLoop from outside: someone else's event loop (the window's). The loop
// tells its driver which sockets to watch and when its one timer is due; the driver calls
// the loop back (socketReady, timerFired, woken) on the loop's thread. Every call below
// but wake() comes on that thread, from inside the loop's own calls.
class LoopDriver {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LoopDriver() = default;
  // Watches fd for reading and/or writing (both false: not at all, for now).
  virtual void watch(int fd, bool read, bool write) = 0;
  // fd is no longer the loop's: forget it.
  virtual void unwatch(int fd) = 0;
  // Calls timerFired() once delay has passed, replacing the time set before.
  virtual void arm(Clock::duration delay) = 0;
  // No timerFired() until the next arm().
  virtual void disarm() = 0;
  // From any thread: has the loop's thread call woken() soon.
  virtual void wake() = 0;
};

// One libcurl multi handle that drives many requests at once on the calling thread.
// Requests are started on it (HttpClient::startPost, startGet) and run while run()
// works, or, driven (drive()), whenever the driver calls back; their completion handlers
// run inside run() or those calls, on the same thread, and may start further requests.
// Connections are kept between requests of the same loop.
class RequestLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RequestLoop();
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Called on the calling thread at least every 50 ms while run() works (connecting,
  // sending, waiting for an answer or a timer), or while a driven loop has requests or
  // timers. Returning false stops the loop: every running request ends with
  // TransferCancelled, pending timers run at once, and any request started while the loop
  // is stopped ends at once the same way.
  std::function<bool()> OnPoll;

  // Works until no request runs and no timer waits. A failure raised by a completion
  // handler or a timer's action leaves run() after every other request was dropped
  // without its handler. Raises HttpError when called from inside run() or on a driven loop.
  void run();

  // Hands the loop to driver, which runs it from now on (nullptr: back to run(), also from
  // inside a handler). The driver must outlive the loop's work on it: it is taken back
  // before it goes. Raises HttpError when a driver is given from inside a handler.
  void drive(LoopDriver* driver);
  // A driven loop's failure raised by a completion handler or a timer's action, after
  // every other request was dropped without its handler (what run() would raise). Without
  // it the driver's call raises it.
  std::function<void(std::exception_ptr failure)> OnFailure;
  // For the driver: fd is ready for reading and/or writing (both false: look anyway).
  void socketReady(int fd, bool readable, bool writable);
  // For the driver: the time given to arm() has passed.
  void timerFired();
  // For the driver: wake() was called.
  void woken();

  // Calls action inside run() (or a driven loop's call) once delay has passed (a retry's
  // backoff), or at once when the loop or the action's group is stopped.
  void after(Clock::duration delay, std::function<void()> action);

  // Keeps at most count connections open, idle ones included: past it the oldest idle
  // one is closed.
  void keepConnections(int count);

  // Ends the loop's wait for its sockets early, from any thread: a worker that made a
  // paused request's bytes ready calls it.
  void wake();

  // Work handed to another thread that reports back: from this call on the loop waits for
  // it as for a timer (run() goes on) until the reporter returned is called, once, from
  // any thread; its action then runs on the loop's thread, inside run() or a driven call,
  // with the group current now. A stop does not end the wait: the worker's result counts.
  using Reporter = std::function<void(std::function<void()> action)>;
  Reporter awaitWorker();

  // True from the moment OnPoll asked to stop until run() returns (a driven loop: until
  // the stop has ended every request and timer), and, inside a handler of a stopped
  // group, while that group's requests and timers end.
  bool stopped() const;

  // How many requests run now.
  std::size_t running() const { return requests.size(); }

  // Groups: the requests and timers of one piece of work (a transfer), to be stopped
  // together without stopping the loop. Whatever is started while a group is current
  // belongs to it: handlers and timer actions run with their own request's or timer's
  // group current. 0 is no group.
  using Group = std::uint64_t;
  // A new group, never given before.
  Group newGroup() { return ++lastGroup; }
  // The group of what is started now.
  Group currentGroup() const { return current; }
  // Runs work with group current.
  void withGroup(Group group, const std::function<void()>& work);
  // Stops group: what it runs ends with TransferCancelled and its timers run at once, as
  // in a stop of the loop; what it starts from now on ends at once. An answer that
  // already came in is finished as it stands first, so that what the service
  // acknowledged counts as done.
  void stopGroup(Group group);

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
    // The group it was started in (set by add()).
    Group group = 0;
  };

  // For the requests: adds r, whose handle is configured, to the loop; the loop sets
  // the handle's socket callbacks. When the loop or the current group is stopped, r
  // finishes at once.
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
  class GroupScope;
  struct Timer {
    std::function<void()> action;
    Group group = 0;
  };
  // Takes r out of the multi handle and the list; true when it was there.
  bool detach(Request& r);
  void finish(Request& r, int result, std::exception_ptr failure);
  bool groupStopped(Group group) const;
  // Ends the requests of stopped groups, runs their timers, forgets those with nothing left.
  void endStoppedGroups();
  void stopAll();
  void abandonAll();
  // Runs the timers that are due, every one when all, and those of stopped groups.
  void runDueTimers(bool all);
  // Resumes the requests whose limit gives bytes again.
  void resumeAllowed();
  // What both modes do after libcurl worked: looks, ends what ended, runs due timers, polls.
  void step();
  // Reads libcurl's messages of requests that ended, and finishes them.
  void finishEnded();
  // Runs the actions that workers reported.
  void runReports();
  // How long the loop may wait for its sockets before it must look again.
  std::chrono::milliseconds untilNextLook() const;
  // A driven call: libcurl's work, then step(), then the driver's timer set anew.
  void driven(const std::function<void()>& work);
  // Sets the driver's timer to the next time the loop has to look.
  void rearm();
  std::vector<int> openSockets;
  std::vector<Request*> requests;
  std::multimap<Clock::time_point, Timer> timers;
  RateLimits rates;
  std::vector<std::pair<Request*, RateLimit*>> waitingForRate;
  bool stopping = false;
  bool working = false;  // inside run() or a driven call
  Clock::time_point polled{};  // the last OnPoll call
  Group lastGroup = 0;
  Group current = 0;
  std::vector<Group> stoppedGroups;
  // Driven: the driver, libcurl's own timer (empty when none) and whether a driven call
  // came while another was working (done again once that one returned).
  std::atomic<LoopDriver*> driver{nullptr};
  std::mutex wakeLock;  // between wake() on other threads and a change of driver
  // What workers reported (under reportLock), and how many reports are awaited still.
  std::mutex reportLock;
  std::vector<Timer> reported;
  std::size_t awaited = 0;
  std::optional<Clock::time_point> curlTimer;
  bool again = false;
  // libcurl's wish per socket (CURL_POLL_IN, _OUT, _INOUT), and the sockets whose driver
  // watch is held back while a driven call works (a handler's own event loop would
  // otherwise hear of them again and again).
  std::map<int, int> wanted;
  std::vector<int> heldBack;
  // Last, so that the multi handle, which may close sockets and call back as it goes, goes first.
  std::unique_ptr<Multi> multi;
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
