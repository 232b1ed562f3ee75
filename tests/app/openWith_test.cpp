// bucketdesk FILE... against a real window process: the files go to the window that runs
// for the user and display, or start one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandboxProcess.h"
#include "waitFor.h"
#include "windowProcess.h"

namespace bucketdesk {
namespace {

using testing::RunResult;
using testing::SandboxProcess;
using testing::TempDir;
using testing::WindowProcess;

class OpenWithTest : public ::testing::Test {
 protected:
  std::vector<std::string> environment() const {
    return WindowProcess::environmentFor(sandbox, home.path());
  }
  std::string socketPath() const { return home.path() + "/runtime/bucketdesk/window-none"; }
  std::string objectOnceStored(const std::string& key) const { return testing::objectOnceStored(sandbox, key); }
  RunResult start(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), WindowProcess::program());
    return testing::runProgram(arguments, environment());
  }

  SandboxProcess sandbox;
  TempDir home;
};

TEST_F(OpenWithTest, ALaterStartHandsItsFilesToTheRunningWindowAndEnds) {
  WindowProcess window({}, environment());
  ASSERT_TRUE(testing::eventually([&] { return ::access(socketPath().c_str(), F_OK) == 0; }))
      << window.output();
  const std::string one = home.write("files/one.txt", "the first file");
  const std::string two = home.write("files/-two.txt", "a name like an option");

  // A relative name is the later start's own folder's; after -- a name is never an option.
  ASSERT_EQ(::chdir((home.path() + "/files").c_str()), 0);
  RunResult handed = start({"one.txt", "--", "-two.txt"});
  EXPECT_EQ(handed.status, 0) << handed.err;
  EXPECT_EQ(objectOnceStored("one.txt"), "the first file");
  EXPECT_EQ(objectOnceStored("-two.txt"), "a name like an option");
  EXPECT_TRUE(window.running());

  // A start without files only brings the window forward.
  EXPECT_EQ(start({}).status, 0);
  EXPECT_TRUE(window.running());
}

TEST_F(OpenWithTest, WithoutAWindowTheStartOpensOneThatUploadsTheFiles) {
  const std::string file = home.write("three.txt", "the third file");
  WindowProcess window({file}, environment());
  EXPECT_EQ(objectOnceStored("three.txt"), "the third file") << window.output();
  // It is now the window that a later start finds.
  ASSERT_TRUE(testing::eventually([&] { return ::access(socketPath().c_str(), F_OK) == 0; }));
  RunResult later = start({});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_TRUE(window.running());
}

// A window busy with a slow upload takes a later start's file: it waits for its turn, and
// a kill of the window then loses it not; the next start sends it.
TEST_F(OpenWithTest, FilesTakenByABusyWindowSurviveItsKill) {
  const std::string slow = home.write("slow.bin", std::string(1 << 20, 's'));
  const std::string handed = home.write("handed.txt", "taken while busy");
  std::vector<std::string> slowly = environment();
  slowly.push_back("BUCKETDESK_BWLIMIT=64K");
  {
    WindowProcess window({slow}, slowly);
    const std::string queue = home.path() + "/state/bucketdesk/queue";
    ASSERT_TRUE(testing::eventually([&] {
      return ::access(socketPath().c_str(), F_OK) == 0 &&
             testing::fileContents(queue).find("\"running\"") != std::string::npos;
    })) << window.output();
    RunResult later = testing::runProgram({WindowProcess::program(), handed}, slowly);
    EXPECT_EQ(later.status, 0) << later.err;
    window.kill();
  }
  WindowProcess again({}, environment());
  EXPECT_EQ(objectOnceStored("handed.txt"), "taken while busy") << again.output();
}

TEST_F(OpenWithTest, ArgumentsThatAreNotFilesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an unknown option", {"--bogus"}, 2, "bucketdesk: unexpected argument '--bogus'\n"},
      {"an option after a file", {"/tmp/x", "-z"}, 2, "bucketdesk: unexpected argument '-z'\n"},
      {"a profile without a name", {"--profile"}, 2, "bucketdesk: option --profile needs a profile's name\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RunResult result = start(row.arguments);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), row.error) << result.err;
  }
}

TEST_F(OpenWithTest, ASocketFolderOpenToOthersIsNotUsed) {
  ASSERT_EQ(::mkdir((home.path() + "/runtime").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.path() + "/runtime/bucketdesk").c_str(), 0755), 0);
  const std::string file = home.write("five.txt", "the fifth file");
  // The window still opens and uploads; it only does not take files from later starts.
  WindowProcess window({file}, environment());
  EXPECT_EQ(objectOnceStored("five.txt"), "the fifth file");
  EXPECT_TRUE(testing::eventually([&] {
    return window.output().find(home.path() + "/runtime/bucketdesk is not a folder of this user's own that others "
                                              "cannot enter") != std::string::npos;
  })) << window.output();
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace bucketdesk
