#include "trace.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace bucketdesk::trace {
namespace {

std::mutex sinkMutex;
Sink customSink;

void writeDefault(const std::string& line) {
  const char* target = std::getenv("BUCKETDESK_TRACE");
  if (target && std::string_view(target) == "-") {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  if (target && *target) {
    if (std::FILE* file = std::fopen(target, "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
    return;
  }
  // openlog() without an ident uses the program's name.
  syslog(LOG_USER | LOG_DEBUG, "%s", line.c_str());
}

void emit(const std::string& line) {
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

void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex);
  customSink = std::move(sink);
}

}  // namespace bucketdesk::trace
