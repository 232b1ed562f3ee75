#include "requestLoop.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "errors.h"

namespace bucketdesk {
namespace {

// The longest wait for the sockets before the loop looks at the requests and calls
// OnPoll again, and the shortest time between two OnPoll calls.
constexpr auto kWait = std::chrono::milliseconds(20);
constexpr auto kPollSpacing = std::chrono::milliseconds(10);

CURL* easy(const RequestLoop::Request& r) { return static_cast<CURL*>(r.easyHandle()); }

}  // namespace

void initialiseCurl() {
  // Threads that arrive during the first call wait here until the initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The multi handle and libcurl's socket callbacks, which keep the loop's socket list.
struct RequestLoop::Multi {
  RequestLoop& loop;
  CURLM* handle;

  explicit Multi(RequestLoop& loop) : loop(loop) {
    initialiseCurl();
    handle = curl_multi_init();
    if (!handle) throw HttpError("Cannot create an HTTP session");
    curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
  }
  ~Multi() { curl_multi_cleanup(handle); }

  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto& loop = static_cast<Multi*>(self)->loop;
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
    // An exception must not pass through libcurl's C code, so a failed push_back becomes a refused
    // socket.
    try {
      loop.openSockets.push_back(fd);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  // Each request takes its last look at a connection as libcurl closes it.
  static int closeSocket(void* self, curl_socket_t fd) {
    auto& loop = static_cast<Multi*>(self)->loop;
    std::erase(loop.openSockets, fd);
    // This comes before ::close, while the number still means this socket; afterwards the system
    // may give it to another one.
    for (Request* r : loop.requests) r->closing(fd);
    return ::close(fd);
  }

  // What libcurl wants to hear of a socket, kept for run()'s polls and told to a driver.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& loop = static_cast<Multi*>(self)->loop;
    LoopDriver* driver = loop.driver.load();
    try {
      if (what == CURL_POLL_REMOVE) {
        loop.wanted.erase(fd);
        std::erase(loop.heldBack, fd);
        if (driver) driver->unwatch(fd);
        return 0;
      }
      loop.wanted[fd] = what;
    } catch (...) {
      return -1;
    }
    const bool held = std::find(loop.heldBack.begin(), loop.heldBack.end(), fd) != loop.heldBack.end();
    if (driver && !held) driver->watch(fd, (what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
    return 0;
  }

  static int onTimer(CURLM*, long milliseconds, void* self) {
    auto& loop = static_cast<Multi*>(self)->loop;
    if (milliseconds < 0) loop.curlTimer.reset();
    else loop.curlTimer = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!loop.working) loop.rearm();
    return 0;
  }

  // Has libcurl work on every request, as run() does at each step.
  void workAll() {
    int active = 0;
    // Deprecated for its cost with many thousands of handles; a loop holds a few dozen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    check(curl_multi_socket_all(handle, &active));
#pragma GCC diagnostic pop
  }
  void workOn(int fd, bool readable, bool writable) {
    int active = 0;
    const int mask = (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0);
    check(curl_multi_socket_action(handle, fd, mask, &active));
  }
  static void check(CURLMcode state) {
    if (state != CURLM_OK) throw HttpError(std::string("The HTTP session failed: ") + curl_multi_strerror(state));
  }
};

// Makes group current while it lives.
class RequestLoop::GroupScope {
 public:
  GroupScope(RequestLoop& loop, Group group) : loop(loop), before(std::exchange(loop.current, group)) {}
  ~GroupScope() { loop.current = before; }
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;

 private:
  RequestLoop& loop;
  Group before;
};

RequestLoop::RequestLoop() : multi(std::make_unique<Multi>(*this)) {}

RequestLoop::~RequestLoop() {
  drive(nullptr);
  abandonAll();
}

void RequestLoop::add(Request& r) {
  CURL* handle = easy(r);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Multi::openSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, multi.get());
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Multi::closeSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, multi.get());
  r.group = current;
  if (stopping || groupStopped(current)) {
    r.finished(CURLE_ABORTED_BY_CALLBACK, nullptr, true);
    return;
  }
  requests.push_back(&r);
  if (curl_multi_add_handle(multi->handle, handle) != CURLM_OK) {
    std::erase(requests, &r);
    throw HttpError("Cannot start the HTTP request");
  }
}

bool RequestLoop::detach(Request& r) {
  auto at = std::find(requests.begin(), requests.end(), &r);
  if (at == requests.end()) return false;
  std::erase_if(waitingForRate, [&r](const auto& waiting) { return waiting.first == &r; });
  // Still listed while it leaves, so that it sees its connection close.
  curl_multi_remove_handle(multi->handle, easy(r));
  requests.erase(std::find(requests.begin(), requests.end(), &r));
  return true;
}

void RequestLoop::remove(Request& r) {
  // Set before detach, since the connection may close during the removal.
  r.resetOnClose = true;
  detach(r);
}

void RequestLoop::finish(Request& r, int result, std::exception_ptr failure) {
  const bool cancelled = (stopping || groupStopped(r.group)) && !failure;
  if (failure || cancelled) r.resetOnClose = true;
  if (!detach(r)) return;
  GroupScope scope(*this, r.group);
  r.finished(result, failure, cancelled);
}

bool RequestLoop::groupStopped(Group group) const {
  return group != 0 && std::find(stoppedGroups.begin(), stoppedGroups.end(), group) != stoppedGroups.end();
}

bool RequestLoop::stopped() const { return stopping || groupStopped(current); }

void RequestLoop::withGroup(Group group, const std::function<void()>& work) {
  GroupScope scope(*this, group);
  work();
}

void RequestLoop::stopGroup(Group group) {
  if (group == 0 || groupStopped(group)) return;
  stoppedGroups.push_back(group);
  // Inside a step its requests end at the step's end, after the answers that came in;
  // from outside, libcurl reads what came in first.
  if (!working) driven([this] { multi->workAll(); });
}

void RequestLoop::endStoppedGroups() {
  if (stoppedGroups.empty()) return;
  for (Group group : std::vector<Group>(stoppedGroups)) {
    auto of = [group](const Request* r) { return r->group == group; };
    for (auto at = std::find_if(requests.begin(), requests.end(), of); at != requests.end();
         at = std::find_if(requests.begin(), requests.end(), of))
      finish(**at, CURLE_ABORTED_BY_CALLBACK, nullptr);
  }
  runDueTimers(false);
  // A group with nothing left can start nothing more.
  std::erase_if(stoppedGroups, [this](Group group) {
    return std::none_of(requests.begin(), requests.end(), [group](const Request* r) { return r->group == group; }) &&
           std::none_of(timers.begin(), timers.end(), [group](const auto& timer) { return timer.second.group == group; });
  });
}

void RequestLoop::handlerTime(Clock::duration spent) {
  for (Request* r : requests) r->paused(spent);
}

void RequestLoop::resumeWhenAllowed(Request& r, RateLimit& limit) { waitingForRate.emplace_back(&r, &limit); }

void RequestLoop::resumeAllowed() {
  // A request resumed may pause again at once, adding itself anew.
  for (auto [r, limit] : std::exchange(waitingForRate, {})) {
    if (limit->untilAvailable() == Clock::duration::zero()) curl_easy_pause(easy(*r), CURLPAUSE_CONT);
    else waitingForRate.emplace_back(r, limit);
  }
}

void RequestLoop::after(Clock::duration delay, std::function<void()> action) {
  timers.emplace(Clock::now() + delay, Timer{std::move(action), current});
  if (!working) rearm();
}

void RequestLoop::keepConnections(int count) {
  curl_multi_setopt(multi->handle, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(count, 1)));
}

void RequestLoop::wake() {
  // Held so that a driver taken back (and destroyed) is not woken after drive() returned.
  std::lock_guard<std::mutex> lock(wakeLock);
  if (LoopDriver* d = driver.load()) d->wake();
  else curl_multi_wakeup(multi->handle);
}

RequestLoop::Reporter RequestLoop::awaitWorker() {
  ++awaited;
  return [this, group = current](std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(reportLock);
      reported.push_back(Timer{std::move(action), group});
    }
    wake();
  };
}

void RequestLoop::runReports() {
  for (;;) {
    Timer report;
    {
      std::lock_guard<std::mutex> lock(reportLock);
      if (reported.empty()) return;
      report = std::move(reported.front());
      reported.erase(reported.begin());
    }
    --awaited;
    GroupScope scope(*this, report.group);
    Clock::time_point before = Clock::now();
    report.action();
    handlerTime(Clock::now() - before);
  }
}

void RequestLoop::runDueTimers(bool all) {
  while (!timers.empty()) {
    auto due = timers.begin();
    if (!all && !stopping && due->first > Clock::now()) {
      if (stoppedGroups.empty()) break;
      due = std::find_if(timers.begin(), timers.end(), [this](const auto& timer) { return groupStopped(timer.second.group); });
      if (due == timers.end()) break;
    }
    Timer timer = std::move(due->second);
    timers.erase(due);
    GroupScope scope(*this, timer.group);
    Clock::time_point before = Clock::now();
    timer.action();
    handlerTime(Clock::now() - before);
  }
}

void RequestLoop::stopAll() {
  // Set first, so that requests which finished handlers try to add are refused and the list below
  // can only shrink.
  stopping = true;
  while (!requests.empty()) finish(*requests.front(), CURLE_ABORTED_BY_CALLBACK, nullptr);
  // Waiting actions run now instead of being dropped, so a pending retry meets the refusal in add
  // and can report its end.
  runDueTimers(true);
}

void RequestLoop::abandonAll() {
  // Unlike stopAll, this drops the timers without running them.
  timers.clear();
  while (!requests.empty()) {
    Request& r = *requests.front();
    r.resetOnClose = true;
    detach(r);
    r.abandoned();
  }
}

void RequestLoop::finishEnded() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi->handle, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto at = std::find_if(requests.begin(), requests.end(),
                           [&](Request* r) { return easy(*r) == message->easy_handle; });
    if (at != requests.end()) finish(**at, message->data.result, nullptr);
  }
}

void RequestLoop::step() {
  // Looks first, so that what the ended requests acknowledged is counted before they finish.
  for (Request* r : std::vector<Request*>(requests)) {
    if (std::find(requests.begin(), requests.end(), r) == requests.end()) continue;
    GroupScope scope(*this, r->group);
    try {
      r->look();
    } catch (...) {
      finish(*r, CURLE_ABORTED_BY_CALLBACK, std::current_exception());
    }
  }
  finishEnded();
  endStoppedGroups();
  runDueTimers(false);
  runReports();

  if (OnPoll && !stopping && Clock::now() - polled >= kPollSpacing) {
    GroupScope scope(*this, 0);
    Clock::time_point before = Clock::now();
    bool go = OnPoll();
    polled = Clock::now();
    handlerTime(polled - before);
    if (!go) stopAll();
  }
  // What a timer or OnPoll stopped ends now, not at the next step.
  endStoppedGroups();
}

std::chrono::milliseconds RequestLoop::untilNextLook() const {
  std::chrono::milliseconds wait = kWait;
  if (!timers.empty()) {
    auto untilTimer = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
    wait = std::clamp(untilTimer, std::chrono::milliseconds(0), kWait);
  }
  for (auto [r, limit] : waitingForRate)
    wait = std::min(wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(limit->untilAvailable()),
                                   std::chrono::milliseconds(1)));
  return wait;
}

void RequestLoop::run() {
  // A handler that ran the loop again would drive its own request from inside itself.
  if (working) throw HttpError("The request loop was run again from inside one of its handlers");
  if (driver.load()) throw HttpError("The request loop is driven by an event loop; it cannot also be run");
  working = true;
  struct Leave {
    RequestLoop& loop;
    bool clean = false;
    ~Leave() {
      if (!clean) loop.abandonAll();
      loop.stopping = false;
      loop.working = false;
    }
  } leave{*this};
  polled = Clock::now() - kPollSpacing;
  while (!requests.empty() || !timers.empty() || awaited > 0) {
    resumeAllowed();
    int active = 0;
    Multi::check(curl_multi_perform(multi->handle, &active));
    step();
    if (requests.empty() && timers.empty() && awaited == 0) break;

    const std::chrono::milliseconds wait = untilNextLook();
    // A worker's report wakes curl_multi_poll, which waits without requests too.
    if (requests.empty() && awaited == 0) {
      if (wait.count() > 0) ::usleep(static_cast<useconds_t>(wait.count() * 1000));
      continue;
    }
    Multi::check(curl_multi_poll(multi->handle, nullptr, 0, static_cast<int>(wait.count()), nullptr));
  }
  leave.clean = true;
}

// ---------------------------------------------------------------------------------------
// Driven from outside

void RequestLoop::drive(LoopDriver* next) {
  // Taking the driver back is fine anywhere (a driver destroyed by a handler); a new one
  // starts between the loop's calls only.
  if (next && working) throw HttpError("The request loop cannot be given a driver from inside one of its handlers");
  LoopDriver* before = nullptr;
  {
    std::lock_guard<std::mutex> lock(wakeLock);
    before = driver.exchange(next);
  }
  if (before == next) return;
  if (before) {
    for (const auto& [fd, what] : wanted) before->unwatch(fd);
    before->disarm();
  }
  heldBack.clear();
  if (!next) return;
  polled = Clock::now() - kPollSpacing;
  for (const auto& [fd, what] : wanted) next->watch(fd, (what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
  rearm();
}

void RequestLoop::socketReady(int fd, bool readable, bool writable) {
  if (working) {
    // A handler runs an event loop of its own: the socket is looked at once it returned.
    if (LoopDriver* d = driver.load(); d && std::find(heldBack.begin(), heldBack.end(), fd) == heldBack.end()) {
      heldBack.push_back(fd);
      d->watch(fd, false, false);
    }
    again = true;
    return;
  }
  driven([&] { multi->workOn(fd, readable, writable); });
}

void RequestLoop::timerFired() {
  driven([this] { multi->workAll(); });
}

void RequestLoop::woken() {
  driven([this] { multi->workAll(); });
}

void RequestLoop::driven(const std::function<void()>& work) {
  if (working) {
    again = true;
    return;
  }
  working = true;
  std::exception_ptr failure;
  try {
    // libcurl serves its expired timer in any call; it names its next one as it goes.
    if (curlTimer && *curlTimer <= Clock::now()) curlTimer.reset();
    resumeAllowed();
    work();
    step();
    while (again) {
      again = false;
      resumeAllowed();
      multi->workAll();
      step();
    }
  } catch (...) {
    failure = std::current_exception();
    abandonAll();
  }
  again = false;
  // A stop lasts until it has ended every request and timer.
  if (failure || (requests.empty() && timers.empty())) stopping = false;
  working = false;
  if (LoopDriver* d = driver.load()) {
    for (int fd : std::exchange(heldBack, {}))
      if (auto at = wanted.find(fd); at != wanted.end())
        d->watch(fd, (at->second & CURL_POLL_IN) != 0, (at->second & CURL_POLL_OUT) != 0);
  }
  rearm();
  if (!failure) return;
  if (!OnFailure) std::rethrow_exception(failure);
  OnFailure(failure);
}

void RequestLoop::rearm() {
  LoopDriver* d = driver.load();
  if (!d) return;
  std::optional<Clock::duration> delay;
  if (!requests.empty() || !timers.empty()) delay = untilNextLook();
  if (curlTimer) {
    // A millisecond late rather than early, so that libcurl finds its timer expired.
    auto untilCurl = std::max<Clock::duration>(*curlTimer - Clock::now(), Clock::duration::zero()) +
                     std::chrono::milliseconds(1);
    delay = delay ? std::min(*delay, untilCurl) : untilCurl;
  }
  if (delay) d->arm(*delay);
  else d->disarm();
}

}  // namespace bucketdesk
