#include "faultyProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Most bytes waiting in the proxy per direction before it stops reading that side.
constexpr std::size_t kMaxQueued = 1 << 20;
// Most bytes taken by one read. The queue limit is checked before reading, so a queue can end up
// to one read above it.
constexpr std::size_t kReadSize = 64 * 1024;

// The Content-Length has to match the 37 bytes of the JSON body. If the text changes without it,
// the client waits for bytes that do not come or stops too early.
const std::string k503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 37\r\n"
    "Connection: close\r\n\r\n{\"error\":\"the proxy refused for now\"}";

const std::string kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
    "Connection: close\r\n\r\n{\"error\":\"too many connections from your address\"}";

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes fd with a reset rather than in order.
void reset(FileHandle& fd) {
  if (!fd) return;
  // Lingering for zero seconds makes close() throw away unsent bytes and send a reset, so the peer
  // sees an error instead of a normal end.
  linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.close();
}

// Bytes on their way in one direction, each piece due at its time.
struct Direction {
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Piece> pieces;
  // Bytes not yet sent over all pieces: push() adds, sending takes away, and reading of the source
  // pauses at kMaxQueued.
  std::size_t queued = 0;
  // How far the front piece has gone, so that a partial send can go on from there. It returns to 0
  // when the piece is removed.
  std::size_t sentOfFront = 0;
  // Set when the reading side has ended. shutDown records that an end was passed on, which waits
  // until the queue is empty so that no bytes are lost.
  bool sourceEnded = false;
  bool shutDown = false;
  double budget = 0;  // bytes that may go now under the rate cap
  Clock::time_point budgetAt = Clock::now();

  // Pieces must be pushed in the order they fall due, because sending looks only at the front.
  // This holds as each caller adds the same delay to a steady clock.
  void push(Clock::time_point due, std::string bytes) {
    queued += bytes.size();
    pieces.push_back({due, std::move(bytes)});
  }
  bool empty() const { return pieces.empty(); }
};

// Finds request boundaries in the bytes towards the service (heads with Content-Length
// bodies), so that whole requests can be answered with 503 instead.
struct RequestReader {
  std::string head;              // of the request being read, until its blank line
  std::int64_t bodyLeft = 0;     // bytes of its body still to come
  bool inBody = false;

  // Takes the next bytes; calls onRequest(head) as each head completes, which returns
  // true to swallow that request. Returns the bytes to pass on.
  template <typename OnRequest>
  std::string take(const char* data, std::size_t length, bool& swallowing, OnRequest&& onRequest) {
    // A read may bring part of a head or several requests, so the state lives on between calls.
    // With a Content-Length of 5 and 3 body bytes in this read, bodyLeft drops to 2 and inBody
    // stays true for the next call.
    std::string pass;
    std::size_t at = 0;
    while (at < length) {
      if (inBody) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(bodyLeft, length - at));
        if (!swallowing) pass.append(data + at, n);
        at += n;
        bodyLeft -= static_cast<std::int64_t>(n);
        if (bodyLeft == 0) inBody = false;
        continue;
      }
      // Head bytes are held back until the blank line, so nothing of a refused request reaches the
      // service. Checking after each byte also finds a blank line that is split over two reads.
      head.push_back(data[at++]);
      if (!head.ends_with("\r\n\r\n")) continue;
      // Without a Content-Length the body counts as empty, and the next byte begins a new head.
      bodyLeft = 0;
      std::string lower = asciiLower(head);
      // Beginning with the line break keeps the match off the middle of other headers. The pattern
      // is 17 characters long, hence the offset.
      if (auto found = lower.find("\r\ncontent-length:"); found != std::string::npos) {
        std::size_t value = found + 17;
        while (value < lower.size() && lower[value] == ' ') ++value;
        std::from_chars(lower.data() + value, lower.data() + lower.size(), bodyLeft);
      }
      swallowing = onRequest(head);
      if (!swallowing) pass += head;
      head.clear();
      inBody = bodyLeft > 0;
    }
    return pass;
  }
};

struct Connection {
  FileHandle client;
  FileHandle service;
  Direction up;    // client to service
  Direction down;  // service to client
  RequestReader requests;
  bool swallowing = false;  // the request being read is answered with 503
  bool answering503 = false;
  bool cutMe = false;
  std::int64_t moved = 0;
  bool clientClosed = false;  // the client's end is shut (its FIN, reset or error seen)
  bool done = false;
};

// Takes an IPv4 address in digits and a port, since inet_pton() looks up no names. The connect
// blocks, so the caller makes the socket non-blocking only afterwards. A failure gives an empty
// handle.
FileHandle connectTo(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &target.sin_addr);
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return FileHandle();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

FaultyProxy::FaultyProxy(const std::string& targetAddress, NetworkFaults faults)
    : target(targetAddress), faults(faults) {
  listener = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one, and getsockname() reads it back for
  // address().
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("bind to 127.0.0.1 failed");
  boundPort = ntohs(address.sin_port);
  // Set before listen(), so that accepted connections start with it.
  if (faults.receiveBuffer > 0)
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &faults.receiveBuffer, sizeof faults.receiveBuffer);
  // Bound but not listening: connections are refused until listen().
  if (faults.refuseFor.count() <= 0 && ::listen(listener.get(), 128) != 0) throw std::runtime_error("listen failed");
  setNonBlocking(listener.get());
  // Started last, because serve() uses the listener at once and an exception thrown further up
  // then leaves no thread behind.
  thread = std::thread([this] { serve(); });
}

FaultyProxy::~FaultyProxy() { stop(); }

// Can be called more than once, as the thread is joinable only the first time. The loop looks at
// the flag once per turn.
void FaultyProxy::stop() {
  stopping = true;
  if (thread.joinable()) thread.join();
}

std::vector<std::string> FaultyProxy::requestHeads() const {
  // The thread may be adding heads at this moment, so the caller gets a copy made under the lock.
  std::lock_guard<std::mutex> lock(headsLock);
  return heads;
}

std::string FaultyProxy::address() const { return "127.0.0.1:" + std::to_string(boundPort); }

void FaultyProxy::serve() {
  const auto start = Clock::now();
  bool listening = faults.refuseFor.count() <= 0;
  std::list<Connection> connections;
  int requestCount = 0;
  int cutsPlanned = 0;

  // Moves what is due from one direction's queue to its socket, under the rate cap.
  auto send = [&](Connection& c, Direction& d, FileHandle& to, bool upstream, Clock::time_point now) {
    while (!d.empty() && d.pieces.front().due <= now && to) {
      if (faults.rateCap > 0) {
        double seconds = std::chrono::duration<double>(now - d.budgetAt).count();
        d.budgetAt = now;
        d.budget = std::min<double>(d.budget + seconds * static_cast<double>(faults.rateCap),
                                    std::max<double>(16384.0, static_cast<double>(faults.rateCap) / 50));
        if (d.budget < 1) return;
      }
      auto& piece = d.pieces.front();
      std::size_t want = piece.bytes.size() - d.sentOfFront;
      if (faults.rateCap > 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(d.budget));
      if (c.cutMe) want = static_cast<std::size_t>(std::min<std::int64_t>(want, faults.cutAfter - c.moved));
      if (want == 0) break;
      ssize_t n = ::send(to.get(), piece.bytes.data() + d.sentOfFront, want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.done = true;
        return;
      }
      if (faults.rateCap > 0) d.budget -= static_cast<double>(n);
      (upstream ? upstreamBytes : downstreamBytes) += n;
      c.moved += n;
      d.sentOfFront += static_cast<std::size_t>(n);
      d.queued -= static_cast<std::size_t>(n);
      if (d.sentOfFront == piece.bytes.size()) {
        d.pieces.pop_front();
        d.sentOfFront = 0;
      }
      if (c.cutMe && c.moved >= faults.cutAfter) {
        ++cutCount;
        reset(c.client);
        reset(c.service);
        c.done = true;
        return;
      }
    }
  };

  while (!stopping && Clock::now() - start < faults.lifetime) {
    auto now = Clock::now();
    if (!listening && (now - start >= faults.refuseFor || listenAsked)) {
      if (::listen(listener.get(), 128) != 0) return;
      listening = true;
    }
    // New connections, each to the service at once.
    while (listening) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      const auto open = std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return !c.done; });
      if (faults.connectionLimit > 0 && open >= faults.connectionLimit) {
        // As the service does: the answer at once, then the close, which resets what the client sent.
        ++turnedAwayCount;
        (void)::send(fd, kTooMany.data(), kTooMany.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      mostOpenCount = std::max<int>(mostOpenCount, static_cast<int>(open) + 1);
      Connection& c = connections.emplace_back();
      c.client = FileHandle(fd);
      int number = ++connectionCount;
      c.cutMe = faults.cutAfter > 0 && faults.cutEvery > 0 && number % faults.cutEvery == 0 &&
                (faults.cutTimes <= 0 || cutsPlanned < faults.cutTimes);
      if (c.cutMe) ++cutsPlanned;
      c.service = connectTo(target);
      if (!c.service) {
        reset(c.client);
        c.done = true;
        continue;
      }
      setNonBlocking(c.service.get());
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // Reading, queueing with the delay, sending what is due.
    std::vector<pollfd> waits;
    std::vector<Connection*> owners;
    for (auto& c : connections) {
      if (c.done) continue;
      short clientEvents = 0, serviceEvents = 0;
      if (!c.up.sourceEnded && c.up.queued < kMaxQueued && !c.answering503) clientEvents |= POLLIN;
      if (!c.down.sourceEnded && c.down.queued < kMaxQueued && !c.answering503) serviceEvents |= POLLIN;
      if (!c.up.empty() && c.up.pieces.front().due <= now) serviceEvents |= POLLOUT;
      if (!c.down.empty() && c.down.pieces.front().due <= now) clientEvents |= POLLOUT;
      // Seen even while the queue is too full to read from the client.
      clientEvents |= POLLRDHUP;
      waits.push_back({c.client.get(), clientEvents, 0});
      waits.push_back({c.service ? c.service.get() : -1, serviceEvents, 0});
      owners.push_back(&c);
    }
    waits.push_back({listening ? listener.get() : -1, POLLIN, 0});
    ::poll(waits.data(), waits.size(), 2);
    now = Clock::now();

    for (std::size_t i = 0; i < owners.size(); ++i) {
      Connection& c = *owners[i];
      char buffer[kReadSize];
      if (waits[2 * i].revents & (POLLRDHUP | POLLHUP | POLLERR)) c.clientClosed = true;
      // From the client: requests, some of them answered here with 503.
      if (waits[2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(c.client.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          clientBytes += n;
          std::string pass = c.requests.take(buffer, static_cast<std::size_t>(n), c.swallowing, [&](const std::string& head) {
            {
              std::lock_guard<std::mutex> lock(headsLock);
              heads.push_back(head);
            }
            ++requestCount;
            return requestCount <= faults.answer503First ||
                   (faults.answer503Every > 0 && requestCount % faults.answer503Every == 0);
          });
          if (!pass.empty()) c.up.push(now + faults.delay, std::move(pass));
          if (c.swallowing && !c.requests.inBody) {
            // The whole refused request has arrived: answer it and close.
            ++answered503;
            c.answering503 = true;
            c.down.push(now + faults.delay, k503);
            c.swallowing = false;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.up.sourceEnded = true;
        }
      }
      // From the service.
      if (c.service && (waits[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)) && !c.answering503) {
        ssize_t n = ::recv(c.service.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          c.down.push(now + faults.delay, std::string(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.down.sourceEnded = true;
        }
      }
      send(c, c.up, c.service, true, now);
      if (!c.done) send(c, c.down, c.client, false, now);
      if (c.done) continue;
      // Ends pass on once what came before them has.
      if (c.up.sourceEnded && c.up.empty() && !c.up.shutDown && c.service) {
        ::shutdown(c.service.get(), SHUT_WR);
        c.up.shutDown = true;
      }
      if ((c.down.sourceEnded || c.answering503) && c.down.empty() && !c.down.shutDown) {
        ::shutdown(c.client.get(), SHUT_WR);
        c.down.shutDown = true;
      }
      if (c.up.shutDown && c.down.shutDown) c.done = true;
      if (c.answering503 && c.down.shutDown) c.done = true;
    }
    connections.remove_if([](const Connection& c) { return c.done; });
    openCount = static_cast<int>(connections.size());
    clientsOpenCount = static_cast<int>(
        std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return !c.clientClosed; }));
  }
  openCount = 0;
  clientsOpenCount = 0;
}

}  // namespace bucketdesk::testing
