#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cliRun.h"

namespace bucketdesk::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTryHelp = "Try 'bucketdesk-cli --help'.\n";

// Runs that end before any request: the command line and the settings decide.
TEST(Usage, ExitStatusAndMessages) {
  TempDir dir;
  const std::string empty = dir.write("empty.ini", "");
  const std::string noConfig = "BUCKETDESK_CONFIG=" + empty;
  const std::vector<std::string> account = {noConfig, "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak"};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    int status;
    Matcher<const std::string&> out;
    Matcher<const std::string&> err;
  };
  const Case cases[] = {
      {"no arguments", {}, {}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: no command given\n"), HasSubstr("Usage: bucketdesk-cli"))},
      {"unknown command", {"frobnicate"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: unknown command 'frobnicate'\n" + kTryHelp},
      {"unknown option", {"list", "--every"}, {}, 2, IsEmpty(), "bucketdesk-cli: unknown option '--every'\n" + kTryHelp},
      {"extra argument to list", {"list", "more"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: unexpected argument 'more'\n" + kTryHelp},
      {"--key with two files", {"upload", "a.txt", "b.txt", "--key", "k"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key takes one file only\n" + kTryHelp},
      {"--key without a file", {"upload", "--key=k"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key takes one file only\n" + kTryHelp},
      {"--key without a name", {"upload", "a.txt", "--key"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key needs a name\n" + kTryHelp},
      {"--key with list", {"list", "--key", "k"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key applies to upload only\n" + kTryHelp},
      {"--overwrite without a file", {"upload", "--overwrite"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --overwrite needs a FILE (the upload_file setting is always named by its content)\n" +
           kTryHelp},
      {"--json with upload", {"upload", "--json"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --json applies to list and ls only\n" + kTryHelp},
      {"--max with upload", {"upload", "--max", "3"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max applies to list and ls only\n" + kTryHelp},
      {"--prefix with upload", {"upload", "--prefix=a"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --prefix applies to list and delete only\n" + kTryHelp},
      {"--max without a number", {"list", "--max"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max needs a number of objects\n" + kTryHelp},
      {"--max not a number", {"list", "--max", "ten"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max needs a whole number of objects, not 'ten'\n" + kTryHelp},
      {"--max negative", {"list", "--max=-1"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max needs a whole number of objects, not '-1'\n" + kTryHelp},
      {"--prefix without a value", {"list", "--prefix"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --prefix needs a key prefix\n" + kTryHelp},
      {"--config without a file", {"list", "--config"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --config needs a file\n" + kTryHelp},
      {"--help", {"--help"}, {}, 0,
       AllOf(StartsWith("Usage: bucketdesk-cli"), HasSubstr("list [--prefix P] [--delimiter D] [--max N] [--json]"),
             HasSubstr("upload [FILE...] [--key NAME] [--overwrite]"),
             HasSubstr("--config FILE")),
       IsEmpty()},
      {"--help after a command", {"list", "--help"}, {}, 0, StartsWith("Usage: bucketdesk-cli"), IsEmpty()},
      {"--version", {"--version"}, {}, 0, "bucketdesk-cli " BUCKETDESK_VERSION "\n", IsEmpty()},
      {"every account setting missing", {"list"}, {noConfig}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr("bucket, access key, secret key"), HasSubstr(empty),
             HasSubstr("BUCKETDESK_BUCKET"), HasSubstr("BUCKETDESK_ACCESS_KEY"), HasSubstr("BUCKETDESK_SECRET_KEY"))},
      {"secret key missing for upload", {"upload", "a.txt"}, account, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr("secret key"), HasSubstr("secret_key"), HasSubstr(empty),
             HasSubstr("BUCKETDESK_SECRET_KEY"), Not(HasSubstr("BUCKETDESK_BUCKET")))},
      {"--config names a missing file", {"--config", dir.path() + "/absent.ini", "list"}, {}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr(dir.path() + "/absent.ini"))},
      {"unusable timeout", {"list"}, {noConfig, "BUCKETDESK_CONNECT_TIMEOUT=soon"}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr("connect_timeout"), HasSubstr("BUCKETDESK_CONNECT_TIMEOUT"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, cleanEnvironment(c.environment));
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, c.out);
    EXPECT_THAT(run.err, c.err);
  }
}

}  // namespace
}  // namespace bucketdesk::testing
