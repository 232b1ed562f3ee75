// bench-tiny HOST:PORT TOKEN CLIENTS SECONDS: CLIENTS threads, each on one keep-alive
// connection, upload 1 KiB objects under fresh keys with TOKEN for SECONDS; prints one
// JSON line with the uploads answered 200, the failures and the uploads per second.
// Plain sockets, so that the load does not cost more than the service it measures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchSupport.h"

namespace {

constexpr std::size_t kObjectSize = 1024;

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
  const std::string hostPort = argv[1];
  const std::string token = argv[2];
  const int clients = std::atoi(argv[3]);
  const auto run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const bucketdesk::bench::LoadResult load =
      bucketdesk::bench::keepAliveLoad(hostPort, clients, std::atof(argv[4]), [&](int client, long n) {
        return request(hostPort, token, "tiny/" + run + "/" + std::to_string(client) + "/" + std::to_string(n));
      });
  std::printf("{\"clients\": %d, \"uploads\": %ld, \"failures\": %ld, \"seconds\": %.3f, \"per_second\": %.1f}\n", clients,
              load.done, load.failed, load.seconds, static_cast<double>(load.done) / load.seconds);
  return load.failed == 0 ? 0 : 1;
}
