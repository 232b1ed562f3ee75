// bench-page-server ANSWER_FILE: the peer of the listing pages benchmark. Answers every
// request on 127.0.0.1 (a free port, printed as one line) with the bytes of ANSWER_FILE (a
// whole HTTP answer, head and body, kept in memory), on keep-alive connections, from one
// epoll loop; stops when its standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "benchSupport.h"

namespace {

// Per-socket state. Between sends, sentOfAnswer is below the answer's size, and sentOfAnswer +
// unsent is a whole number of answers.
struct Connection {
  std::string received;
  std::size_t unsent = 0;  // bytes of answers still to send, the answer repeated
  std::size_t sentOfAnswer = 0;
};

// The requests complete in received (head, and a body of its Content-Length), removed.
std::size_t takeRequests(std::string& received) {
  // Loops because one read can bring several pipelined requests. An incomplete request stays in
  // received until later bytes finish it.
  std::size_t count = 0;
  while (true) {
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return count;
    std::size_t length = 0;
    const std::size_t at = received.find("Content-Length: ");
    // A Content-Length found after this head belongs to a body or a later request, so this request
    // has no body.
    if (at != std::string::npos && at < headEnd) length = std::strtoul(received.c_str() + at + 16, nullptr, 10);
    if (received.size() < headEnd + 4 + length) return count;
    received.erase(0, headEnd + 4 + length);
    ++count;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-page-server ANSWER_FILE\n");
    return 2;
  }
  const std::string answer = bucketdesk::bench::readWholeFile(argv[1]);
  int listener = bucketdesk::bench::listenOnLoopback("bench-page-server", 512, SOCK_NONBLOCK);

  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](int fd, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(poller, op, fd, &event);
  };
  watch(listener, EPOLLIN, EPOLL_CTL_ADD);
  watch(STDIN_FILENO, EPOLLIN, EPOLL_CTL_ADD);
  std::unordered_map<int, Connection> connections;
  auto drop = [&](int fd) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
  };
  // Sends what is due; false when the connection failed.
  auto flush = [&](int fd, Connection& connection) {
    while (connection.unsent > 0) {
      const std::size_t chunk = answer.size() - connection.sentOfAnswer;
      const ssize_t n = ::send(fd, answer.data() + connection.sentOfAnswer, chunk, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      connection.sentOfAnswer += static_cast<std::size_t>(n);
      connection.unsent -= static_cast<std::size_t>(n);
      if (connection.sentOfAnswer == answer.size()) connection.sentOfAnswer = 0;
    }
    return true;
  };
  epoll_event events[64];
  char buffer[1 << 16];
  while (true) {
    const int ready = ::epoll_wait(poller, events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == STDIN_FILENO) {
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
        continue;
      }
      if (fd == listener) {
        int client;
        while ((client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          int yes = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          connections[client];
          watch(client, EPOLLIN, EPOLL_CTL_ADD);
        }
        continue;
      }
      Connection& connection = connections[fd];
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
          drop(fd);
          continue;
        }
        if (n > 0) connection.received.append(buffer, static_cast<std::size_t>(n));
        connection.unsent += takeRequests(connection.received) * answer.size();
      }
      if (!flush(fd, connection)) {
        drop(fd);
        continue;
      }
      watch(fd, connection.unsent > 0 ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
    }
  }
}
