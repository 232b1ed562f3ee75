/*
 * Runs the tool's mv, cp and delete against a sandbox and checks exit status, messages and the
 * keys left behind. Each test seeds a sandbox of its own and runs its commands one after another,
 * so a later command meets the keys that earlier ones left. The result is read back through the
 * tool's own list command. One test covers single objects and wrong command lines, the others
 * thousands of keys at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliRun.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The keys the tool lists.
std::vector<std::string> listedKeys(const SandboxProcess& sandbox) {
  RunResult listed = runCli({"list"}, sandboxEnvironment(sandbox));
  std::vector<std::string> keys;
  // The key is the first field of a listed line; the order of the listing is kept, and the tests
  // below rely on it.
  for (const std::string& line : lines(listed.out)) keys.push_back(fields(line).front());
  return keys;
}

TEST(MoveCopy, OneObject) {
  SandboxProcess sandbox;
  sandbox.seed(3, "f-");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 0 when the command did its work, 1 when the service refused it, 2 when the command line
    // itself is wrong.
    int status;
    std::string err;
  };
  // The order matters, as each case builds on the one before. The first move turns f-0000000 into
  // renamed, so moving it again finds no source. The copy creates copied, which first blocks
  // f-0000001 and is then replaced by it with --overwrite. The last three stop at the command line
  // and change nothing.
  const Case cases[] = {
      {"move", {"mv", "f-0000000", "renamed"}, 0, ""},
      {"copy", {"cp", "renamed", "copied"}, 0, ""},
      {"missing source", {"mv", "f-0000000", "x"}, 1, "bucketdesk-cli: mv f-0000000: no such object in the bucket (HTTP/1.1 612 No Such Entry)\n"},
      {"existing destination", {"cp", "f-0000001", "copied"}, 1,
       "bucketdesk-cli: cp f-0000001: copied already exists in the bucket (HTTP/1.1 614 File Exists; use --overwrite to replace it)\n"},
      {"replaced with --overwrite", {"mv", "f-0000001", "copied", "--overwrite"}, 0, ""},
      {"no destination", {"mv", "f-0000002"}, 2, "bucketdesk-cli: mv needs SRC and DEST\nTry 'bucketdesk-cli --help'.\n"},
      {"--recursive without a folder", {"cp", "f-0000002", "x", "--recursive"}, 2,
       "bucketdesk-cli: option --recursive needs a SRC that ends with \"/\"\nTry 'bucketdesk-cli --help'.\n"},
      {"--recursive elsewhere", {"delete", "f-0000002", "--recursive"}, 2,
       "bucketdesk-cli: option --recursive applies to mv and cp only\nTry 'bucketdesk-cli --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, sandboxEnvironment(sandbox));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_THAT(listedKeys(sandbox), ElementsAre("copied", "f-0000002", "renamed"));
}

TEST(MoveCopy, RecursiveGoesThroughBatches) {
  SandboxProcess sandbox;
  sandbox.seed(2500, "photos/");
  // Shares the letters of "photos/" but not the slash. The count of 2500 below, not 2501, shows
  // that this key is left out.
  sandbox.seed(1, "photosX/");
  // The destination has no trailing slash; the move from "backup/" that follows finds all 2500
  // objects, so the tool must have added it.
  RunResult copied = runCli({"cp", "photos/", "backup", "--recursive"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.err, "copied 2500 of 2500 objects\n");
  RunResult moved = runCli({"mv", "backup/", "old/", "-r"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.err, "moved 2500 of 2500 objects\n");
  std::vector<std::string> keys = listedKeys(sandbox);
  // 2500 under old/, 2500 under photos/ and the one photosX/ key; backup/ is empty after the move.
  // The assertion also guards the fixed indexes below.
  ASSERT_EQ(keys.size(), 5001u);
  EXPECT_EQ(keys[0], "old/0000000");
  EXPECT_EQ(keys[2499], "old/0002499");
  EXPECT_EQ(keys[2500], "photos/0000000");
  EXPECT_EQ(keys[5000], "photosX/0000000");

  // Onto existing keys without --overwrite: each one fails and is named.
  RunResult again = runCli({"cp", "photos/", "old/", "--recursive"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(again.status, 1);
  std::vector<std::string> errors = lines(again.err);
  // One line for each of the 2500 refused copies, then the summary at index 2500.
  ASSERT_EQ(errors.size(), 2501u);
  EXPECT_EQ(errors[0], "bucketdesk-cli: cp photos/0000000: old/0000000 already exists in the bucket (HTTP/1.1 614 File "
                       "Exists; use --overwrite to replace it)");
  EXPECT_EQ(errors[2500], "copied 0 of 2500 objects");
}

TEST(Delete, ManyKeysInBatchesAgainstTheSandbox) {
  SandboxProcess sandbox;
  sandbox.seed(2100, "d/");
  std::vector<std::string> args = {"delete"};
  for (int i = 0; i < 2100; ++i) {
    char key[16];
    // Number 1500 is swapped for a key that was not seeded, so 2099 deletions can succeed and one
    // must fail. A key takes nine characters and the terminating zero, which fits the 16 bytes.
    std::snprintf(key, sizeof key, "d/%07d", i == 1500 ? 9999 : i);
    args.push_back(key);
  }
  RunResult run = runCli(args, sandboxEnvironment(sandbox));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "bucketdesk-cli: delete d/0009999: no such object in the bucket (HTTP/1.1 612 No Such Entry)\n");
  // d/0001500 was never named, so it stays. Nothing else does, which shows that the missing key in
  // the middle did not stop the deletions around it.
  EXPECT_THAT(listedKeys(sandbox), ElementsAre("d/0001500"));
  // The requests' log lines trail their answers.
  EXPECT_THAT(waitFor([&] { return sandbox.log(); },
                      [](const std::string& log) { return log.find("POST /batch") != std::string::npos; }),
              HasSubstr("POST /batch"));
}

}  // namespace
}  // namespace bucketdesk::testing
