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
  }
  ~Multi() { curl_multi_cleanup(handle); }

  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto& loop = static_cast<Multi*>(self)->loop;
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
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
    for (Request* r : loop.requests) r->closing(fd);
    return ::close(fd);
  }
};

RequestLoop::RequestLoop() : multi(std::make_unique<Multi>(*this)) {}

RequestLoop::~RequestLoop() { abandonAll(); }

void RequestLoop::add(Request& r) {
  CURL* handle = easy(r);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Multi::openSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, multi.get());
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Multi::closeSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, multi.get());
  if (stopping) {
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
  r.resetOnClose = true;
  detach(r);
}

void RequestLoop::finish(Request& r, int result, std::exception_ptr failure) {
  if (failure || stopping) r.resetOnClose = true;
  if (detach(r)) r.finished(result, failure, stopping && !failure);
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
  timers.emplace(Clock::now() + delay, std::move(action));
}

void RequestLoop::wake() { curl_multi_wakeup(multi->handle); }

void RequestLoop::runDueTimers(bool all) {
  while (!timers.empty() && (all || stopping || timers.begin()->first <= Clock::now())) {
    auto action = std::move(timers.begin()->second);
    timers.erase(timers.begin());
    Clock::time_point before = Clock::now();
    action();
    handlerTime(Clock::now() - before);
  }
}

void RequestLoop::stopAll() {
  stopping = true;
  while (!requests.empty()) finish(*requests.front(), CURLE_ABORTED_BY_CALLBACK, nullptr);
  runDueTimers(true);
}

void RequestLoop::abandonAll() {
  timers.clear();
  while (!requests.empty()) {
    Request& r = *requests.front();
    r.resetOnClose = true;
    detach(r);
    r.abandoned();
  }
}

void RequestLoop::run() {
  // A handler that ran the loop again would drive its own request from inside itself.
  if (working) throw HttpError("The request loop was run again from inside one of its handlers");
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
  Clock::time_point polled = Clock::now() - kPollSpacing;
  while (!requests.empty() || !timers.empty()) {
    resumeAllowed();
    int active = 0;
    CURLMcode state = curl_multi_perform(multi->handle, &active);
    if (state != CURLM_OK) throw HttpError(std::string("The HTTP session failed: ") + curl_multi_strerror(state));

    // Looks first, so that what the ended requests acknowledged is counted before they finish.
    for (Request* r : std::vector<Request*>(requests)) {
      if (std::find(requests.begin(), requests.end(), r) == requests.end()) continue;
      try {
        r->look();
      } catch (...) {
        finish(*r, CURLE_ABORTED_BY_CALLBACK, std::current_exception());
      }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi->handle, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto at = std::find_if(requests.begin(), requests.end(),
                             [&](Request* r) { return easy(*r) == message->easy_handle; });
      if (at != requests.end()) finish(**at, message->data.result, nullptr);
    }
    runDueTimers(false);

    if (OnPoll && !stopping && Clock::now() - polled >= kPollSpacing) {
      Clock::time_point before = Clock::now();
      bool go = OnPoll();
      polled = Clock::now();
      handlerTime(polled - before);
      if (!go) stopAll();
    }
    if (requests.empty() && timers.empty()) break;

    auto wait = kWait;
    if (!timers.empty()) {
      auto untilTimer = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
      wait = std::clamp(untilTimer, std::chrono::milliseconds(0), kWait);
    }
    for (auto [r, limit] : waitingForRate)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(limit->untilAvailable()),
                        std::chrono::milliseconds(1), wait);
    if (requests.empty()) {
      if (wait.count() > 0) ::usleep(static_cast<useconds_t>(wait.count() * 1000));
      continue;
    }
    state = curl_multi_poll(multi->handle, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (state != CURLM_OK) throw HttpError(std::string("The HTTP session failed: ") + curl_multi_strerror(state));
  }
  leave.clean = true;
}

}  // namespace bucketdesk
