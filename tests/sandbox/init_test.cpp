/*
 * Runs the sandbox binary and checks what can be seen from outside: exit status, output, file
 * modes and contents, and how the service ends on a signal. One-shot commands go through
 * runProgram, while tests that need a live service create a SandboxProcess and read its
 * credentials from its settings. The refusal and signal tests are tables of cases, each traced by
 * name so that a failure tells which row broke. The small helpers read modes and text from the
 * file system, and from /proc for the state of a process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  // Throwing keeps a missing path from passing as mode 0.
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  // The mask drops the file type bits, so a directory's 040700 compares as 0700.
  return info.st_mode & 07777;
}

// A file that cannot be opened gives an empty string; stateOf turns that into '?'.
std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Init, CreatesAPrivateDirectoryAndACompleteSettingsFile) {
  TempDir work;
  const std::string dir = work.path() + "/data";
  RunResult init = runProgram({sandboxBinary(), "init", "--data", dir});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_THAT(init.out, EndsWith("\n" + dir + "/client.ini\n"));  // its path is the last line
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/client.ini"), 0600u);

  Settings settings = loadSettings(dir + "/client.ini");
  EXPECT_EQ(settings.bucket, "demo");
  EXPECT_THAT(settings.accessKey, MatchesRegex("[A-Za-z0-9_-]{40}"));
  EXPECT_THAT(settings.secretKey, MatchesRegex("[A-Za-z0-9_-]{40}"));
  EXPECT_NE(settings.accessKey, settings.secretKey);
  EXPECT_EQ(settings.listHost.prefix(), "http://127.0.0.1:9400");
  EXPECT_EQ(settings.uploadHost.prefix(), "http://127.0.0.1:9400");
  // The secret belongs in client.ini alone and must not reach the terminal.
  EXPECT_THAT(init.out, ::testing::Not(HasSubstr(settings.secretKey)));
}

TEST(Init, AgainKeepsTheAccountAndAddsTheBucket) {
  SandboxProcess sandbox;
  Settings before = sandbox.settings();
  // Taken before any bucket is added, so the comparison below shows a rewrite by either addBucket
  // call.
  const std::string config = contentOf(sandbox.configPath());
  ASSERT_EQ(uploadAs(sandbox, "first.txt", "in demo").status, 200);

  sandbox.addBucket("second");
  sandbox.addBucket("second");  // a bucket it has already: no change
  // client.ini keeps naming the first bucket.
  EXPECT_EQ(contentOf(sandbox.configPath()), config);
  struct Case {
    const char* name;
    std::string bucket;
    std::size_t objects;
  };
  const Case cases[] = {{"the first bucket keeps its object", "demo", 1}, {"the added bucket is empty", "second", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing with the keys read before the additions makes status 200 show that the account is
    // unchanged too.
    Answer answer = postListing(sandbox, "bucket=" + c.bucket, before.accessKey, before.secretKey);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["items"].size(), c.objects);
  }
}

TEST(Serve, RefusesClearlyWhatItCannotServe) {
  SandboxProcess running;
  TempDir work;
  const std::string other = work.path() + "/other";
  // Initialised properly, so the cases that use it fail for their port or their options and not
  // for their directory.
  ASSERT_EQ(runProgram({sandboxBinary(), "init", "--data", other}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 1 is for a well-formed command that cannot run, 2 for a wrong command line. The case of
  // a directory already served listens on port 0, which lets the system choose a free port, so a
  // port conflict cannot be the cause.
  const Case cases[] = {
      {"directory not initialised", {"serve", "--data", work.path() + "/absent"}, 1, "not an initialised sandbox"},
      {"port taken", {"serve", "--data", other, "--listen", running.address()}, 1, "Address already in use"},
      {"directory served already", {"serve", "--data", running.dataDir() + "/sandbox", "--listen", "127.0.0.1:0"},
       1, "already served"},
      {"listen without a port", {"serve", "--data", other, "--listen", "127.0.0.1"}, 2, "ADDR:PORT"},
      {"unknown option", {"serve", "--data", other, "--verbose", "yes"}, 2, "unknown option --verbose"},
      {"no command", {}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {sandboxBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = runProgram(argv);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
  }
}

// The state letter of /proc/PID/stat: 'Z' once the process has ended (its parent,
// the fixture, has not reaped it yet).
char stateOf(pid_t pid) {
  std::string stat = contentOf("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from. In "42 (x y) Z 1" it is at index 7 and the state at index 9.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(Serve, StopsWithinTwoSecondsOnSigintOrSigterm) {
  struct Case {
    const char* name;
    int signal;
    bool uploadInProgress;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGTERM during an upload", SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProcess sandbox;
    ASSERT_EQ(uploadAs(sandbox, "one.txt", "a request first").status, 200);
    // Opened in every case: without an upload it is an idle connection, which must not delay the
    // stop either.
    RawConnection stalled(sandbox.address());
    if (c.uploadInProgress) {
      Settings s = sandbox.settings();
      // Larger than what an upload holds in memory before it makes its staged file.
      std::string body =
          uploadForm("stall", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)), std::string(1 << 20, 'n'));
      stalled.send(uploadHead(sandbox, "multipart/form-data; boundary=stall", body.size()));
      // The four bytes held back are "--" and the line end; Content-Length counts them, so the
      // request stays unfinished.
      stalled.send(body.substr(0, body.size() - 4));  // all but the closing delimiter
      // Without this wait the signal could arrive before the staged file exists, and the check
      // that "tmp" is empty would show nothing.
      ASSERT_TRUE(eventually([&] { return !storedFiles(sandbox, "tmp").empty(); }));
    }
    auto start = std::chrono::steady_clock::now();
    ::kill(sandbox.pid(), c.signal);
    EXPECT_TRUE(eventually([&] { return stateOf(sandbox.pid()) == 'Z'; }, std::chrono::seconds(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_THAT(storedFiles(sandbox, "tmp"), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace bucketdesk::testing
