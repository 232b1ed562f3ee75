/*
 * Checks the file that BUCKETDESK_TRACE names, both its permissions and its exact text. Each test
 * redirects the trace into a temporary folder, writes through the trace functions and reads the
 * file back from disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sandboxProcess.h"
#include "trace.h"

namespace bucketdesk {
namespace {

using testing::TempDir;

// A file that cannot be opened reads as empty text.
std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Drops the file type and keeps the permission bits; 0 stands for a file that cannot be examined.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sends the trace to path (BUCKETDESK_TRACE) while alive, under a permissive umask.
class TraceFile {
 public:
  // With umask 022 a file created as 0666 would become 0644, so a result of 0600 has to come from
  // the trace code.
  explicit TraceFile(const std::string& path) : oldMask(::umask(022)) {
    ::setenv("BUCKETDESK_TRACE", path.c_str(), 1);
  }
  ~TraceFile() {
    ::unsetenv("BUCKETDESK_TRACE");
    ::umask(oldMask);
  }

 private:
  mode_t oldMask;
};

TEST(Trace, ANewTraceFileIsTheOwnersOnly) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  TraceFile redirect(path);
  trace::message("{\"scope\":\"demo\"}");
  trace::message("/list?bucket=demo\n", "signingStr");
  EXPECT_EQ(modeOf(path), 0600u);
  // The second message brings its own newline and the trace adds one.
  EXPECT_EQ(contents(path), "{\"scope\":\"demo\"}\nsigningStr: /list?bucket=demo\n\n");
}

TEST(Trace, AnExistingTraceFileKeepsItsModeAndIsAppendedTo) {
  TempDir dir;
  const std::string path = dir.write("trace.log", "earlier\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TraceFile redirect(path);
  trace::integer(1448700000);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(contents(path), "earlier\n1448700000\n");
}

}  // namespace
}  // namespace bucketdesk
