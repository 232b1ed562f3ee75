/*
 * Finds the state folder from the environment, creates folder chains and swaps in new file
 * contents. Failures are reported through false and errno, so cleanup must not disturb errno. The
 * new text is built under a temporary name in the same folder, which lets rename() swap it in as
 * one step.
 */
#include "stateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fileHandle.h"

namespace bucketdesk {

std::string stateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base = state ? state : "";
  if (base.empty() || base.front() != '/') {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.local/state";
  }
  return base + "/bucketdesk";
}

bool makePrivateFolders(const std::string& folder) {
  for (std::size_t at = 1; at != std::string::npos;) {
    // For "/a/b" this finds the slash at 2 and makes "/a"; the next search finds none, so the
    // whole path is made and the loop ends.
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".saving";
  FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return false;
  const auto failed = [&] {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  };
  // The mode given to open() applies only to a file it creates; a leftover keeps its old mode
  // until here.
  if (::fchmod(file.get(), 0600) != 0) return failed();
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) return failed();
  return true;
}

}  // namespace bucketdesk
