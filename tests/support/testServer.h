#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fileHandle.h"

namespace bucketdesk::testing {

// A cpp-httplib server on a free loopback port. Register routes on http() first, then
// start(); it serves on its own thread until stop() or destruction.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return server; }
  // Binds 127.0.0.1 on a free port and returns once the server is listening (at most 5 s).
  void start();
  void stop();

  int port() const { return boundPort; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // "http://127.0.0.1:PORT" + path
  std::string url(const std::string& path = "/") const;

 private:
  httplib::Server server;
  std::thread thread;
  int boundPort = -1;
};

// One connection accepted by a RawServer. Every wait is bounded and ends early when the
// server stops, so a script never keeps a test alive.
class AcceptedConnection {
 public:
  // The request line and headers up to and including the blank line; less when the
  // peer closes or goes quiet first.
  std::string readHead();
  // Up to count bytes; fewer when the peer closes or goes quiet.
  std::string read(std::size_t count);
  // A whole request: the head and the body its Content-Length announces.
  std::string readRequest();
  // False once the peer has gone.
  bool write(std::string_view bytes);
  // Ends the answer but keeps reading, so that unread request bytes do not reset the
  // connection before the peer has read the answer.
  void shutdownWrite();
  // Reads and drops bytes, sending nothing, until the peer closes, limit has passed or
  // the server stops.
  void drain(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads nothing until flag is set, limit has passed or the server stops; true for the flag.
  bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  friend class RawServer;
  AcceptedConnection(int fd, const std::atomic<bool>& stopping, std::mutex& logLock, std::string& log);
  // Receives what is available, waiting at most quiet; false at the end of input.
  bool receiveMore(std::chrono::milliseconds quiet);

  int fd;
  const std::atomic<bool>& stopping;
  std::mutex& logLock;
  std::string& log;  // everything received on this connection
  std::string pending;  // received but not yet returned by a read
};

// A bare TCP server on a free loopback port, for faults that httplib cannot produce
// (a close before the headers, silence, an early answer). It runs script on each
// accepted connection, one connection at a time, on its own thread, and closes the
// connection when the script returns.
class RawServer {
 public:
  using Script = std::function<void(AcceptedConnection&)>;
  // A receiveBuffer above 0 sets the connections' SO_RCVBUF, so that little of what the
  // peer sends waits in this side's kernel.
  explicit RawServer(Script script, int receiveBuffer = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  void stop();
  int port() const { return boundPort; }
  std::string address() const;
  std::string url(const std::string& path = "/") const;
  // The bytes received on each connection so far, in the order they were accepted.
  std::vector<std::string> received() const;
  // How many bytes the latest connection has received so far.
  std::size_t receivedSize() const;

  // "HTTP/1.1 <status line>" with Content-Length, "Connection: close", extra header
  // lines (each ending in CRLF) and body.
  static std::string answer(const std::string& statusAndReason, const std::string& body = "",
                            const std::string& extraHeaders = "");

 private:
  void serve();

  Script script;
  FileHandle listener;
  int boundPort = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex logLock;
  std::deque<std::string> logs;  // stable references for the connections
  std::thread thread;
};

// A RawServer script that reads one request and writes answer.
RawServer::Script replyWith(std::string answer);
// The same with the answer that answer() gives when the request has arrived, so that a
// table can change it from row to row.
RawServer::Script replyFrom(std::function<std::string()> answer);

// A reader that stops reading in the middle of a request's body until told to go on.
struct PausingReader {
  std::atomic<bool> paused{false};   // half the body has been read
  std::atomic<bool> resume{false};   // set by the test
  std::atomic<bool> cutOff{false};   // the peer closed before the whole body arrived
  std::atomic<std::int64_t> headLength{0};
  // The script: reads the head and half the body, waits for resume, reads the rest and
  // answers "200 OK" with answer.
  RawServer::Script script(std::string answer = RawServer::answer("200 OK", "{}"));
};

// One part of a multipart/form-data body, as httplib's parser reads it.
struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};
// Reads a multipart request body through httplib's parser; the parts in the order sent.
std::vector<FormPart> readFormParts(const httplib::ContentReader& reader);

// A loopback port on which nothing listens (bound for a moment, then released).
int unusedPort();

// The header lines of a raw request head, without the request line, in the order sent.
std::vector<std::pair<std::string, std::string>> headerLines(const std::string& head);

// The value of the header name (any case) in a raw request head; empty when absent.
std::string headerOf(const std::string& head, const std::string& name);

// The request line of a raw request head.
std::string requestLine(const std::string& head);

// The keys of the accounts the tests sign with against their own servers.
inline constexpr const char* kAccessKey = "AK-test";
inline constexpr const char* kSecretKey = "SK-test";

}  // namespace bucketdesk::testing
