#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

namespace bucketdesk {

// A file descriptor that closes itself; -1 holds nothing.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~FileHandle() { close(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Closes early, e.g. before the file is renamed.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

// Closes a directory stream: std::unique_ptr<DIR, CloseDir>.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace bucketdesk
