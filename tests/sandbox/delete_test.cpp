/*
 * Tests single deletes against a running sandbox: the object leaves the listing, its file goes
 * too, refused requests change nothing, and an answered delete outlives a kill. Most requests go
 * through postDelete; one test builds its own so that it can read the raw answer body and also
 * send it unsigned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "crypto.h"
#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(Delete, RemovesTheObjectAndItsFile) {
  SandboxProcess sandbox("demo", {"--inline-max", "0"});  // every object a file
  Settings s = sandbox.settings();
  const std::string odd = "photos/2024 报告 \"x\".jpg";
  ASSERT_EQ(uploadAs(sandbox, odd, "going").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "kept.txt", "staying").status, 200);

  Answer answer = postDelete(sandbox, s.bucket, odd, s.accessKey, s.secretKey);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("kept.txt"));
  // The bytes go once the answer is out.
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").size() == 1; }));
}

TEST(Delete, RefusedDeletes) {
  SandboxProcess sandbox;
  sandbox.addBucket("second");
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "present", "bytes").status, 200);
  struct Case {
    const char* name;
    std::string bucket;
    std::string key;
    std::string secretKey;
    int status;
  };
  // "present" exists only in the first bucket, so naming it in "second" must answer 612 and must
  // not reach across buckets. A bucket outside the account answers 404 instead.
  const Case cases[] = {
      {"missing key", s.bucket, "absent", s.secretKey, 612},
      {"missing key in another bucket of the account", "second", "present", s.secretKey, 612},
      {"bad signature", s.bucket, "present", "not-the-secret", 401},
      {"bucket not the account's", "elsewhere", "present", s.secretKey, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postDelete(sandbox, c.bucket, c.key, s.accessKey, c.secretKey).status, c.status);
  }
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("present"));

  // The body of a missing key's answer, as any HTTP client sees it.
  std::string target = "/delete/" + crypto::base64UrlSafe(s.bucket + ":absent");
  httplib::Client http("http://" + sandbox.address());
  // The signed text is the path and a newline, followed by nothing because the body is empty.
  httplib::Headers headers = {
      {"Authorization",
       "QBox " + s.accessKey + ":" + crypto::sign(s.secretKey, target + "\n")}};
  auto result = http.Post(target.c_str(), headers, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 612);
  EXPECT_EQ(result->body, R"({"error":"no such file or directory"})");

  auto unsigned_ = http.Post(target.c_str(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(unsigned_);
  // The key is missing here as well, yet the answer is 401 and not 612: an unsigned caller does
  // not learn whether a key exists.
  EXPECT_EQ(unsigned_->status, 401);
}

TEST(Delete, AnAcknowledgedDeleteSurvivesAKill) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "doomed", "bytes").status, 200);
  ASSERT_EQ(postDelete(sandbox, s.bucket, "doomed", s.accessKey, s.secretKey).status, 200);
  sandbox.restart(true);
  EXPECT_THAT(listingOf(sandbox).rows, IsEmpty());
  // Read once, without waiting as the first test does: after the restart no file may be left over.
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
}

TEST(Delete, SeededObjectsCanBeDeleted) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  sandbox.seed(3, "s-");
  // Removing the middle one of three shows that its neighbours on both sides stay.
  EXPECT_EQ(postDelete(sandbox, s.bucket, "s-0000001", s.accessKey, s.secretKey).status, 200);
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("s-0000000", "s-0000002"));
}

}  // namespace
}  // namespace bucketdesk::testing
