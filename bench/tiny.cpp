// bench-tiny HOST:PORT TOKEN CLIENTS SECONDS: CLIENTS threads, each on one keep-alive
// connection, upload 1 KiB objects under fresh keys with TOKEN for SECONDS; prints one
// JSON line with the uploads answered 200, the failures and the uploads per second.
// Plain sockets, so that the load does not cost more than the service it measures.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"

namespace {

constexpr std::size_t kObjectSize = 1024;

using bucketdesk::bench::connectTo;
using bucketdesk::bench::readAnswer;
using bucketdesk::bench::sendAll;

// kObjectSize bytes that start with the key, so that no two objects are alike.
std::string objectBytes(const std::string& key) {
  std::string bytes = "tiny object " + key + " ";
  bytes.resize(kObjectSize, 'x');
  return bytes;
}

std::string request(const std::string& host, const std::string& token, const std::string& key) {
  const std::string boundary = "tinyboundary";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n--" +
                     boundary + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n" + key + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n" + objectBytes(key) + "\r\n--" + boundary + "--\r\n";
  return "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench-tiny HOST:PORT TOKEN CLIENTS SECONDS\n");
    return 2;
  }
  std::string hostPort = argv[1];
  std::string host = hostPort.substr(0, hostPort.rfind(':'));
  int port = std::atoi(hostPort.c_str() + hostPort.rfind(':') + 1);
  std::string token = argv[2];
  int clients = std::atoi(argv[3]);
  double seconds = std::atof(argv[4]);
  static std::atomic<long> done{0}, failed{0};
  std::atomic<bool> go{true};
  auto run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      int fd = connectTo(host, port);
      std::string pending;
      for (long n = 0; fd >= 0 && go; ++n) {
        std::string key = "tiny/" + run + "/" + std::to_string(client) + "/" + std::to_string(n);
        int status = sendAll(fd, request(hostPort, token, key)) ? readAnswer(fd, pending) : 0;
        if (status == 200) {
          ++done;
        } else {
          ++failed;
          if (status == 0) break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  go = false;
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"clients\": %d, \"uploads\": %ld, \"failures\": %ld, \"seconds\": %.3f, \"per_second\": %.1f}\n", clients,
              done.load(), failed.load(), elapsed, static_cast<double>(done.load()) / elapsed);
  return failed.load() == 0 ? 0 : 1;
}
