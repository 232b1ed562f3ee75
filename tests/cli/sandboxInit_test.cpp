// bucketdesk-sandbox init --listen: client.ini names the address, serve without --listen
// serves it, and the tool works with that client.ini and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cliRun.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A sandbox serving started by the test; stopped with SIGTERM when it goes.
struct Serving {
  pid_t pid = -1;
  std::string address;
  // startServing takes address by reference and fills it in with what the server listens on, so a
  // test can compare it with the address it asked for.
  Serving(const std::vector<std::string>& args, const std::string& log) { pid = startServing(args, log, address); }
  ~Serving() {
    ::kill(pid, SIGTERM);
    // The wait goes on until the child has really ended: a call interrupted by a signal (EINTR) is
    // tried again, while another error ends the loop.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

TEST(SandboxInit, ListenThenServeThenTheToolWithThatFileAlone) {
  TempDir work;
  const std::string dir = work.path() + "/data";
  // The port is picked before init runs because init writes it into client.ini and refuses port 0,
  // so the choice cannot be left to serve.
  const std::string address = "127.0.0.1:" + std::to_string(unusedPort());
  RunResult init = runProgram({sandboxBinary(), "init", "--data", dir, "--listen", address});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string config = dir + "/client.ini";
  // The printed serve command carries no --listen: client.ini already names the address, and the
  // test follows exactly these instructions below.
  EXPECT_THAT(init.out, HasSubstr("\n  bucketdesk-sandbox serve --data " + dir + "\n  bucketdesk-cli --config " + config +
                                  " list\n"));
  EXPECT_THAT(init.out, EndsWith("wrote the settings file, which names " + address + ":\n" + config + "\n"));

  // Declared after work, so it is destroyed first: the server has stopped before the folder that
  // holds its data and log goes.
  Serving serving({sandboxBinary(), "serve", "--data", dir}, work.path() + "/serve.log");
  EXPECT_EQ(serving.address, address);

  // The path of client.ini is the one setting passed on, so address, bucket and keys have to come
  // out of the file init wrote.
  const std::vector<std::string> environment = cleanEnvironment({"BUCKETDESK_CONFIG=" + config});
  RunResult uploaded = runCli({"upload", work.write("a.txt", "served")}, environment);
  ASSERT_EQ(uploaded.status, 0) << uploaded.err;
  RunResult listed = runCli({"list"}, environment);
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The second column is the size: "served" has 6 bytes.
  EXPECT_THAT(listed.out, StartsWith("a.txt\t6\t"));
  // download_url names it too.
  RunResult got = runCli({"get", "a.txt", "-o", work.path() + "/got.txt"}, environment);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(fileContents(work.path() + "/got.txt"), "served");
}

// --listen on a folder that has its client.ini points the file there, keeping its other
// lines and its mode; without --listen the file is kept.
TEST(SandboxInit, ListenPointsAnExistingSettingsFile) {
  TempDir work;
  const std::string dir = work.path() + "/data";
  ASSERT_EQ(runProgram({sandboxBinary(), "init", "--data", dir}).status, 0);
  const std::string config = dir + "/client.ini";
  const std::string before = fileContents(config);
  // Pins the starting address, so that the first case below is a real change from port 9400 to
  // 9555.
  ASSERT_THAT(before, HasSubstr("list_host = 127.0.0.1:9400\n"));
  // The added line is one init would not write by itself. A file rebuilt from scratch would lose
  // it, and the connectTimeout check in each case would fail.
  work.write("data/client.ini", before + "connect_timeout = 7\n");
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  // The cases run in order on one folder and each starts from the file the one before left: 9400
  // becomes 9555, stays 9555 twice, then becomes 9556. Reordering them changes which message is
  // right.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string said;
    std::string host;
  } cases[] = {
      {"pointed", {"--listen", "127.0.0.1:9555"}, "pointed the existing settings file at 127.0.0.1:9555:", "127.0.0.1:9555"},
      {"the same again", {"--listen", "127.0.0.1:9555"}, "kept the existing settings file, which names 127.0.0.1:9555:",
       "127.0.0.1:9555"},
      {"without --listen", {}, "kept the existing settings file, which names 127.0.0.1:9555:", "127.0.0.1:9555"},
      {"another bucket", {"--bucket", "second", "--listen", "127.0.0.1:9556"},
       "pointed the existing settings file at 127.0.0.1:9556:", "127.0.0.1:9556"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {sandboxBinary(), "init", "--data", dir};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult init = runProgram(args);
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_THAT(init.out, EndsWith(c.said + "\n" + config + "\n"));
    const Settings settings = loadSettings(config);
    EXPECT_EQ(settings.bucket, "demo");  // the file keeps naming the first bucket
    EXPECT_EQ(settings.listHost.prefix(), "http://" + c.host);
    EXPECT_EQ(settings.uploadHost.prefix(), "http://" + c.host);
    // manageHost is optional; a missing one turns into an empty Endpoint, so the comparison fails
    // with a readable message instead of reading an absent value.
    EXPECT_EQ(settings.manageHost.value_or(Endpoint{}).prefix(), "http://" + c.host);
    // The path ends in demo in the last case too, although that run passes --bucket second: the
    // address moves, the bucket does not.
    EXPECT_EQ(settings.downloadUrl, "http://" + c.host + "/download/demo");
    EXPECT_EQ(settings.connectTimeout, 7);
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions to
    // compare with the chmod above.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(SandboxInit, Refusals) {
  TempDir work;
  const std::string dir = work.path() + "/data";
  ASSERT_EQ(runProgram({sandboxBinary(), "init", "--data", dir}).status, 0);
  const std::string config = fileContents(dir + "/client.ini");
  // Cuts the file off where list_host begins and puts an https address there. The lines before it
  // stay, so serve still finds a settings file but cannot take ADDR:PORT from it.
  work.write("data/client.ini", config.substr(0, config.find("list_host")) + "list_host = https://example.com\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"init on port 0", {"init", "--data", dir, "--listen", "127.0.0.1:0"}, "init --listen needs the port the clients will reach"},
      {"init without a port", {"init", "--data", dir, "--listen", "127.0.0.1"}, "--listen takes ADDR:PORT"},
      {"serve an address that is none", {"serve", "--data", dir},
       dir + "/client.ini names list_host = https://example.com, which is no ADDR:PORT to serve; give --listen "
             "ADDR:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {sandboxBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = runProgram(argv);
    // Each refusal has the same shape: status 2, nothing on standard output, and a message on
    // standard error that starts with the program's name.
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, StartsWith("bucketdesk-sandbox: ")) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
