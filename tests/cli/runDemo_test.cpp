#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliRun.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The lines of the commands that the no-display message prints, without their indent.
std::vector<std::string> printedCommands(const std::string& message) {
  std::vector<std::string> commands;
  for (const std::string& line : lines(message))
    if (line.starts_with("  ")) commands.push_back(line.substr(2));
  return commands;
}

// Without a display, ./dev.sh run's first step says so on standard error and prints
// commands that work as printed: a configure step first (a fresh clone has no build
// folder), then the build, the sandbox's init and serve, and the tool's list and upload
// on the address the sandbox was asked to serve.
TEST(RunDemo, WithoutADisplayThePrintedCommandsWork) {
  TempDir home;
  const std::string listen = "127.0.0.1:" + std::to_string(unusedPort());
  const std::vector<std::string> environment = {"HOME=" + home.path(),
                                                "XDG_DATA_HOME=" + home.path() + "/data",
                                                "XDG_CONFIG_HOME=" + home.path() + "/config",
                                                "DISPLAY=",
                                                "WAYLAND_DISPLAY=",
                                                "QT_QPA_PLATFORM=",
                                                "BUCKETDESK_CONFIG=",
                                                "BUILD_DIR=" BUCKETDESK_BUILD_DIR,
                                                "BUCKETDESK_SANDBOX_LISTEN=" + listen};
  RunResult check = runProgram({BUCKETDESK_SOURCE_DIR "/scripts/run-demo.sh", "--display-check"}, environment);
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, IsEmpty());
  EXPECT_THAT(check.err, HasSubstr("there is no display"));
  const std::vector<std::string> commands = printedCommands(check.err);
  ASSERT_THAT(commands, SizeIs(9)) << check.err;
  EXPECT_THAT(commands[0], StartsWith("cmake -S " BUCKETDESK_SOURCE_DIR " -B " BUCKETDESK_BUILD_DIR " "));
  EXPECT_EQ(commands[1], "cmake --build " BUCKETDESK_BUILD_DIR " --target bucketdesk-cli bucketdesk-sandbox");
  EXPECT_THAT(commands[3], HasSubstr(" serve --data ")) << commands[3];
  EXPECT_THAT(commands[3], HasSubstr(" --listen " + listen + " &"));

  // The rest as a script, as a user would paste it. The two cmake lines are not run:
  // they would configure again the very build folder this suite runs from.
  // Whatever happens, the sandbox started in the background does not outlive the script.
  std::string script = "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n";
  for (std::size_t i = 2; i < commands.size(); ++i) script += commands[i] + "\n";
  RunResult run = runProgram({"/bin/bash", "-c", script}, environment);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("listening on http://" + listen));
  EXPECT_THAT(run.out, HasSubstr("\"size\": ")) << "the upload's answer";
}

}  // namespace
}  // namespace bucketdesk::testing
