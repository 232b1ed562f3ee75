// bench-file-server FILE: the peer of the download benchmark. Answers every GET on
// 127.0.0.1 (a free port, printed as one line) with the whole of FILE, sent by sendfile(),
// one connection at a time; stops when its standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "benchSupport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-file-server FILE\n");
    return 2;
  }
  const int file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (file < 0 || ::fstat(file, &status) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  int listener = bucketdesk::bench::listenOnLoopback("bench-file-server", 16);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(status.st_size) + "\r\nConnection: close\r\n\r\n";
  for (int client; (client = bucketdesk::bench::acceptUntilInputCloses(listener)) >= 0;) {
    // The request's head, read up to its blank line.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      off_t offset = 0;
      while (offset < status.st_size && ::sendfile(client, file, &offset, static_cast<std::size_t>(status.st_size - offset)) > 0) {
      }
    }
    ::close(client);
  }
}
