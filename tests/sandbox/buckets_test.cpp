/*
 * Runs the sandbox binary's bucket subcommand on the data folder of a sandbox that is serving,
 * then looks at the result from the service's side: the bucket list, the listings, the stored
 * files. A change made by one process must therefore show in the other without a restart. The last
 * test leaves the command aside and checks which requests POST /buckets accepts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bucketOps.h"
#include "crypto.h"
#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// bucketdesk-sandbox bucket ... on the sandbox's data folder.
RunResult bucketCommand(const SandboxProcess& sandbox, std::vector<std::string> args) {
  // The caller's words end up in the middle: {"add", "second"} runs as bucket add second --data
  // DIR/sandbox. With {"add"} alone, --data follows directly, and must not be taken for the NAME.
  args.insert(args.begin(), {sandboxBinary(), "bucket"});
  args.insert(args.end(), {"--data", sandbox.dataDir() + "/sandbox"});
  return runProgram(args);
}

// The names POST /buckets answers, read by the client library.
std::vector<std::string> listedBuckets(const SandboxProcess& sandbox) {
  TStorageClient client(sandbox.settings());
  return listBuckets(client);
}

// Each command runs beside the serving sandbox, which answers with the change at once.
TEST(BucketCommand, AddsListsAndRemovesTheAccountsBuckets) {
  SandboxProcess sandbox;
  // Exit status 0 means done, 1 that the operation on the bucket was refused, 2 that the command
  // line itself was wrong.
  struct Step {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> listed;  // what /buckets answers afterwards
  };
  // The steps share one sandbox and depend on their order: the "second" that the first one adds is
  // what the later removal takes away.
  const Step steps[] = {
      {"add", {"add", "second"}, 0, "bucket second: added\n", "", {"demo", "second"}},
      {"add again", {"add", "second"}, 0, "bucket second: already there\n", "", {"demo", "second"}},
      {"add with NAME after --data", {"add"}, 2, "", "bucket add needs the bucket's NAME", {"demo", "second"}},
      {"add a name that cannot be a bucket's", {"add", "a:b"}, 1, "", "no ':'", {"demo", "second"}},
      {"list", {"list"}, 0, "demo\nsecond\n", "", {"demo", "second"}},
      {"remove an unknown bucket", {"remove", "third"}, 1, "", "no such bucket in " + sandbox.dataDir() + "/sandbox: third",
       {"demo", "second"}},
      {"remove an empty bucket", {"remove", "second"}, 0, "bucket second: removed\n", "", {"demo"}},
      {"--force elsewhere", {"list", "--force"}, 2, "", "--force applies to bucket remove only", {"demo"}},
      {"an unknown action", {"rename", "demo"}, 2, "", "bucket takes add NAME, list or remove NAME", {"demo"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    RunResult run = bucketCommand(sandbox, step.args);
    EXPECT_EQ(run.status, step.status) << run.err;
    EXPECT_EQ(run.out, step.out);
    // Every string contains the empty one, so HasSubstr would let any message pass where none is
    // expected; that case is compared exactly.
    if (step.err.empty()) EXPECT_EQ(run.err, "");
    else EXPECT_THAT(run.err, HasSubstr(step.err));
    // Checked after the failing steps too, which must leave the list as it was.
    EXPECT_EQ(listedBuckets(sandbox), step.listed);
  }
}

// A bucket that holds objects goes only with --force, and its objects with it: their
// files, their rows (a bucket of the same name added again is empty) and the inline ones.
TEST(BucketCommand, RemovesABucketThatHoldsObjectsOnlyWithForce) {
  // With the inline limit at 4 bytes, "tiny" (4) still goes inline, while the 20 bytes of big.bin
  // and the 13 of kept.bin become files.
  SandboxProcess sandbox("demo", {"--inline-max", "4"});
  sandbox.addBucket("full");
  const Settings settings = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "big.bin", "more than four bytes", "full").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "small.bin", "tiny", "full").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "kept.bin", "in demo, kept", "demo").status, 200);
  sandbox.seed(3, "seed/", 0, "full");
  // Counted before the removal, so that the later check needs only the difference.
  const std::size_t filesWithObjects = storedFiles(sandbox, "objects").size();

  RunResult refused = bucketCommand(sandbox, {"remove", "full"});
  EXPECT_EQ(refused.status, 1);
  // The 5 are big.bin, small.bin and the three seeded objects; kept.bin is in demo and does not
  // count.
  EXPECT_THAT(refused.err, HasSubstr("bucket full holds 5 objects; --force removes it with them"));
  EXPECT_EQ(postListing(sandbox, "bucket=full", settings.accessKey, settings.secretKey).status, 200);

  RunResult forced = bucketCommand(sandbox, {"remove", "--force", "full"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "bucket full: removed with 5 objects\n");
  EXPECT_THAT(listedBuckets(sandbox), ElementsAre("demo"));
  EXPECT_EQ(postListing(sandbox, "bucket=full", settings.accessKey, settings.secretKey).status, 404);
  EXPECT_EQ(storedFiles(sandbox, "objects").size(), filesWithObjects - 1);  // big.bin's file went
  EXPECT_EQ(contentOf(sandbox, "kept.bin"), "in demo, kept");

  sandbox.addBucket("full");
  Answer again = postListing(sandbox, "bucket=full", settings.accessKey, settings.secretKey);
  // The status is asserted first, since the body is parsed as a listing next.
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(again.body)["items"].empty()) << again.body;
  // The store opens cleanly on what the removal left.
  sandbox.restart();
  EXPECT_THAT(listedBuckets(sandbox), ElementsAre("demo", "full"));
  EXPECT_EQ(contentOf(sandbox, "kept.bin"), "in demo, kept");
}

TEST(BucketList, IsSignedAsTheOtherManagementRequests) {
  SandboxProcess sandbox;
  sandbox.addBucket("b2");
  sandbox.addBucket("b3");
  const Settings settings = sandbox.settings();
  // Each refused case spoils one half of the credential and keeps the other valid, so its 401 can
  // come only from that half.
  struct Case {
    const char* name;
    std::string accessKey;
    std::string secretKey;
    int status;
    std::string body;  // the answer, or the status line of a failure
  } cases[] = {
      {"signed", settings.accessKey, settings.secretKey, 200, R"(["demo","b2","b3"])"},
      {"a wrong signature", settings.accessKey, alteredAt(settings.secretKey, 3), 401, "HTTP/1.1 401 Unauthorized"},
      {"an unknown access key", alteredAt(settings.accessKey, 0), settings.secretKey, 401,
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = postBuckets(sandbox, c.accessKey, c.secretKey);
    EXPECT_EQ(answer.status, c.status);
    // An exact comparison, so the order counts as well: demo comes before b2, which sorting by
    // name would not give.
    EXPECT_EQ(answer.body, c.body);
  }
  // Without any credential, and by another method.
  RawConnection bare(sandbox.address());
  // Written by hand to leave the Authorization header out. Connection: close asks the service to
  // end the connection after its one answer.
  bare.send("POST /buckets HTTP/1.1\r\nHost: " + sandbox.address() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(bare.receive(), HasSubstr(R"({"error":"the request has no Authorization header"})"));
  RawConnection get(sandbox.address());
  // This one has no credential either, yet 405 is expected: the method is judged before the
  // signature.
  get.send("GET /buckets HTTP/1.1\r\nHost: " + sandbox.address() + "\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(get.receive(), HasSubstr("405"));
}

}  // namespace
}  // namespace bucketdesk::testing
