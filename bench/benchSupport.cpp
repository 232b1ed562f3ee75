/*
 * Shared groundwork for benchmark programs: parsing and timing for a run that repeats a body of
 * work, and blocking sockets for load clients and the small servers they talk to. A timing program
 * parses its arguments, passes them to timeRuns and hands the seconds to printResult. A server
 * listens first, then loops on acceptUntilInputCloses. keepAliveLoad builds its client threads
 * from connectTo, sendAll and readAnswer, with bytes left over between answers kept in a string
 * per connection.
 */
#include "benchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace bucketdesk::bench {
namespace {

int positive(const char* text, const char* usage) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Zero passes, so a warmup of 0 is allowed; parseTimingArgs rejects 0 runs itself. Empty text
  // needs its own test because strtol then stops at the terminator, just as after a valid number.
  if (!*text || *end || value < 0 || value > 10000) {
    std::cerr << usage;
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

TimingArgs parseTimingArgs(int argc, char** argv, const char* usage) {
  TimingArgs args;
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its value, falls through to the usage error, since the file
    // branch refuses a leading dash.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) args.runs = positive(argv[++i], usage);
    else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) args.warmup = positive(argv[++i], usage);
    else if (args.file.empty() && argv[i][0] != '-') args.file = argv[i];
    else {
      std::cerr << usage;
      std::exit(2);
    }
  }
  if (args.file.empty() || args.runs < 1) {
    std::cerr << usage;
    std::exit(2);
  }
  return args;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on text, not on in, so it is returned as an empty string.
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(1);
  }
  return std::move(text).str();
}

std::vector<double> timeRuns(const TimingArgs& args, const std::function<void()>& body) {
  for (int i = 0; i < args.warmup; ++i) body();
  std::vector<double> seconds;
  for (int i = 0; i < args.runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

void printResult(const std::vector<double>& seconds, const std::string& extraMembers) {
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  // Odd counts take the middle value, even counts the mean of the middle two: 1, 2, 4, 9 gives 3.
  // The printed list keeps run order because only the copy is sorted.
  double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                    : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::string line = "{\"seconds\": " + nlohmann::json(seconds).dump() + ", \"median\": " + nlohmann::json(median).dump();
  // extraMembers must already be JSON members, without braces or a leading comma.
  if (!extraMembers.empty()) line += ", " + extraMembers;
  std::cout << line << "}" << std::endl;
}

int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // No name lookup happens here: host must be a dotted IPv4 address.
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int listenOnLoopback(const char* program, int backlog, int socketFlags) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so bind picks a free one and getsockname writes it back into address.
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror(program);
    std::exit(1);
  }
  std::printf("%d\n", ntohs(address.sin_port));
  // Standard output is buffered when piped, so without the flush a script waiting for the port
  // would hang.
  std::fflush(stdout);
  return listener;
}

int acceptUntilInputCloses(int listener) {
  while (true) {
    pollfd ready[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) continue;
    // Checked before the listener, so closed input wins over waiting connections; bytes that do
    // arrive are discarded.
    if (ready[1].revents) {
      char ignored[256];
      if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) return -1;
    }
    if (!(ready[0].revents & POLLIN)) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
  }
}

int readAnswer(int fd, std::string& pending) {
  std::size_t headEnd = std::string::npos, length = 0;
  char buffer[1 << 16];
  while (true) {
    // The head is parsed once; headEnd stays valid because pending only grows at its end until the
    // answer is complete.
    if (headEnd == std::string::npos) {
      headEnd = pending.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // A match beyond headEnd lies in the body and is ignored. The 16 skips the header name,
        // colon and space.
        auto at = pending.find("Content-Length: ");
        length = at == std::string::npos || at > headEnd ? 0 : std::strtoul(pending.c_str() + at + 16, nullptr, 10);
      }
    }
    // With headEnd 40 and length 5, the answer is complete at 49 bytes.
    if (headEnd != std::string::npos && pending.size() >= headEnd + 4 + length) {
      // The status follows the nine characters of "HTTP/1.1 ".
      int status = std::atoi(pending.c_str() + 9);
      pending.erase(0, headEnd + 4 + length);
      return status;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

LoadResult keepAliveLoad(const std::string& hostPort, int clients, double seconds,
                         const std::function<std::string(int client, long n)>& request) {
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  const int port = std::atoi(hostPort.c_str() + hostPort.rfind(':') + 1);
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int client = 0; client < clients; ++client) {
    // client is copied because the loop changes it; the rest is captured by reference, which holds
    // because every thread is joined before returning. request is called from several threads at
    // once.
    threads.emplace_back([&, client] {
      int fd = connectTo(host, port);
      if (fd < 0) {
        ++failed;
        return;
      }
      std::string pending;
      // go is read only between requests, so an answer under way is finished and counted, and the
      // measured time can exceed seconds.
      for (long n = 0; go; ++n) {
        const int status = sendAll(fd, request(client, n)) ? readAnswer(fd, pending) : 0;
        if (status == 200) {
          ++done;
        } else {
          ++failed;
          // Another status, such as 503, counts as failed but leaves the connection in use; only 0
          // ends the client.
          if (status == 0) break;
        }
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  go = false;
  for (auto& thread : threads) thread.join();
  return {done.load(), failed.load(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

}  // namespace bucketdesk::bench
