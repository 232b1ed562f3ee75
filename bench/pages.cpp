// bench-pages HOST:PORT REQUEST_FILE CLIENTS SECONDS: CLIENTS threads, each on one
// keep-alive connection, send the request in REQUEST_FILE (a whole HTTP request, bytes as
// they stand) again and again for SECONDS and read each answer whole; prints one JSON line
// with the pages answered 200, the failures and the pages per second.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"

int main(int argc, char** argv) {
  using namespace bucketdesk::bench;
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench-pages HOST:PORT REQUEST_FILE CLIENTS SECONDS\n");
    return 2;
  }
  const std::string hostPort = argv[1];
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  const int port = std::atoi(hostPort.c_str() + hostPort.rfind(':') + 1);
  const std::string request = readWholeFile(argv[2]);
  const int clients = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&] {
      int fd = connectTo(host, port);
      std::string pending;
      while (fd >= 0 && go) {
        const int status = sendAll(fd, request) ? readAnswer(fd, pending) : 0;
        if (status == 200) {
          ++done;
        } else {
          ++failed;
          if (status == 0) break;
        }
      }
      if (fd >= 0) ::close(fd);
      else ++failed;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  go = false;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"clients\": %d, \"pages\": %ld, \"failures\": %ld, \"seconds\": %.3f, \"per_second\": %.1f}\n", clients,
              done.load(), failed.load(), elapsed, static_cast<double>(done.load()) / elapsed);
  return failed.load() == 0 ? 0 : 1;
}
