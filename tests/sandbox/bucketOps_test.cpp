/*
 * Drives a sandbox process over HTTP to check delete, move and copy, both as single requests and
 * as ops of one batch. Each test starts its own process, fills it by upload or seeding, posts
 * signed requests whose paths come from entry and batchOf, and then compares the answers with what
 * listings and downloads show. Cases within a test share one store and run in order, so a later
 * case can depend on what an earlier one did. Some tests restart the process to check that
 * answered changes were kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "sandboxTesting.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every key of the bucket, through as many pages as it takes.
std::vector<std::string> allKeys(const SandboxProcess& sandbox) {
  TStorageClient client(sandbox.settings());
  std::vector<std::string> keys;
  // Keys are appended in the order the pages deliver them, without sorting. The check after the
  // restart below reads the first and last key by position and so depends on that order.
  client.listAll(sandbox.settings().bucket, "", SIZE_MAX, [&](ListingPage& page) {
    for (const auto& row : page.listing.rows) keys.push_back(row.key);
  });
  return keys;
}

// Encoding the pair keeps it a single path segment whatever the key holds: the slash in "copy/of
// it" would otherwise read as the start of another argument.
std::string entry(const std::string& bucket, const std::string& key) {
  return crypto::base64UrlSafe(bucket + ":" + key);
}

// A status of 0 means that no HTTP answer arrived, so comparing it with an expected status fails
// the test by itself.
struct Posted {
  int status = 0;
  std::string body;
};

// POST target with a urlencoded body, signed over target, "\n" and the body (or signedBody
// instead, when given) with secretKey (the sandbox's own by default).
Posted signedPost(const SandboxProcess& sandbox, const std::string& target, const std::string& body,
                  const std::string& secretKey = "", const std::optional<std::string>& signedBody = {}) {
  Settings s = sandbox.settings();
  httplib::Client http("http://" + sandbox.address());
  // The newline is signed even when the body is empty, as it is for single moves and copies.
  // signedBody is an optional so that an engaged empty string, which signs the target without its
  // body, differs from no value, which signs the body really sent.
  httplib::Headers headers = {{"Authorization", "QBox " + s.accessKey + ":" +
                                                    crypto::sign(secretKey.empty() ? s.secretKey : secretKey,
                                                                 target + "\n" + signedBody.value_or(body))}};
  auto result = http.Post(target.c_str(), headers, body, "application/x-www-form-urlencoded");
  // Without an answer the result holds no response, and reading its status would be undefined.
  if (!result) return {};
  return {result->status, result->body};
}

// The body of a batch of the ops' paths.
std::string batchOf(const std::vector<std::string>& paths) {
  // Two paths A and B give op=A&op=B, and no paths give an empty body. The paths go in without
  // percent-encoding.
  std::string body;
  for (const auto& path : paths) body += (body.empty() ? "op=" : "&op=") + path;
  return body;
}

TEST(Batch, DeletesInOneRequestAndAnswersEachOpInOrder) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  sandbox.seed(5000, "s-");
  std::vector<std::string> ops;
  // The ops name every fifth key, s-0000000 to s-0004995, except that op 500 names a missing key
  // in place of s-0002500. That makes 999 real deletes, which leaves 4001 of the 5000 objects.
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "s-%07d", i * 5);
    ops.push_back("/delete/" + entry(s.bucket, i == 500 ? "absent" : key));
  }
  Posted answer = signedPost(sandbox, "/batch", batchOf(ops));
  // 298 reports that at least one op failed, here only op 500; the ops around it still take
  // effect.
  EXPECT_EQ(answer.status, 298);
  auto results = nlohmann::json::parse(answer.body);
  // This has to stop the test on a mismatch, since the indexing below needs all the results to
  // exist.
  ASSERT_EQ(results.size(), 1000u);
  EXPECT_EQ(results[0].dump(), R"({"code":200})");
  EXPECT_EQ(results[500].dump(), R"({"code":612,"data":{"error":"no such file or directory"}})");
  EXPECT_EQ(results[999].dump(), R"({"code":200})");
  EXPECT_EQ(allKeys(sandbox).size(), 4001u);

  // Acknowledged deletes are on disk: a kill right after the answer keeps them.
  sandbox.restart(true);
  std::vector<std::string> after = allKeys(sandbox);
  ASSERT_EQ(after.size(), 4001u);
  // s-0000000 was deleted, so s-0000001 is now first. 4999 is not a multiple of 5, so s-0004999 is
  // still last.
  EXPECT_EQ(after[0], "s-0000001");
  EXPECT_EQ(after[4000], "s-0004999");
}

TEST(Batch, ChecksEachOpOnItsOwn) {
  SandboxProcess sandbox;
  sandbox.addBucket("second");
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "a", "bytes of a").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "b", "bytes of b").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "c", "bytes of c").status, 200);
  struct Case {
    const char* name;
    std::string op;
    std::string answer;
  };
  // The order matters, because each op sees the results of those before it. The plain move of b
  // onto c fails and leaves b in place, the forced one then succeeds, and only after that does
  // deleting b answer 612. The last op deletes a, which the two copies before it still needed as
  // their source.
  const Case cases[] = {
      {"copy", "/copy/" + entry(s.bucket, "a") + "/" + entry(s.bucket, "a2"), R"({"code":200})"},
      {"move onto an existing key", "/move/" + entry(s.bucket, "b") + "/" + entry(s.bucket, "c"),
       R"({"code":614,"data":{"error":"file exists"}})"},
      {"move onto it with force", "/move/" + entry(s.bucket, "b") + "/" + entry(s.bucket, "c") + "/force/true",
       R"({"code":200})"},
      {"the moved key is gone", "/delete/" + entry(s.bucket, "b"),
       R"({"code":612,"data":{"error":"no such file or directory"}})"},
      {"into another bucket of the account", "/copy/" + entry(s.bucket, "a") + "/" + entry("second", "a"),
       R"({"code":200})"},
      {"a bucket not the account's", "/delete/" + entry("elsewhere", "a"),
       R"({"code":404,"data":{"error":"no such bucket: elsewhere"}})"},
      {"no entry", "/delete/!!!",
       R"({"code":400,"data":{"error":"the entry is not the URL-safe Base64 of BUCKET:KEY"}})"},
      {"unknown op", "/stat/" + entry(s.bucket, "a"),
       R"({"code":400,"data":{"error":"an op is /delete/ENTRY, /move/SRC/DEST or /copy/SRC/DEST"}})"},
      {"delete", "/delete/" + entry(s.bucket, "a"), R"({"code":200})"},
  };
  std::vector<std::string> ops, expected;
  for (const Case& c : cases) ops.push_back(c.op), expected.push_back(c.answer);
  Posted answer = signedPost(sandbox, "/batch", batchOf(ops));
  EXPECT_EQ(answer.status, 298);
  auto results = nlohmann::json::parse(answer.body);
  ASSERT_EQ(results.size(), std::size(cases));
  // The comparison is on compact JSON text. nlohmann::json writes object keys in sorted order, so
  // "code" comes before "data" however the service ordered them.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i].dump(), cases[i].answer) << cases[i].name;

  // The copy of a placed in the second bucket does not show here. c now holds b's bytes, which
  // proves that the forced move replaced the content as well as the name.
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("a2", "c"));
  EXPECT_EQ(contentOf(sandbox, "a2"), "bytes of a");
  EXPECT_EQ(contentOf(sandbox, "c"), "bytes of b");

  // Every op done: 200.
  Posted good = signedPost(sandbox, "/batch", batchOf({"/delete/" + entry(s.bucket, "a2")}));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, R"([{"code":200}])");
}

TEST(Batch, RefusedBatches) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "kept", "bytes").status, 200);
  // This op would succeed if it were run, so finding "kept" in the listing at the end shows that
  // the refused batches carrying it did nothing.
  const std::string one = "/delete/" + entry(s.bucket, "kept");
  // One op above the limit: the 1000 ops of the first test are accepted.
  std::vector<std::string> tooMany(1001, "/delete/" + entry(s.bucket, "absent"));
  struct Case {
    const char* name;
    std::string body;
    std::string secretKey;
    // No value signs the body as sent, and an empty string signs as if there were no body. The
    // "signed without the body" case needs the second, to show that the signature must cover the
    // ops.
    std::optional<std::string> signedBody;
    int status;
  };
  const Case cases[] = {
      {"no op", "", "", {}, 400},
      {"more than 1000 ops", batchOf(tooMany), "", {}, 400},
      {"another field", "op=" + one + "&x=1", "", {}, 400},
      {"signed without the body", batchOf({one}), "", "", 401},
      {"bad signature", batchOf({one}), "not-the-secret", {}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Posted answer = signedPost(sandbox, "/batch", c.body, c.secretKey, c.signedBody);
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("kept"));
}

TEST(MoveCopy, SingleRequests) {
  SandboxProcess sandbox("demo", {"--inline-max", "0"});  // every object a file, so that copies share one
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "old name", "first bytes").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "taken", "other bytes").status, 200);
  // Source, destination and the force flag all travel in the path, so the body stays empty and the
  // signature covers the path and a newline.
  auto op = [&](const char* verb, const std::string& from, const std::string& to, bool force = false) {
    return signedPost(sandbox, std::string("/") + verb + "/" + entry(s.bucket, from) + "/" + entry(s.bucket, to) +
                                   (force ? "/force/true" : ""),
                      "");
  };
  struct Case {
    const char* name;
    const char* verb;
    std::string from, to;
    bool force;
    int status;
    std::string body;
  };
  // The cases build on each other. "old name" becomes "new name", so moving it again finds
  // nothing; "new name" is then copied over "taken" and to "copy/of it". Moving "taken" onto
  // itself counts as an existing destination without force, and with force it must succeed without
  // losing the object.
  const Case cases[] = {
      {"move", "move", "old name", "new name", false, 200, "{}"},
      {"move a missing key", "move", "old name", "x", false, 612, R"({"error":"no such file or directory"})"},
      {"copy onto an existing key", "copy", "new name", "taken", false, 614, R"({"error":"file exists"})"},
      {"copy onto it with force", "copy", "new name", "taken", true, 200, "{}"},
      {"copy", "copy", "new name", "copy/of it", false, 200, "{}"},
      {"move onto itself", "move", "taken", "taken", false, 614, R"({"error":"file exists"})"},
      {"move onto itself with force", "move", "taken", "taken", true, 200, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Posted answer = op(c.verb, c.from, c.to, c.force);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("copy/of it", "new name", "taken"));
  // All three names carry what was uploaded as "old name"; the "other bytes" first stored under
  // "taken" are gone.
  for (const char* key : {"copy/of it", "new name", "taken"}) EXPECT_EQ(contentOf(sandbox, key), "first bytes") << key;
  // The copies share the stored bytes; the replaced object's went.
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").size() == 3; }));
  struct stat info {};
  // Any of the files will do, because hard links to the same bytes report the same link count.
  const std::string first = sandbox.dataDir() + "/sandbox/objects/" + storedFiles(sandbox, "objects")[0];
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  // Three names on one inode give a count of 3. Had each copy written its own file, the count
  // would be 1.
  EXPECT_EQ(info.st_nlink, 3u);

  // What was answered is on disk.
  sandbox.restart(true);
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("copy/of it", "new name", "taken"));
  EXPECT_EQ(contentOf(sandbox, "copy/of it"), "first bytes");
  // Deleting one copy leaves the others' bytes.
  EXPECT_EQ(postDelete(sandbox, s.bucket, "new name", s.accessKey, s.secretKey).status, 200);
  // Removing one hard link leaves the bytes reachable through the other two.
  EXPECT_EQ(contentOf(sandbox, "taken"), "first bytes");
}

TEST(MoveCopy, SeededObjects) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  // Two objects, z-0000000 and z-0000001, of 10 zero bytes each.
  sandbox.seed(2, "z-", 10);
  auto path = [&](const char* verb, const char* from, const char* to) {
    return std::string("/") + verb + "/" + entry(s.bucket, from) + "/" + entry(s.bucket, to);
  };
  EXPECT_EQ(signedPost(sandbox, path("copy", "z-0000000", "z-copy"), "").status, 200);
  EXPECT_EQ(signedPost(sandbox, path("move", "z-0000001", "z-moved"), "").status, 200);
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("z-0000000", "z-copy", "z-moved"));
  EXPECT_EQ(contentOf(sandbox, "z-copy"), std::string(10, '\0'));
  EXPECT_EQ(contentOf(sandbox, "z-moved"), std::string(10, '\0'));
  // Seeded objects have no file of their own, and copying or moving them must not create one,
  // although their bytes still read back.
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
}

}  // namespace
}  // namespace bucketdesk::testing
