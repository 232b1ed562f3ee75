#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "cliRun.h"
#include "listing.h"

namespace bucketdesk::testing {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(Upload, SendsTheFileAndPrintsTheAnswer) {
  SandboxProcess sandbox;
  TempDir files;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string size;
  };
  const Case cases[] = {
      {"file named on the command line", {"upload", files.write("named.txt", "named")}, {}, "5"},
      {"upload_file setting", {"upload"}, {"BUCKETDESK_UPLOAD_FILE=" + files.write("setting.txt", "from setting")},
       "12"},
      {"empty file", {"upload", files.write("empty.txt", "")}, {}, "0"},
      {"name after --", {"upload", "--", files.write("--json", "dashes")}, {}, "6"},
  };
  std::size_t objects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, sandboxEnvironment(sandbox, c.environment));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, Not(IsEmpty()));
    EXPECT_THAT(run.err, IsEmpty());  // not a terminal: no progress
    Listing listing = parseListing(sandbox.listingAnswer());
    EXPECT_THAT(listing.rows, SizeIs(++objects));
    EXPECT_THAT(listing.rows, Contains(Field(&ListingRow::fsize, c.size)));
  }
}

TEST(Upload, MissingFileFailsBeforeAnyConnection) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string absent = files.path() + "/absent.txt";

  RunResult named = runCli({"upload", absent}, sandboxEnvironment(sandbox));
  EXPECT_EQ(named.status, 1);
  EXPECT_THAT(named.out, IsEmpty());
  EXPECT_EQ(named.err, "bucketdesk-cli: " + absent + ": No such file or directory\n");

  // The default upload_file, a path from another system, is missing here too.
  RunResult fallback = runCli({"upload"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(fallback.status, 1);
  EXPECT_THAT(fallback.err, StartsWith("bucketdesk-cli: upload failed: "));
  EXPECT_THAT(fallback.err, HasSubstr(kDefaultUploadFile));

  EXPECT_THAT(sandbox.log(), Not(HasSubstr("POST")));
  // The log does show an upload that is sent.
  ASSERT_EQ(runCli({"upload", files.write("present.txt", "here")}, sandboxEnvironment(sandbox)).status, 0);
  EXPECT_THAT(sandbox.log(), HasSubstr("POST"));
}

TEST(Upload, WrongSecretFailsWithTheStatusLine) {
  SandboxProcess sandbox;
  TempDir files;
  RunResult run = runCli({"upload", files.write("a.txt", "a")},
                         sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, "bucketdesk-cli: a.txt: HTTP/1.1 401 Unauthorized\n");
}

// Every draw of a progress line starts with "\rupload".
std::vector<std::string> progressDraws(const std::string& screen) {
  std::vector<std::string> draws;
  const std::string mark = "\rupload";
  for (auto at = screen.find(mark); at != std::string::npos; at = screen.find(mark, at + 1)) {
    auto end = screen.find_first_of("\r\n", at + 1);
    draws.push_back(screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  }
  return draws;
}

TEST(Upload, ShowsThrottledProgressOnATerminal) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string path = files.write("big.bin", std::string(8 << 20, 'b'));

  auto started = std::chrono::steady_clock::now();
  RunResult run = runCliOnTerminal({"upload", path}, sandboxEnvironment(sandbox));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::vector<std::string> draws = progressDraws(run.out);
  ASSERT_THAT(draws, Not(IsEmpty())) << run.out;
  // 257 blocks of 32 KiB move; at most ten redraws a second, plus the first and the last.
  EXPECT_LE(draws.size(), 2 + static_cast<std::size_t>(seconds * 10)) << seconds << " s";
  EXPECT_TRUE(std::regex_match(draws.back(), std::regex(R"(upload big\.bin: 8\.0 MiB of 8\.0 MiB, 100%, [0-9.]+ (B|KiB|MiB|GiB)/s *)")))
      << draws.back();
  // The line is ended before the answer.
  auto last = run.out.rfind("\rupload");
  auto lineEnd = run.out.find("\r\n", last + 1);
  ASSERT_NE(lineEnd, std::string::npos);
  EXPECT_THAT(run.out.substr(lineEnd + 2), Not(IsEmpty()));
}

TEST(Upload, FailureMessageStartsItsOwnLineOnATerminal) {
  SandboxProcess sandbox;
  TempDir files;
  RunResult run = runCliOnTerminal({"upload", files.write("a.bin", std::string(100000, 'a'))},
                                   sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(progressDraws(run.out), Not(IsEmpty())) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\r\nbucketdesk-cli: a.bin: HTTP/1.1 401 Unauthorized\r\n"));
}

}  // namespace
}  // namespace bucketdesk::testing
