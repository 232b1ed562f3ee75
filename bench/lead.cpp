// How far the upload's progress runs ahead of what the server has read: a loopback
// server reads the body at a fixed rate while HttpClient posts a file; at every
// progress event of the request body the reported count is compared with the server's.
//   bench-lead [--size MIB] [--rate KIB_PER_S]
// Prints one JSON line: the largest lead in bytes, the server's share when the bar
// showed 25%, and the server's count when the end of sending was reported.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "httpClient.h"

using namespace bucketdesk;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts one connection, reads the request at rate bytes a second and answers 200.
class SlowReader {
 public:
  explicit SlowReader(std::int64_t rate) : rate(rate) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(listener, 1) != 0) {
      std::perror("bench-lead: listen");
      std::exit(2);
    }
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~SlowReader() {
    thread.join();
    ::close(listener);
  }

  int port = 0;
  std::atomic<std::int64_t> bodyRead{0};

 private:
  void serve() {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buffer[16384];
    std::int64_t length = -1;
    auto started = Clock::now();
    std::int64_t total = 0;
    while (true) {
      // Paced: never ahead of rate bytes a second since the first byte.
      auto due = started + std::chrono::microseconds(total * 1000000 / rate);
      std::this_thread::sleep_until(due);
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += n;
      if (length < 0) {
        head.append(buffer, static_cast<std::size_t>(n));
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto at = head.find("Content-Length: ");
        length = at == std::string::npos ? 0 : std::atoll(head.c_str() + at + 16);
        bodyRead = static_cast<std::int64_t>(head.size() - end - 4);
      } else {
        bodyRead += n;
      }
      if (bodyRead >= length) break;
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(fd);
  }

  std::int64_t rate;
  int listener = -1;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t sizeMiB = 20, rateKiB = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) sizeMiB = std::atoll(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rate") == 0) rateKiB = std::atoll(argv[i + 1]);
  }
  char path[] = "/tmp/bench-lead-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::ftruncate(fd, sizeMiB << 20) != 0) {
    std::perror("bench-lead: file");
    return 2;
  }
  ::close(fd);

  SlowReader server(rateKiB * 1024);
  HttpClient client;
  MultipartForm form;
  form.addFile("file", path);
  const std::int64_t total = form.size();
  std::int64_t largestLead = 0;
  double serverShareAtQuarter = -1;
  std::int64_t serverAtEnd = -1;
  client.OnWork = [&](HttpClient*, WorkMode mode, std::int64_t count) {
    if (mode != WorkMode::Write) return;
    std::int64_t read = server.bodyRead;
    largestLead = std::max(largestLead, count - read);
    if (serverShareAtQuarter < 0 && count * 4 >= total) serverShareAtQuarter = static_cast<double>(read) / total;
  };
  client.OnWorkEnd = [&](HttpClient*, WorkMode mode) {
    if (mode == WorkMode::Write) serverAtEnd = server.bodyRead;
  };
  int status = 0;
  try {
    client.post("http://127.0.0.1:" + std::to_string(server.port) + "/", form);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench-lead: %s\n", failure.what());
    status = 1;
  }
  ::unlink(path);
  std::printf(
      "{\"body\": %lld, \"rate\": %lld, \"largest_lead\": %lld, \"server_share_at_25_percent\": %.3f, "
      "\"server_at_end_of_sending\": %lld}\n",
      static_cast<long long>(total), static_cast<long long>(rateKiB * 1024), static_cast<long long>(largestLead),
      serverShareAtQuarter, static_cast<long long>(serverAtEnd));
  return status;
}
