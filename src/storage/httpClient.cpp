#include "httpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "errors.h"
#include "fileHandle.h"
#include "requestLoop.h"
#include "text.h"
#include "trace.h"

namespace bucketdesk {
namespace {

// Work events report progress after blocks of at most this many bytes.
constexpr std::size_t kWorkEventStep = 32768;
// What libcurl asks for per send; several blocks are read into it at once.
constexpr long kUploadBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 10;

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Answer heads and redirects

bool AnswerHead::readHeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    int code = 0;
    if (space != std::string_view::npos) std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
    interim = code >= 100 && code < 200;
    if (interim) return false;
    statusLine = std::string(line);
    status = code;
    headersComplete = false;
    contentLength = -1;
    lengthConflict = false;
    contentRange.clear();
    chunked = false;
    contentType.clear();
    location.clear();
    etag.clear();
    return true;
  }
  if (interim) {
    if (line.empty()) interim = false;
  } else if (line.empty()) {
    if (status >= 200) headersComplete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equalsIgnoreCase(name, "Content-Length")) {
      // Several lines, or one line listing values, must all state the same number.
      while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::int64_t n = -1;
        auto parsed = std::from_chars(item.data(), item.data() + item.size(), n);
        if (parsed.ec != std::errc() || parsed.ptr != item.data() + item.size() || n < 0 ||
            (contentLength >= 0 && n != contentLength))
          lengthConflict = true;
        else
          contentLength = n;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      }
    } else if (equalsIgnoreCase(name, "ETag")) {
      etag = std::string(value);
    } else if (equalsIgnoreCase(name, "Content-Type")) {
      contentType = std::string(value);
    } else if (equalsIgnoreCase(name, "Content-Range")) {
      contentRange = std::string(value);
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      chunked = asciiLower(value).find("chunked") != std::string::npos;
    } else if (equalsIgnoreCase(name, "Location") && location.empty()) {
      location = std::string(value);
    }
  }
  return false;
}

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string redirectRefusal(const std::string& url, const std::string& location) {
  // The flags with which libcurl itself reads a Location when it follows one.
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  UrlHandle from(curl_url(), &curl_url_cleanup);
  UrlHandle to(curl_url(), &curl_url_cleanup);
  if (!from || !to) throw HttpError("Out of memory checking a redirect");
  // to starts as url, so that a relative location resolves against it.
  const bool parsed = curl_url_set(from.get(), CURLUPART_URL, url.c_str(), flags) == CURLUE_OK &&
                      curl_url_set(to.get(), CURLUPART_URL, url.c_str(), flags) == CURLUE_OK &&
                      curl_url_set(to.get(), CURLUPART_URL, location.c_str(), flags) == CURLUE_OK;
  const std::string refused = "the service redirected the upload to ";
  if (!parsed) return refused + location + ", which is not followed (not a valid URL)";
  const bool sameHost = equalsIgnoreCase(urlPart(from.get(), CURLUPART_HOST), urlPart(to.get(), CURLUPART_HOST)) &&
                        urlPart(from.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
                            urlPart(to.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const bool sameScheme = equalsIgnoreCase(urlPart(from.get(), CURLUPART_SCHEME), urlPart(to.get(), CURLUPART_SCHEME));
  if (sameHost && sameScheme) return "";
  return refused + urlPart(to.get(), CURLUPART_URL) + ", which is not followed (" +
         (sameScheme ? "another host" : "another scheme") + ")";
}

// ---------------------------------------------------------------------------------------
// HttpClient

// The easy handle, the request running on it and the client's own loop.
struct HttpClient::CurlHandle {
  CURL* handle;
  std::unique_ptr<Transfer> running;
  std::unique_ptr<RequestLoop> loop;
  // The request whose sink's handler runs now, for endAnswer().
  Transfer* feeding = nullptr;
  CurlHandle() {
    initialiseCurl();
    handle = curl_easy_init();
    if (!handle) throw HttpError("Cannot create an HTTP session");
  }
  ~CurlHandle();
};

namespace {

// Bytes written to fd that the peer has not acknowledged yet; -1 where the system cannot tell.
std::int64_t unacknowledgedBytes(curl_socket_t fd) {
  int queued = 0;
  if (fd == CURL_SOCKET_BAD || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace

// The state of one request, shared with libcurl's callbacks and the loop.
struct HttpClient::Transfer : AnswerHead, RequestLoop::Request {
  using Clock = std::chrono::steady_clock;

  // The request's header lines and libcurl's text of its failure, alive while it runs.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList{nullptr, &curl_slist_free_all};
  char errorText[CURL_ERROR_SIZE] = {};

  // One direction's work events: begin once, progress at every kWorkEventStep boundary and
  // after the last byte, end once. Block edges do not depend on how the network splits
  // the bytes.
  struct Direction {
    WorkMode mode;
    bool active = false;
    std::int64_t total = 0;
    std::int64_t count = 0;
    std::int64_t reported = 0;

    std::size_t room() const { return kWorkEventStep - static_cast<std::size_t>(count % kWorkEventStep); }
  };

  HttpClient& client;
  RequestLoop& loop;
  CURL* handle;
  RequestBody* form;  // the request body; none for a GET
  std::int64_t total;
  std::string url;         // as the caller gave it; redirects stay on its origin
  std::string requestUrl;  // of the last request sent, for redirect messages
  Direction write{WorkMode::Write};
  Direction read{WorkMode::Read};
  std::int64_t copied = 0;  // request body bytes handed to libcurl
  bool writeDone = false;   // every body byte has been handed over
  // The peer's count of the request body when libcurl closed the connection; -1 before.
  std::int64_t receivedAtClose = -1;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection the request runs on
  bool cancelled = false;
  // The request body waits for its next bytes (RequestBody::kNotReady).
  bool sendPaused = false;
  bool waitingForRate = false;  // paused by the loop's rate limit, which is no stall

  std::string body;
  const BodySink* sink = nullptr;  // takes a 2xx answer's body instead of body
  bool sinkOpened = false;

  bool connecting = true;
  bool stalled = false;
  curl_off_t lastUploaded = 0;
  curl_off_t lastDownloaded = 0;
  Clock::time_point lastActivity = Clock::now();
  std::exception_ptr failure;
  // Takes the request's outcome, once.
  std::function<void(Transfer& t, std::exception_ptr failure)> done;

  Transfer(HttpClient& client, RequestLoop& loop, CURL* handle, RequestBody* form, const std::string& url)
      : client(client), loop(loop), handle(handle), form(form), total(form ? form->size() : 0), url(url),
        requestUrl(url) {}

  // Runs one of the program's handlers; its time does not count towards any request's stall.
  template <typename Handler>
  void call(Handler&& handler) {
    Clock::time_point before = Clock::now();
    handler();
    loop.handlerTime(Clock::now() - before);
  }

  AnswerHead head() const { return *this; }
  bool succeeded() const { return status >= 200 && status <= 299; }
  void openSink() {
    sinkOpened = true;
    if (sink->head) feed([&] { sink->head(head()); });
  }
  // Runs a handler of the sink, which may end the answer.
  template <typename Handler>
  void feed(Handler&& handler) {
    struct Feeding {
      Transfer*& at;
      explicit Feeding(Transfer*& at, Transfer* t) : at(at) { at = t; }
      ~Feeding() { at = nullptr; }
    } feeding(client.curl->feeding, this);
    call(std::forward<Handler>(handler));
  }

  // Any movement, and the return from a handler, restarts the stall clock.
  void touch() { lastActivity = Clock::now(); }

  void begin(Direction& d, std::int64_t expected) {
    d.active = true;
    d.total = expected;
    d.count = 0;
    d.reported = 0;
    if (client.OnWorkBegin) call([&] { client.OnWorkBegin(&client, d.mode, expected); });
    touch();
  }
  // Counts n bytes, which stay within the current block.
  void advance(Direction& d, std::size_t n) {
    d.count += static_cast<std::int64_t>(n);
    if (d.count % static_cast<std::int64_t>(kWorkEventStep) == 0 || d.count == d.total) report(d);
  }
  // Moves the count up to count, reporting each block boundary on the way.
  void advanceTo(Direction& d, std::int64_t count) {
    while (d.count < count) advance(d, static_cast<std::size_t>(std::min<std::int64_t>(count - d.count, d.room())));
  }
  void report(Direction& d) {
    d.reported = d.count;
    if (client.OnWork) call([&] { client.OnWork(&client, d.mode, d.count); });
    touch();
  }
  void end(Direction& d) {
    if (!d.active) return;
    d.active = false;
    if (d.count > d.reported) report(d);
    if (client.OnWorkEnd) call([&] { client.OnWorkEnd(&client, d.mode); });
    touch();
  }

  // Has the loop resume the handle, which the caller pauses, once limit gives bytes again.
  void waitFor(RateLimit& limit) {
    waitingForRate = true;
    loop.resumeWhenAllowed(*this, limit);
  }

  static size_t readBody(char* buffer, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    try {
      t.waitingForRate = false;
      if (!t.write.active && !t.writeDone) t.begin(t.write, t.total);
      std::size_t capacity = size * count;
      // A body whose next bytes are not there yet waits before it takes from the rate.
      if (t.copied < t.total && !t.form->ready()) {
        t.sendPaused = true;
        return CURL_READFUNC_PAUSE;
      }
      RateLimit* limit = t.loop.rateLimits().send.get();
      if (limit && t.copied < t.total) {
        capacity = limit->take(std::min<std::size_t>(capacity, static_cast<std::size_t>(t.total - t.copied)), false);
        if (capacity == 0) {
          t.waitFor(*limit);
          return CURL_READFUNC_PAUSE;
        }
      }
      std::size_t filled = 0;
      while (filled < capacity && t.copied < t.total) {
        std::size_t n = t.form->read(buffer + filled, capacity - filled);
        if (n == RequestBody::kNotReady && filled == 0) {
          if (limit) limit->giveBack(capacity);
          t.sendPaused = true;
          return CURL_READFUNC_PAUSE;
        }
        if (n == 0 || n == RequestBody::kNotReady) break;
        filled += n;
        t.copied += static_cast<std::int64_t>(n);
      }
      if (limit) limit->giveBack(capacity - filled);
      if (t.copied >= t.total) t.writeDone = true;
      return filled;
    } catch (...) {
      t.failure = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  // Called when a redirect or a retry sends the body again from its start.
  static int seekBody(void* self, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
      t.end(t.write);
      t.form->rewind();
      t.copied = 0;
      t.writeDone = false;
      t.receivedAtClose = -1;
      return CURL_SEEKFUNC_OK;
    } catch (...) {
      t.failure = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    t.touch();
    try {
      const bool wasComplete = t.headersComplete;
      if (t.readHeaderLine(std::string_view(data, length))) {
        // An answer ends the request body, acknowledged or not, and the body of an
        // earlier answer, if one was read.
        t.countSent();
        t.end(t.write);
        t.end(t.read);
      }
      // An answer whose length is ambiguous could be read to either end; it is refused.
      if (!wasComplete && t.headersComplete && t.lengthConflict)
        throw HttpError("the answer states its length ambiguously (Content-Length: two different values); nothing "
                        "of it was used",
                        t.status);
      // A redirect is refused before libcurl follows it, so nothing reaches the other host.
      if (!wasComplete && t.headersComplete && t.client.handleRedirects && t.status >= 300 && t.status <= 399 &&
          !t.location.empty()) {
        std::string refusal = redirectRefusal(t.url, t.location);
        if (!refusal.empty()) throw HttpError(refusal, t.status);
      }
      return length;
    } catch (...) {
      t.failure = std::current_exception();
      return 0;
    }
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    t.waitingForRate = false;
    // Paused, libcurl hands the same bytes again once resumed.
    if (RateLimit* limit = t.loop.rateLimits().receive.get(); limit && length > 0 && limit->take(length, true) == 0) {
      t.waitFor(*limit);
      return CURL_WRITEFUNC_PAUSE;
    }
    try {
      // The sink learns of the answer before its body's events begin.
      if (t.sink && t.succeeded() && !t.sinkOpened) t.openSink();
      // Returning less than length ends the transfer; libcurl then closes the connection.
      if (!t.ended.empty()) return 0;
      if (!t.read.active) t.begin(t.read, std::max<std::int64_t>(t.contentLength, 0));
      if (!t.sink) {
        if (static_cast<std::int64_t>(t.body.size() + length) > t.client.maxAnswerSize)
          throw HttpError("the answer is larger than " + std::to_string(t.client.maxAnswerSize) + " bytes");
        t.body.append(data, length);
      } else if (t.succeeded() && t.sink->data) {
        t.feed([&] { t.sink->data(data, length); });
      }
      t.advanceTo(t.read, t.read.count + static_cast<std::int64_t>(length));
      return t.ended.empty() ? length : 0;
    } catch (...) {
      t.failure = std::current_exception();
      return 0;
    }
  }

  // Called before each request is sent, redirects included.
  static int onPrerequest(void* self, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(self);
    char* url = nullptr;
    if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.requestUrl = url;
    t.socket = t.findSocket();
    t.receivedAtClose = -1;
    t.connecting = false;
    t.headersComplete = false;
    t.status = 0;
    t.touch();
    return CURL_PREREQFUNC_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(self);
    // Bytes leaving curl's buffer count as movement even when no callback ran for them.
    if (uploaded != t.lastUploaded || downloaded != t.lastDownloaded || t.waitingForRate) {
      t.lastUploaded = uploaded;
      t.lastDownloaded = downloaded;
      t.touch();
      return 0;
    }
    if (t.connecting || t.client.stallTimeout.count() <= 0) return 0;
    if (Clock::now() - t.lastActivity > t.client.stallTimeout) {
      t.stalled = true;
      return 1;
    }
    return 0;
  }

  // The socket of the connection libcurl is about to send on, found by its local port.
  curl_socket_t findSocket() const {
    long localPort = 0;
    curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &localPort);
    for (curl_socket_t fd : loop.sockets()) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      int port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
      if (port == localPort) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  // How much of the request body the peer has acknowledged.
  std::int64_t received() {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    std::int64_t written = std::min<std::int64_t>(uploaded, copied);
    if (socket == CURL_SOCKET_BAD && receivedAtClose >= 0) return std::min(receivedAtClose, written);
    std::int64_t queued = unacknowledgedBytes(socket);
    // The request's head went out before the body, so queued bytes are the body's last ones.
    return queued < 0 ? written : std::max<std::int64_t>(0, written - queued);
  }

  // Goes on with a request body that waited for its next bytes once they are there.
  void look() override {
    if (sendPaused && form->ready()) {
      sendPaused = false;
      // The read callback may run inside and pause again.
      const CURLcode resumed = curl_easy_pause(handle, CURLPAUSE_CONT);
      if (failure) std::rethrow_exception(failure);
      // libcurl refuses while the request has no connection (a cut one being replaced):
      // the next look resumes it on the new one, or its end reports the cut.
      if (resumed == CURLE_BAD_FUNCTION_ARGUMENT) sendPaused = true;
      else if (resumed != CURLE_OK)
        throw HttpError(std::string("Cannot resume the HTTP request: ") + curl_easy_strerror(resumed));
    }
    countSent();
  }

  // Reports what the peer has acknowledged of the request body, and its end once all is.
  void countSent() {
    if (!write.active) return;
    std::int64_t now = received();
    if (now > write.count) touch();
    advanceTo(write, now);
    if (writeDone && write.count >= total) end(write);
  }

  void* easyHandle() const override { return handle; }
  void paused(Clock::duration spent) override { lastActivity += spent; }

  // The last look at the request's connection is taken as libcurl closes it.
  void closing(int fd) override {
    if (fd != socket) return;
    receivedAtClose = received();
    socket = CURL_SOCKET_BAD;
    // A stopped request is reset, so that the bytes still queued are not delivered
    // after all and the service gets no complete upload.
    if (resetOnClose || cancelled || failure) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }

  void finished(int result, std::exception_ptr raised, bool stopped) override {
    if (raised && !failure) failure = raised;
    if (stopped) cancelled = true;
    // Each direction that began ends, whatever happened.
    try {
      countSent();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    try {
      end(write);
      end(read);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    std::exception_ptr outcome = failure;
    if (!outcome && cancelled) outcome = std::make_exception_ptr(TransferCancelled());
    // An answer its sink ended is no failure, whatever libcurl made of the stop.
    if (!outcome && ended.empty()) {
      try {
        client.raiseFailure(*this, cancelled ? CURLE_ABORTED_BY_CALLBACK : result, url);
      } catch (...) {
        outcome = std::current_exception();
      }
    }
    // Kept alive until the handler returns; the handler may start the client's next request.
    std::unique_ptr<Transfer> self = std::move(client.curl->running);
    auto handler = std::move(done);
    handler(*this, outcome);
  }

  void abandoned() override { client.curl->running.reset(); }
};

HttpClient::CurlHandle::~CurlHandle() {
  if (running) running->loop.remove(*running);
  running.reset();
  loop.reset();
  curl_easy_cleanup(handle);
}

namespace {

// The "error" text of a JSON error answer, with control characters shown as \xHH so that
// it stays one line on a terminal or in the trace; "" when the body carries none.
std::string serviceReason(const std::string& body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return "";
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) return "";
  return printableText(error->get_ref<const std::string&>());
}

// The body in UTF-8, converted from the charset that contentType declares.
std::string decodeBody(std::string body, const std::string& contentType) {
  std::string type = asciiLower(contentType);
  auto at = type.find("charset=");
  if (at == std::string::npos) return body;
  std::string charset = type.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; \t"));
  std::erase(charset, '"');
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return body;

  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return body;  // unknown charset: keep the bytes
  std::unique_ptr<void, decltype(&iconv_close)> owner(converter, &iconv_close);
  std::string out(body.size() * 4 + 16, '\0');
  char* in = body.data();
  std::size_t inLeft = body.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(converter, &in, &inLeft, &to, &outLeft) == static_cast<std::size_t>(-1)) {
      if (errno != EILSEQ && errno != EINVAL) break;
      // An invalid byte becomes U+FFFD rather than ending the text.
      if (outLeft < 3) break;
      std::memcpy(to, "\xEF\xBF\xBD", 3);
      to += 3;
      outLeft -= 3;
      ++in;
      --inLeft;
    }
  }
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

HttpClient::HttpClient() : curl(std::make_unique<CurlHandle>()) {}
HttpClient::~HttpClient() = default;

void HttpClient::addHeader(const std::string& name, const std::string& value) {
  for (auto& header : headers) {
    if (equalsIgnoreCase(header.first, name)) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

RequestLoop& HttpClient::ownLoop() {
  if (!curl->loop) curl->loop = std::make_unique<RequestLoop>();
  return *curl->loop;
}

bool HttpClient::busy() const { return curl->running != nullptr; }

void HttpClient::endAnswer(std::string reason) {
  if (!curl->feeding) throw std::logic_error("HttpClient::endAnswer() is called only from a sink's handlers");
  curl->feeding->ended = reason.empty() ? "ended by its reader" : std::move(reason);
}

void HttpClient::abandon() {
  if (!curl->running) return;
  curl->running->loop.remove(*curl->running);
  // Its handler may hold what owns this client: it goes after the pointer is cleared.
  std::unique_ptr<Transfer> gone = std::move(curl->running);
}

void HttpClient::wait(std::chrono::milliseconds duration) {
  RequestLoop& loop = ownLoop();
  loop.OnPoll = OnPoll;
  bool stopped = false;
  loop.after(duration, [&] { stopped = loop.stopped(); });
  loop.run();
  if (stopped) throw TransferCancelled();
}

HttpClient::Transfer& HttpClient::prepare(RequestLoop& loop, RequestBody* body, const std::string& url) {
  if (curl->running) throw HttpError("The HTTP client is still busy with another request");
  CURL* handle = curl->handle;
  curl_easy_reset(handle);
  if (body) body->rewind();
  curl->running = std::make_unique<Transfer>(*this, loop, handle, body, url);
  return *curl->running;
}

void HttpClient::startPost(RequestLoop& loop, const std::string& url, RequestBody& body, PostDone done) {
  Transfer& t = prepare(loop, &body, url);
  try {
    CURL* handle = t.handle;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.total));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Transfer::readBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &t);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &Transfer::seekBody);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    configure(t, url, true);
  } catch (...) {
    curl->running.reset();
    throw;
  }
  t.done = [done = std::move(done)](Transfer& t, std::exception_ptr failure) {
    done(failure ? std::string() : decodeBody(std::move(t.body), t.contentType), failure);
  };
  loop.add(t);
}

void HttpClient::startGet(RequestLoop& loop, const std::string& url, const BodySink& sink, GetDone done) {
  Transfer& t = prepare(loop, nullptr, url);
  try {
    t.sink = &sink;
    curl_easy_setopt(t.handle, CURLOPT_HTTPGET, 1L);
    configure(t, url, false);
  } catch (...) {
    curl->running.reset();
    throw;
  }
  t.done = [done = std::move(done)](Transfer& t, std::exception_ptr failure) {
    if (!failure && !t.sinkOpened) {
      try {
        t.openSink();  // an empty body
      } catch (...) {
        failure = std::current_exception();
      }
    }
    done(failure ? AnswerHead{} : t.head(), failure);
  };
  loop.add(t);
}

std::string HttpClient::post(const std::string& url, RequestBody& form) {
  RequestLoop& loop = ownLoop();
  loop.OnPoll = OnPoll;
  std::string answer;
  std::exception_ptr failure;
  startPost(loop, url, form, [&](std::string body, std::exception_ptr raised) {
    answer = std::move(body);
    failure = raised;
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

AnswerHead HttpClient::get(const std::string& url, const BodySink& sink) {
  RequestLoop& loop = ownLoop();
  loop.OnPoll = OnPoll;
  AnswerHead answer;
  std::exception_ptr failure;
  startGet(loop, url, sink, [&](const AnswerHead& head, std::exception_ptr raised) {
    answer = head;
    failure = raised;
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

void HttpClient::configure(Transfer& t, const std::string& url, bool withBody) {
  CURL* handle = t.handle;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(t.headerList.get(), line.c_str());
    if (!grown) throw HttpError("Out of memory building the request");
    t.headerList.release();
    t.headerList.reset(grown);
  };
  bool customType = false;
  bool customHost = false;
  for (const auto& header : headers) {
    customType = customType || equalsIgnoreCase(header.first, "Content-Type");
    customHost = customHost || equalsIgnoreCase(header.first, "Host");
  }
  // libcurl moves a custom Host to the top; a blank one first keeps its own out, so
  // that ours goes out in the order added.
  if (customHost) append("Host:");
  for (const auto& [name, value] : headers) append(name + ": " + value);
  if (withBody && !customType) append("Content-Type: " + t.form->contentType());
  if (withBody) append("Expect:");  // no 100-continue round trip

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "bucketdesk/1");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, t.headerList.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, handleRedirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void HttpClient::raiseFailure(Transfer& t, int result, const std::string& url) {
  CURL* handle = t.handle;
  const auto code = static_cast<CURLcode>(result);
  const std::string host = hostOf(url);
  // libcurl's URL is the last one it asked for or tried to connect to; after a redirect
  // the failures concern that host.
  char* effectiveUrl = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
  const std::string lastHost = effectiveUrl ? hostOf(effectiveUrl) : host;
  if (t.stalled)
    throw HttpError("No data moved for " + std::to_string(stallTimeout.count()) + " s on the connection to " +
                    lastHost + "; the service stopped answering (stall_timeout)")
        .connectionFault();
  if (code == CURLE_TOO_MANY_REDIRECTS)
    throw HttpError("Gave up after " + std::to_string(kMaxRedirects) + " redirects from " + host +
                        "; the last answer from " + hostOf(t.requestUrl) + " was " + t.statusLine,
                    t.status);
  const bool redirected = t.headersComplete && t.status >= 300 && t.status <= 399;
  if (code == CURLE_UNSUPPORTED_PROTOCOL && redirected)
    throw HttpError("The answer from " + hostOf(t.requestUrl) + " redirects to " +
                        (effectiveUrl ? effectiveUrl : "another scheme") +
                        ", which is not followed (only http and https are): " + t.statusLine,
                    t.status);
  // A redirect that could not be followed failed on its way to the next request.
  if (code != CURLE_OK && handleRedirects && redirected) t.headersComplete = false;
  if (t.headersComplete && (t.status < 200 || t.status > 299)) {
    std::string body = decodeBody(std::move(t.body), t.contentType);
    std::string reason = serviceReason(body);
    if (!reason.empty() && traceFailures) trace::message(reason, t.statusLine);
    throw HttpError(t.statusLine, t.status, std::move(body), std::move(reason));
  }

  // A redirect may turn the post into a bodiless GET; otherwise every byte must have
  // gone out, whatever the service answered before that.
  char* method = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_METHOD, &method);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  bool bodySent = method && std::string_view(method) == "POST";
  if (t.headersComplete && bodySent && uploaded < t.total)
    throw HttpError("The service at " + lastHost + " answered before the upload was complete (" +
                        std::to_string(uploaded) + " of " + std::to_string(t.total) + " bytes sent): " + t.statusLine,
                    t.status);

  if (code != CURLE_OK) {
    std::string reason = t.errorText[0] ? t.errorText : curl_easy_strerror(code);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        throw HttpError("cannot connect to " + lastHost + " within " + std::to_string(connectTimeout.count()) +
                        " s (connect_timeout)")
            .connectionFault();
      case CURLE_COULDNT_CONNECT: {
        // The system's reason, not libcurl's sentence around it.
        long osError = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
        // A refused connection may be a service that restarts: worth another try.
        throw HttpError("cannot connect to " + lastHost + ": " +
                        (osError != 0 ? asciiLower(std::strerror(static_cast<int>(osError))) : "the connection failed"))
            .connectionFault();
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        throw HttpError("cannot connect to " + lastHost + ": the host name is unknown");
      case CURLE_GOT_NOTHING:
        throw HttpError("The connection to " + lastHost + " closed before an answer arrived").connectionFault();
      // What libcurl reports for a header line or header block past its limit.
      case CURLE_OUT_OF_MEMORY:
#if LIBCURL_VERSION_NUM >= 0x080600
      case CURLE_TOO_LARGE:
#endif
        if (!t.headersComplete) throw HttpError("the answer's header is longer than libcurl accepts");
        [[fallthrough]];
      default:
        if (!t.headersComplete) {
          HttpError failed("The connection to " + lastHost + " failed before the answer was complete: " + reason);
          failed.connectionFault();
          long connects = 0, osError = 0;
          curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
          curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
          // A service past its connection limit resets new connections as it accepts them.
          if (connects > 0 && (osError == ECONNRESET || reason.find("reset by peer") != std::string::npos))
            failed.turnedAway();
          throw failed;
        }
        throw HttpError("The answer from " + lastHost + " was cut off: " + reason).connectionFault();
    }
  }
  if (!t.headersComplete)
    throw HttpError("The connection to " + lastHost + " closed before the answer was complete").connectionFault();
}

}  // namespace bucketdesk
