/*
 * Gives tests two kinds of loopback server, both serving on a background thread: one wraps
 * httplib, the other hands raw connections to a script. In the raw server the serving thread
 * accepts a connection, opens a log entry for it and runs the script, which pulls bytes through
 * one receive step that fills both a private buffer and that log. The test's thread shares only
 * the stop flag and the logs, the latter under a mutex. Waits run in short steps that look at the
 * stop flag, so stopping can join the thread without a long delay.
 */
#include "testServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long one wait lasts before the stop flag is looked at again.
constexpr milliseconds kStep{20};
// A peer that sends nothing for this long is taken to have finished.
constexpr milliseconds kQuiet{5000};

std::string hostUrl(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Binds a TCP socket to 127.0.0.1 on a free port; returns the socket and sets port.
FileHandle bindLoopback(int* port) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("bind to 127.0.0.1 failed");
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits until fd is readable, at most timeout, in short steps; false on timeout or stop.
bool waitReadable(int fd, milliseconds timeout, const std::atomic<bool>& stopping) {
  auto deadline = Clock::now() + timeout;
  while (!stopping && Clock::now() < deadline) {
    pollfd entry = {fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(kStep.count()));
    // poll also reports a hangup or socket error here, so true means that the next recv will not
    // block, not that bytes have arrived.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TestServer

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  boundPort = server.bind_to_any_port("127.0.0.1");
  if (boundPort <= 0) throw std::runtime_error("the test server cannot bind 127.0.0.1");
  // The bind above runs on the caller's thread, so the port is known, and a failure to bind is
  // thrown to the caller, before this thread exists.
  thread = std::thread([this] { server.listen_after_bind(); });
  // This httplib has no wait_until_ready(); is_running() turns true as it starts serving.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!server.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
  if (!server.is_running()) throw std::runtime_error("the test server did not start");
}

void TestServer::stop() {
  // Makes a second stop, or a stop without a start, do nothing; the destructor relies on this
  // after an explicit stop().
  if (!thread.joinable()) return;
  server.stop();
  thread.join();
}

std::string TestServer::address() const { return "127.0.0.1:" + std::to_string(boundPort); }
std::string TestServer::url(const std::string& path) const { return hostUrl(boundPort, path); }

// ---------------------------------------------------------------------------------------
// AcceptedConnection

AcceptedConnection::AcceptedConnection(int fd, const std::atomic<bool>& stopping, std::mutex& logLock, std::string& log)
    : fd(fd), stopping(stopping), logLock(logLock), log(log) {}

// The single place where bytes enter a connection. False covers silence, a stop, a close and an
// error alike, so callers cannot tell them apart. Only the log needs the lock: pending is touched
// by the script's thread alone.
bool AcceptedConnection::receiveMore(milliseconds quiet) {
  if (!waitReadable(fd, quiet, stopping)) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR) n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(n));
  std::lock_guard<std::mutex> lock(logLock);
  log.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string AcceptedConnection::readHead() {
  auto end = pending.find("\r\n\r\n");
  while (end == std::string::npos && receiveMore(kQuiet)) end = pending.find("\r\n\r\n");
  // Bytes past the blank line stay in pending for the next read. For "GET / HTTP/1.1\r\nHost:
  // x\r\n\r\nabc" the blank line is found at 23, so 27 bytes are taken and "abc" remains.
  std::size_t take = end == std::string::npos ? pending.size() : end + 4;
  std::string head = pending.substr(0, take);
  pending.erase(0, take);
  return head;
}

std::string AcceptedConnection::read(std::size_t count) {
  // The quiet limit restarts with each receive, so a slow peer that keeps sending may take longer
  // than that in total. A count already covered by pending, or 0, returns without waiting.
  while (pending.size() < count && receiveMore(kQuiet)) {
  }
  std::string bytes = pending.substr(0, std::min(count, pending.size()));
  pending.erase(0, bytes.size());
  return bytes;
}

std::string AcceptedConnection::readRequest() {
  std::string head = readHead();
  // Without a Content-Length the body counts as empty, so a chunked body is not read. If the
  // header is repeated, the last one counts.
  std::size_t length = 0;
  for (const auto& [name, value] : headerLines(head))
    if (asciiLower(name) == "content-length") length = std::stoul(value);
  return head + read(length);
}

bool AcceptedConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error; otherwise SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the peer has gone; the script carries on regardless
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AcceptedConnection::shutdownWrite() { ::shutdown(fd, SHUT_WR); }

void AcceptedConnection::drain(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Here limit bounds the whole drain, so each wait gets only what is left. The cast truncates,
    // so 0.4 ms left becomes 0 and is raised to 1.
    if (!receiveMore(std::max(left, milliseconds(1)))) break;
    pending.clear();
  }
}

bool AcceptedConnection::waitFor(const std::atomic<bool>& flag, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!flag && !stopping && Clock::now() < deadline) std::this_thread::sleep_for(kStep);
  return flag;
}

// ---------------------------------------------------------------------------------------
// RawServer

RawServer::RawServer(Script script, int receiveBuffer) : script(std::move(script)) {
  listener = bindLoopback(&boundPort);
  // Accepted sockets inherit the size, which must be set before the handshake.
  if (receiveBuffer > 0) ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::listen(listener.get(), 16) != 0) throw std::runtime_error("listen failed");
  // Started last, because serve() uses the script and the listening socket at once. Clients can
  // connect as soon as the constructor returns, since the kernel queues them from listen on.
  thread = std::thread([this] { serve(); });
}

RawServer::~RawServer() { stop(); }

void RawServer::stop() {
  stopping = true;
  // The join comes before the close, so that serve() never polls a descriptor that is closed or
  // reused for something else.
  if (thread.joinable()) thread.join();
  listener.close();
}

void RawServer::serve() {
  while (!stopping) {
    if (!waitReadable(listener.get(), std::chrono::seconds(1), stopping)) continue;
    FileHandle fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::string* log;
    {
      std::lock_guard<std::mutex> lock(logLock);
      // The pointer is used after the lock is released: a deque's emplace_back leaves references
      // to its older elements valid, where a vector could move them.
      log = &logs.emplace_back();
    }
    AcceptedConnection connection(fd.get(), stopping, logLock, *log);
    script(connection);
  }
}

std::string RawServer::address() const { return "127.0.0.1:" + std::to_string(boundPort); }
std::string RawServer::url(const std::string& path) const { return hostUrl(boundPort, path); }

std::vector<std::string> RawServer::received() const {
  std::lock_guard<std::mutex> lock(logLock);
  return {logs.begin(), logs.end()};
}

std::size_t RawServer::receivedSize() const {
  std::lock_guard<std::mutex> lock(logLock);
  // Drops back to 0 when a new connection is accepted, as its log starts empty.
  return logs.empty() ? 0 : logs.back().size();
}

std::string RawServer::answer(const std::string& statusAndReason, const std::string& body,
                              const std::string& extraHeaders) {
  return "HTTP/1.1 " + statusAndReason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// ---------------------------------------------------------------------------------------

RawServer::Script replyWith(std::string answer) {
  return replyFrom([answer] { return answer; });
}

RawServer::Script replyFrom(std::function<std::string()> answer) {
  // answer() runs on the server's thread, once per connection, so what it reads must be fit for
  // use from there.
  return [answer](AcceptedConnection& connection) {
    connection.readRequest();
    connection.write(answer());
  };
}

// The script captures this, so the PausingReader must outlive the server that runs it.
RawServer::Script PausingReader::script(std::string answer) {
  return [this, answer](AcceptedConnection& connection) {
    std::string head = connection.readHead();
    // Stored before paused is set, so a test that has seen paused can rely on headLength.
    headLength = static_cast<std::int64_t>(head.size());
    std::size_t length = 0;
    for (const auto& [name, value] : headerLines(head))
      if (asciiLower(name) == "content-length") length = std::stoul(value);
    // With a length of 5 this reads 2 bytes and the later read asks for 3.
    std::size_t got = connection.read(length / 2).size();
    paused = true;
    // The result is ignored: if resume is not set within the default limit, the script reads on
    // anyway.
    connection.waitFor(resume);
    got += connection.read(length - got).size();
    // A peer that stays connected but goes quiet, or a server stop, also leaves the body short and
    // sets cutOff.
    if (got < length) {
      cutOff = true;
      return;
    }
    connection.write(answer);
  };
}

std::vector<FormPart> readFormParts(const httplib::ContentReader& reader) {
  std::vector<FormPart> parts;
  reader(
      [&](const httplib::MultipartFormData& head) {
        parts.push_back({head.name, head.filename, head.content_type, ""});
        return true;
      },
      [&](const char* data, std::size_t length) {
        // Content may come in several pieces; they belong to the part whose head was reported
        // last.
        parts.back().content.append(data, length);
        return true;
      });
  return parts;
}

int unusedPort() {
  int port = 0;
  bindLoopback(&port);  // closed at once: the port is free again
  return port;
}

// Steps from one CRLF to the next, the first one ending the request line. In "GET /
// HTTP/1.1\r\nHost: x\r\n\r\n" it starts at 14, takes "Host: x" from 16 to 23, then finds the next
// CRLF right at 25, which is the blank line, and ends. A last line without its CRLF is left out.
std::vector<std::pair<std::string, std::string>> headerLines(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // For a blank value the search gives npos, and erase then clears the whole string. Trailing
    // blanks are kept.
    value.erase(0, value.find_first_not_of(" \t"));
    // A line without a colon becomes a name with an empty value.
    lines.emplace_back(line.substr(0, colon), value);
    at = end;
  }
  return lines;
}

std::string headerOf(const std::string& head, const std::string& name) {
  // The first match wins when a header is repeated.
  for (const auto& [key, value] : headerLines(head))
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

}  // namespace bucketdesk::testing
