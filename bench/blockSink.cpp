// bench-block-sink: the upload benchmark's sink. Speaks the upload protocol on 127.0.0.1 (a
// free port, printed as one line), a thread per keep-alive connection, and keeps nothing:
// a form (POST /) is read and dropped and answered with its size; mkblk and bput bodies
// are read, their CRC-32 taken as the service does, and answered with a ctx, the CRC-32
// and the block's offset; mkfile is answered with the file's key and size. Stops when its
// standard input closes.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "benchSupport.h"

namespace {

constexpr std::size_t kBuffer = 1 << 20;

std::string answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The number in path after prefix, up to the next "/".
long long numberAfter(const std::string& path, const std::string& prefix) {
  const std::size_t at = path.find(prefix);
  return at == std::string::npos ? 0 : std::atoll(path.c_str() + at + prefix.size());
}

void serve(int fd) {
  auto buffer = std::make_unique<char[]>(kBuffer);
  std::string pending;
  while (true) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer.get(), kBuffer, 0);
      if (n <= 0) return ::close(fd), void();
      pending.append(buffer.get(), static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    long long length = 0;
    for (std::size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
      std::string name = head.substr(line + 2, 15);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length:") length = std::atoll(head.c_str() + line + 17);
    }
    const bool block = path.starts_with("/mkblk/") || path.starts_with("/bput/");
    uLong crc = crc32(0L, Z_NULL, 0);
    std::string small;  // a mkfile's body
    auto take = [&](const char* data, std::size_t n) {
      if (block) crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
      if (path.starts_with("/mkfile/") && small.size() < 65536) small.append(data, n);
    };
    long long left = length;
    const std::size_t early = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(pending.size())));
    take(pending.data(), early);
    pending.erase(0, early);
    left -= static_cast<long long>(early);
    while (left > 0) {
      const ssize_t n = ::recv(fd, buffer.get(), static_cast<std::size_t>(std::min<long long>(left, kBuffer)), 0);
      if (n <= 0) return ::close(fd), void();
      take(buffer.get(), static_cast<std::size_t>(n));
      left -= n;
    }
    std::string body;
    if (block) {
      const long long offset = path.starts_with("/bput/") ? numberAfter(path.substr(6), "/") : 0;
      body = "{\"ctx\":\"sink\",\"checksum\":\"\",\"crc32\":" + std::to_string(crc) +
             ",\"offset\":" + std::to_string(offset + length) + ",\"expired_at\":" +
             std::to_string(::time(nullptr) + 86400) + "}";
    } else if (path.starts_with("/mkfile/")) {
      body = "{\"key\":\"sink\",\"size\":" + std::to_string(numberAfter(path, "/mkfile/")) + "}";
    } else {
      body = "{\"name\":\"sink\",\"size\":" + std::to_string(length) + "}";
    }
    if (!bucketdesk::bench::sendAll(fd, answer(body))) return ::close(fd), void();
  }
}

}  // namespace

int main() {
  int listener = bucketdesk::bench::listenOnLoopback("bench-block-sink", 256);
  for (int client; (client = bucketdesk::bench::acceptUntilInputCloses(listener)) >= 0;) std::thread(serve, client).detach();
}
