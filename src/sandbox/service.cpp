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
#include <limits>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "credentials.h"
#include "crypto.h"
#include "listingQuery.h"
#include "multipart.h"
#include "requestError.h"

namespace bucketdesk::sandbox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxField = 64 << 10;  // token, key and any other small form field
constexpr std::size_t kMaxListingBody = 64 << 10;
constexpr std::size_t kMaxKey = 1024;
constexpr std::int64_t kFormFraming = 1 << 20;  // room for the form's other parts and boundaries
constexpr std::size_t kMaxLoggedPath = 256;
constexpr const char* kJsonType = "application/json";

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void answerError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(dumpJson(Json{{"error", message}}), kJsonType);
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

std::string mediaType(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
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

// A whole form may exceed the largest file by its other parts and boundaries.
std::int64_t payloadLimit(std::int64_t maxSize) {
  return maxSize > std::numeric_limits<std::int64_t>::max() - kFormFraming ? std::numeric_limits<std::int64_t>::max()
                                                                          : maxSize + kFormFraming;
}

// ---- listing

Account authorizeListing(ObjectStore& store, const httplib::Request& req, const std::string& body) {
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) throw RequestError(401, "the request has no Authorization header");
  const std::string scheme = "QBox ";
  auto colon = header.find(':');
  if (header.rfind(scheme, 0) != 0 || colon == std::string::npos || colon == scheme.size() ||
      colon + 1 == header.size())
    throw RequestError(401, "the Authorization header is not \"QBox ACCESSKEY:SIGN\"");
  auto account = store.accountByAccessKey(header.substr(scheme.size(), colon - scheme.size()));
  if (!account) throw RequestError(401, "the Authorization header names an unknown access key");
  // Signed: the request target as received (before percent-decoding), "\n", and a form body.
  std::string signedText = req.target + "\n";
  if (mediaType(req) == "application/x-www-form-urlencoded") signedText += body;
  if (!crypto::constantTimeEquals(signature(account->secretKey, signedText), header.substr(colon + 1)))
    throw RequestError(401, "the request's signature does not match");
  return *account;
}

std::string readListingBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body;
  if (!hasBody(req)) return body;
  bool tooLarge = false;
  bool complete = reader([&](const char* data, std::size_t length) {
    tooLarge = tooLarge || body.size() + length > kMaxListingBody;
    if (!tooLarge) body.append(data, length);
    return true;
  });
  if (!complete) throw RequestError(400, "the request's body ended early");
  if (tooLarge) throw RequestError(413, "a listing's body has at most 64 KiB");
  return body;
}

std::string listing(ObjectStore& store, const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body = readListingBody(req, reader);
  Account account = authorizeListing(store, req, body);
  std::string bucket = req.get_param_value("bucket");
  if (bucket.empty()) throw RequestError(400, "the listing names no bucket");
  std::size_t limit = listingLimit(req.params);
  std::string after = listingAfter(req.params);
  auto bucketId = store.bucketOf(account.id, bucket);
  if (!bucketId) throw RequestError(404, "no such bucket: " + bucket);

  ObjectPage page = store.list(*bucketId, req.get_param_value("prefix"), after, limit);
  Json items = Json::array();
  for (const auto& object : page.items)
    items.push_back({{"key", object.key},
                     {"hash", object.hash},
                     {"fsize", object.fsize},
                     {"mimeType", object.mimeType},
                     {"putTime", object.putTime}});
  Json answer = {{"marker", page.more ? markerFor(page.items.back().key) : ""}, {"items", std::move(items)}};
  return dumpJson(answer);
}

// ---- upload

// Replaces $(key), $(fsize), $(hash), $(bucket) and $(mimeType) by their JSON values;
// any other text stays as it is.
std::string renderReturnBody(const std::string& text, const ObjectInfo& object, const std::string& bucket) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto open = text.find("$(", at);
    auto close = open == std::string::npos ? open : text.find(')', open);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 2, close - open - 2);
    Json value;
    if (name == "key") value = object.key;
    else if (name == "fsize") value = object.fsize;
    else if (name == "hash") value = object.hash;
    else if (name == "bucket") value = bucket;
    else if (name == "mimeType") value = object.mimeType;
    out += text.substr(at, open - at);
    out += value.is_null() ? text.substr(open, close + 1 - open) : dumpJson(value);
    at = close + 1;
  }
  return out + text.substr(at);
}

// One upload form, fed by the multipart reader as it arrives. The file goes to disk as
// it comes unless a failure is already known; the first failure is the answer.
class Upload {
 public:
  Upload(ObjectStore& store, std::int64_t maxSize) : store(store), maxSize(maxSize) {}

  void onPart(const PartHeader& part) {
    endField();
    field = Field::Ignored;
    if (part.name == "token") {
      if (sawToken) fail(400, "the form has more than one token");
      sawToken = true;
      field = Field::Token;
    } else if (part.name == "key") {
      if (sawKey) fail(400, "the form has more than one key");
      sawKey = true;
      field = Field::Key;
    } else if (part.name == "file") {
      if (sawFile) fail(400, "the form has more than one file");
      sawFile = true;
      field = Field::File;
      mimeType = part.contentType.empty() ? "application/octet-stream" : part.contentType;
      if (!failure) staged.emplace(store.stage());
    }
  }

  void onContent(std::string_view bytes) {
    switch (field) {
      case Field::Token: appendField(token, bytes, "token"); break;
      case Field::Key: appendField(key, bytes, "key"); break;
      case Field::File:
        fileSize += static_cast<std::int64_t>(bytes.size());
        if (fileSize > maxSize) fail(413, "the file is larger than the limit of " + std::to_string(maxSize) + " bytes");
        if (!staged) break;
        hash.update(bytes);
        staged->write(bytes);
        break;
      default: break;
    }
  }

  // The answer's body, once the whole form has been read. Raises RequestError.
  std::string complete() {
    endField();
    if (failure) throw *failure;
    if (!sawToken) throw RequestError(401, "the upload has no token");
    if (!staged) throw RequestError(400, "the upload has no file");
    std::string digest = hash.hexDigest();
    std::string objectKey = key.empty() ? digest : key;
    if (grant->key) {
      if (!key.empty() && key != *grant->key) throw RequestError(401, "the upload token is for another key");
      objectKey = *grant->key;
    }
    if (objectKey.size() > kMaxKey || !isUtf8Text(objectKey))
      throw RequestError(400, "a key is UTF-8 text of at most 1024 bytes");
    ObjectInfo object = store.commit(std::move(*staged), grant->bucketId, objectKey, digest, mimeType);
    staged.reset();
    if (grant->returnBody) return renderReturnBody(*grant->returnBody, object, grant->bucket);
    return dumpJson(Json{{"hash", object.hash}, {"key", object.key}});
  }

 private:
  enum class Field { None, Token, Key, File, Ignored };

  void fail(int status, const std::string& message) {
    if (!failure) failure.emplace(status, message);
    staged.reset();
  }

  void appendField(std::string& value, std::string_view bytes, const char* name) {
    if (value.size() + bytes.size() > kMaxField) fail(400, std::string("the ") + name + " field is too long");
    else value.append(bytes);
  }

  // A token is checked as soon as it is complete, so that a refused upload is not stored.
  void endField() {
    if (field == Field::Token && !failure) {
      try {
        grant = checkUploadToken(store, token);
      } catch (const RequestError& error) {
        fail(error.status, error.what());
      }
    }
    field = Field::None;
  }

  ObjectStore& store;
  std::int64_t maxSize;
  Field field = Field::None;
  bool sawToken = false;
  bool sawKey = false;
  bool sawFile = false;
  std::string token;
  std::string key;
  std::string mimeType;
  std::optional<Grant> grant;
  std::optional<RequestError> failure;
  std::optional<StagedFile> staged;
  crypto::Sha1 hash;
  std::int64_t fileSize = 0;
};

std::string upload(ObjectStore& store, std::int64_t maxSize, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
  auto boundary = multipartBoundary(req.get_header_value("Content-Type"));
  // cpp-httplib 0.11 hands a multipart body only to its own reader, which copies and scans
  // it byte by byte; once the request no longer says multipart the raw bytes come to ours.
  // The Request is cpp-httplib's own mutable object, handed to handlers as const.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  for (auto [at, end] = headers.equal_range("Content-Type"); at != end; ++at) at->second = "application/octet-stream";
  if (!boundary) {
    drain(req, reader);
    throw RequestError(400, "an upload is a multipart/form-data form with a boundary");
  }

  Upload form(store, maxSize);
  MultipartReader multipart(
      *boundary, [&](const PartHeader& part) { form.onPart(part); },
      [&](std::string_view bytes) { form.onContent(bytes); });
  const std::int64_t limit = payloadLimit(maxSize);
  std::int64_t received = 0;
  // A malformed form is still read to its end, so that the client gets to read the answer.
  bool read = !hasBody(req) || reader([&](const char* data, std::size_t length) {
    received += static_cast<std::int64_t>(length);
    if (received <= limit) multipart.feed(std::string_view(data, length));
    return received <= limit;
  });
  if (res.status == 413 || received > limit)
    throw RequestError(413, "the upload is larger than the limit of " + std::to_string(maxSize) + " bytes");
  if (!read) throw RequestError(400, "the upload was cut off");
  if (!multipart.complete()) throw RequestError(400, "the form is not valid multipart/form-data");
  return form.complete();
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
    try {
      if (req.method == "POST" && req.path == "/list") {
        res.set_content(listing(store, req, *reader), kJsonType);
      } else if (req.method == "POST" && req.path == "/") {
        std::string body = upload(store, options.maxSize, req, res, *reader);
        res.status = 200;
        res.set_content(body, kJsonType);
      } else {
        if (reader) drain(req, *reader);
        res.set_header("Allow", "POST");
        throw RequestError(405, "this service answers POST /list and POST / only");
      }
    } catch (const RequestError& error) {
      answerError(res, error.status, error.what());
    } catch (const std::exception& error) {
      answerError(res, 500, std::string("internal error: ") + error.what());
    } catch (...) {
      answerError(res, 500, "internal error");
    }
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
  http.set_payload_max_length(static_cast<std::size_t>(payloadLimit(settings.maxSize)));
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
