// bench-pages HOST:PORT REQUEST_FILE CLIENTS SECONDS: CLIENTS threads, each on one
// keep-alive connection, send the request in REQUEST_FILE (a whole HTTP request, bytes as
// they stand) again and again for SECONDS and read each answer whole; prints one JSON line
// with the pages answered 200, the failures and the pages per second.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchSupport.h"

int main(int argc, char** argv) {
  using namespace bucketdesk::bench;
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench-pages HOST:PORT REQUEST_FILE CLIENTS SECONDS\n");
    return 2;
  }
  const std::string request = readWholeFile(argv[2]);
  const int clients = std::atoi(argv[3]);
  const LoadResult load = keepAliveLoad(argv[1], clients, std::atof(argv[4]), [&](int, long) { return request; });
  std::printf("{\"clients\": %d, \"pages\": %ld, \"failures\": %ld, \"seconds\": %.3f, \"per_second\": %.1f}\n", clients,
              load.done, load.failed, load.seconds, static_cast<double>(load.done) / load.seconds);
  return load.failed == 0 ? 0 : 1;
}
