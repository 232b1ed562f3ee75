/*
 * Checks how a profile, an environment variable or an option decides which bucket the tool works
 * on. The fixture starts a sandbox with two buckets and writes a settings file for them, and the
 * tests run the tool on that file through run(). Some tests first append profiles to the file or
 * write a second one. Where objects are involved, the tests look at what was stored or read, so a
 * command that went to the wrong bucket is noticed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cliRun.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A sandbox of two buckets, demo and second, and a settings file whose default profile
// names demo and whose profile "second" names second, with its own download address.
class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.addBucket("second");
    Settings settings = sandbox.settings();
    // Must come before the append: the default settings are written first, and the lines of the
    // new section follow its header at the end of the file. The stream is a temporary, so the text
    // is flushed and closed before the tool can read it.
    saveSettings(settings, config);
    std::ofstream(config, std::ios::app) << "[profile second]\nbucket = second\ndownload_url = "
                                         << sandbox.downloadUrl("second") << "\n";
  }
  // The tool run on that file, with extra variables.
  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    // Built on cleanEnvironment, so the choice of bucket comes from the settings file and from
    // what a case passes in extra.
    std::vector<std::string> environment = {"BUCKETDESK_CONFIG=" + config};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return runCli(args, cleanEnvironment(environment));
  }

  SandboxProcess sandbox;
  TempDir files;
  // Initialized from files, so it must stay declared after it: members are constructed in the
  // order of their declaration.
  const std::string config = files.path() + "/bucketdesk.ini";
};

TEST_F(Profiles, BucketsListsTheAccountsBucketsAndMarksTheChosenOne) {
  Settings keysOnly = sandbox.settings();
  // Leaves a file with keys but no bucket, to show that listing the buckets does not need one.
  keysOnly.bucket.clear();
  const std::string keysFile = files.path() + "/keys.ini";
  saveSettings(keysOnly, keysFile);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    // The chosen bucket's line starts with "* ", the others with two spaces. A choice missing from
    // the account's list, such as "shared", marks no line and is still a success.
    std::string out;
  } cases[] = {
      {"the default profile", {"buckets"}, {}, "* demo\n  second\n"},
      {"--profile", {"--profile", "second", "buckets"}, {}, "  demo\n* second\n"},
      {"BUCKETDESK_PROFILE", {"buckets"}, {"BUCKETDESK_PROFILE=second"}, "  demo\n* second\n"},
      {"--bucket", {"buckets", "--bucket=second"}, {}, "  demo\n* second\n"},
      {"a bucket the account does not list", {"buckets", "--bucket", "shared"}, {}, "  demo\n  second\n"},
      {"settings without a bucket", {"--config", keysFile, "buckets"}, {}, "  demo\n  second\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = run(c.args, c.environment);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  // A wrong secret must fail the command with nothing on standard output, so a refusal cannot pass
  // for an account without buckets.
  RunResult refused = run({"buckets"}, {"BUCKETDESK_SECRET_KEY=not-the-secret"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_THAT(refused.err, StartsWith("bucketdesk-cli: buckets failed: "));
  EXPECT_THAT(refused.err, HasSubstr("401"));
}

// Each way of choosing a bucket takes upload, list and get to that bucket and no other.
TEST_F(Profiles, ProfileAndBucketChooseTheBucketOfUploadListAndGet) {
  struct Case {
    const char* name;
    std::vector<std::string> choice;
    std::vector<std::string> environment;
    const char* bucket;
    // The bucket where the uploaded key must not turn up.
    const char* other;
  } cases[] = {
      {"the default profile", {}, {}, "demo", "second"},
      {"--profile", {"--profile", "second"}, {}, "second", "demo"},
      {"BUCKETDESK_PROFILE", {}, {"BUCKETDESK_PROFILE=second"}, "second", "demo"},
      {"--bucket", {"--bucket", "second"}, {}, "second", "demo"},
      {"--bucket back to the default's", {"--profile", "second", "--bucket", "demo"}, {}, "demo", "second"},
  };
  // Gives each case its own key, case1.txt to case5.txt. The sandbox is shared, and several cases
  // write to the same bucket, so a repeated key would meet the object of an earlier case.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "case" + std::to_string(++number) + ".txt";
    const std::string bytes = std::string("bytes of ") + c.name;
    // Takes the arguments by value, so adding the options of the case does not touch the caller's
    // list. The options go after the command and its operands.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.choice.begin(), c.choice.end());
      return run(args, c.environment);
    };
    RunResult upload = with({"upload", files.write(key, bytes)});
    ASSERT_EQ(upload.status, 0) << upload.err;

    RunResult listed = with({"list", "--prefix", key});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // For the first case the content is "bytes of the default profile", 28 bytes, so the line must
    // start with case1.txt, a tab, 28 and a tab.
    EXPECT_THAT(listed.out, StartsWith(key + "\t" + std::to_string(bytes.size()) + "\t"));
    RunResult elsewhere = run({"--bucket", c.other, "list", "--prefix", key});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    // An empty listing with status 0 tells "not in this bucket" apart from a listing that failed.
    EXPECT_EQ(elsewhere.out, "");

    const std::string saved = files.path() + "/got-" + key;
    RunResult got = with({"get", key, "-o", saved});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(fileContents(saved), bytes);
    // Saves to another path, so this attempt cannot disturb the file that was just compared.
    RunResult missing = run({"--bucket", c.other, "get", key, "-o", saved + ".other"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("no such object in the bucket"));
  }
}

// A download address that does not end in the bucket's name cannot be pointed at
// another bucket: get says so instead of reading the first bucket's object.
TEST_F(Profiles, AnotherBucketNeedsADownloadAddressOfItsOwn) {
  // The same key holds different bytes in each bucket, so the content alone tells which bucket a
  // download read.
  ASSERT_EQ(run({"upload", files.write("same.txt", "in demo")}).status, 0);
  ASSERT_EQ(run({"--bucket", "second", "upload", files.write("same.txt", "in second")}).status, 0);
  // "fixed" names the bucket with a trailing "/"; "hidden" ends in a path that is not the bucket's name.
  std::ofstream(config, std::ios::app) << "[profile fixed]\ndownload_url = " << sandbox.downloadUrl() << "/\n"
                                       << "[profile hidden]\ndownload_url = http://" << sandbox.address()
                                       << "/download/demo-files\n";
  // Both cases ask for "second" through a profile whose address is not that bucket's. For "fixed"
  // the last part, demo, can be exchanged in spite of the slash. For "hidden" it is demo-files,
  // which merely begins with the bucket's name, so the tool must stop with status 2 and save
  // nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string content;
    std::string err;
  } cases[] = {
      {"an address ending in the bucket, with a slash", {"--profile", "fixed", "--bucket", "second"}, 0, "in second", ""},
      {"an address that names no bucket", {"--profile", "hidden", "--bucket", "second"}, 2, "",
       "No download address is set"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = files.path() + "/out" + std::to_string(++number);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"get", "same.txt", "-o", saved});
    RunResult got = run(args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(fileContents(saved), c.content);
    // An empty expectation is compared exactly, because HasSubstr("") would match whatever text
    // was printed.
    if (c.err.empty()) EXPECT_EQ(got.err, "");
    else EXPECT_THAT(got.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
