/*
 * Turns each message into one line of text and hands it, under a single mutex, to the sink that
 * was set or else to stderr, a file or the system log.
 */
#include "trace.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "fileHandle.h"

namespace bucketdesk::trace {
namespace {

std::mutex sinkMutex;
Sink customSink;

void writeDefault(const std::string& line) {
  // Looked up again for every line; unset or empty means the system log.
  const char* target = std::getenv("BUCKETDESK_TRACE");
  if (target && std::string_view(target) == "-") {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  if (target && *target) {
    // The trace holds policies, signing strings and keys: a new file is the owner's only.
    FileHandle file(::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (file) {
      std::string text = line + "\n";
      // A write may take only part: if 4 of 10 bytes go out, the next starts at byte 4. An
      // interrupted one is repeated, any other failure drops the rest.
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    return;
  }
  // openlog() without an ident uses the program's name.
  syslog(LOG_USER | LOG_DEBUG, "%s", line.c_str());
}

void emit(const std::string& line) {
  // Held while the sink runs, so a sink must not trace or call setSink itself: the mutex is not
  // recursive.
  std::lock_guard lock(sinkMutex);
  if (customSink) customSink(line);
  else writeDefault(line);
}

}  // namespace

void message(std::string_view text) { emit(std::string(text)); }

void message(std::string_view text, std::string_view tag) {
  emit(std::string(tag) + ": " + std::string(text));
}

void integer(std::int64_t value) { emit(std::to_string(value)); }

// An empty sink brings the default output back.
void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex);
  customSink = std::move(sink);
}

}  // namespace bucketdesk::trace
