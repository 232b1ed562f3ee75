#include "service.h"

#include <httplib.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>

#include "routes.h"

namespace bucketdesk::sandbox {
namespace {

constexpr std::size_t kMaxLoggedPath = 256;
// The whole form may exceed the largest file by its other parts and boundaries.
constexpr std::int64_t kFormFraming = 1 << 20;

void answerError(httplib::Response& res, int status, const std::string& message) {
  Reply reply = errorReply(status, message);
  res.status = status;
  res.set_content(reply.body, reply.contentType);
}

// When the request began on this worker thread, for the request log.
thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

std::string loggedPath(const std::string& path) {
  std::string text;
  for (unsigned char c : path.substr(0, kMaxLoggedPath)) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return path.size() > kMaxLoggedPath ? text + "..." : text;
}

// Only the method, the path without its query, the status, the sizes and the time:
// never a header or a query value, which may carry credentials.
void logRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string elapsed = "-";
  if (requestStart) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                        *requestStart).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1fms", static_cast<double>(micros) / 1000.0);
    elapsed = text;
    requestStart.reset();
  }
  std::string declared = req.get_header_value("Content-Length");
  std::string line = (req.method.empty() ? "-" : req.method) + " " +
                     (req.path.empty() ? "-" : loggedPath(req.path)) + " " + std::to_string(res.status) +
                     " in=" + (declared.empty() ? "0" : loggedPath(declared)) +
                     " out=" + std::to_string(res.body.size()) + " " + elapsed + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string statusText(int status) {
  switch (status) {
    case 400: return "the request is malformed";
    case 404: return "no such endpoint";
    case 413: return "the request is too large";
    case 414: return "the request target is too long";
    default: return "HTTP status " + std::to_string(status);
  }
}

// Whether a body follows the headers; without Content-Length or chunking there is none.
bool hasBody(const httplib::Request& req) {
  if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// Reads and drops the body, so that the client gets to read the answer.
void drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (hasBody(req)) reader([](const char*, std::size_t) { return true; });
}

// What the routes need of a request.
RequestHead headOf(const httplib::Request& req) {
  RequestHead head{req.method, req.target, {}};
  for (const auto& [name, value] : req.headers) head.headers.emplace_back(name, value);
  return head;
}

// A body of at most kMaxSmallBody bytes, read in full so that the client gets the answer.
std::string readSmallBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body;
  if (!hasBody(req)) return body;
  bool tooLarge = false;
  bool complete = reader([&](const char* data, std::size_t length) {
    tooLarge = tooLarge || body.size() + length > kMaxSmallBody;
    if (!tooLarge) body.append(data, length);
    return true;
  });
  if (!complete) throw RequestError(400, "the request's body ended early");
  if (tooLarge) throw RequestError(413, "this request's body has at most 64 KiB");
  return body;
}

Reply upload(ObjectStore& store, std::int64_t maxSize, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) {
  RequestHead head = headOf(req);
  // cpp-httplib 0.11 hands a multipart body only to its own reader, which copies and scans
  // it byte by byte; once the request no longer says multipart the raw bytes come to ours.
  // The Request is cpp-httplib's own mutable object, handed to handlers as const.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  for (auto [at, end] = headers.equal_range("Content-Type"); at != end; ++at) at->second = "application/octet-stream";
  std::optional<UploadForm> form;
  try {
    form.emplace(store, maxSize, head);
  } catch (const RequestError&) {
    drain(req, reader);
    throw;
  }
  // A malformed form is still read to its end, so that the client gets to read the answer.
  bool read = !hasBody(req) || reader([&](const char* data, std::size_t length) {
    form->feed(std::string_view(data, length));
    return true;
  });
  if (res.status == 413) throw RequestError(413, "the upload is larger than the limit of " + std::to_string(maxSize) + " bytes");
  if (!read) throw RequestError(400, "the upload was cut off");
  return form->finish();
}

void answer(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.file || reply.file->length == 0) {
    res.set_content(reply.body, reply.contentType);
    return;
  }
  auto file = std::make_shared<FileSlice>(std::move(*reply.file));
  // Streamed in blocks from the file, never the whole object in memory.
  res.set_content_provider(
      static_cast<std::size_t>(file->length), reply.contentType,
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char block[1 << 16];
        std::size_t take = std::min(length, sizeof block);
        ssize_t n = ::pread(file->file.get(), block, take, file->offset + static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(block, static_cast<std::size_t>(n));
      });
}

// The reason a bind fails, which cpp-httplib does not report.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) return gai_strerror(lookup);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  std::string reason = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 ? "it could not be bound"
                                                                         : std::strerror(errno);
  ::close(fd);
  return reason;
}

}  // namespace

struct Service::Server {
  Server(ObjectStore& store, ServiceOptions options) : store(store), options(std::move(options)) {}

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Reply reply;
    try {
      RequestHead head = headOf(req);
      switch (routeOf(head)) {
        case Route::Listing: reply = listing(store, head, readSmallBody(req, *reader)); break;
        case Route::Delete: reply = deleteObject(store, head, readSmallBody(req, *reader)); break;
        case Route::Upload: reply = upload(store, options.maxSize, req, res, *reader); break;
        case Route::Download:
          // The service answers ranges itself (416 included), not cpp-httplib.
          const_cast<httplib::Request&>(req).ranges.clear();
          reply = download(store, head);
          break;
        case Route::NotAllowed:
          if (reader) drain(req, *reader);
          reply = notAllowed();
          break;
      }
    } catch (...) {
      reply = replyFor(std::current_exception());
    }
    answer(res, std::move(reply));
  }

  ObjectStore& store;
  ServiceOptions options;
  httplib::Server http;
};

Service::Service(ObjectStore& store, ServiceOptions options)
    : server(std::make_unique<Server>(store, std::move(options))) {
  auto& http = server->http;
  Server* self = server.get();
  // Every path matches; handle() sorts them out. [\s\S] also matches a decoded newline.
  const std::string any = R"([\s\S]*)";
  auto plain = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res, nullptr); };
  auto withBody = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    self->handle(req, res, &reader);
  };
  http.Get(any, plain).Options(any, plain);
  http.Post(any, withBody).Put(any, withBody).Patch(any, withBody).Delete(any, withBody);

  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        answerError(res, res.status, statusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answerError(res, 500, "internal error");
  });
  http.set_logger(logRequest);

  const ServiceOptions& settings = self->options;
  http.set_read_timeout(settings.readTimeout);
  http.set_write_timeout(std::chrono::seconds(60));
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(static_cast<std::size_t>(
      std::min(settings.maxSize, std::numeric_limits<std::int64_t>::max() - kFormFraming) + kFormFraming));
  // Not SO_REUSEPORT (cpp-httplib's default): a second service on a taken port must fail.
  http.set_socket_options([](socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Service::~Service() = default;

int Service::bind() {
  const auto& options = server->options;
  int port = options.port == 0 ? server->http.bind_to_any_port(options.host)
                               : (server->http.bind_to_port(options.host, options.port) ? options.port : -1);
  if (port < 0) {
    std::string shown = options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
    throw ListenError("cannot listen on " + shown + ":" + std::to_string(options.port) + ": " +
                      bindFailure(options.host, options.port));
  }
  return port;
}

void Service::run() { server->http.listen_after_bind(); }

void Service::stop() { server->http.stop(); }

}  // namespace bucketdesk::sandbox
