/*
 * Checks that objects kept in the database and objects kept as files answer requests alike, and
 * that size alone decides between them. The tests upload through uploadAs, read back through
 * listings and downloads, and tell the two kinds apart by counting the files in "objects". The
 * first test is one long sequence in which each step relies on the objects left by the step
 * before, so its order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "contentHash.h"
#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

nlohmann::json itemOf(const SandboxProcess& sandbox, const std::string& key) {
  const nlohmann::json listing = nlohmann::json::parse(sandbox.listingAnswer());
  for (const auto& item : listing["items"])
    if (item["key"] == key) return item;
  // A null value lets the caller tell a missing key from a listed one with is_object().
  return nullptr;
}

// Objects on both sides of the inline limit are listed, downloaded whole and in ranges,
// replaced by the other kind and deleted alike, and survive a kill.
TEST(SmallObjects, BothKindsAcrossTheLimitWorkAlike) {
  SandboxProcess sandbox("demo", {"--inline-max", "1000"});
  Settings s = sandbox.settings();
  struct Case {
    const char* key;
    std::size_t size;
    bool file;  // kept as a file rather than in the database
  };
  const Case cases[] = {{"empty", 0, false}, {"under", 999, false}, {"at", 1000, false}, {"over", 1001, true}};
  // The key's first letter varies the pattern, so mixed-up objects would show as wrong bytes.
  for (const Case& c : cases) ASSERT_EQ(uploadAs(sandbox, c.key, patternedBytes(c.size, c.key[0])).status, 200) << c.key;
  // The limit is inclusive: 1000 bytes stay inline, and only "over" with 1001 becomes a file.
  EXPECT_THAT(storedFiles(sandbox, "objects"), SizeIs(1));
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());

  // A failed ASSERT leaves only this lambda; the test itself goes on.
  auto checkAll = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const std::string bytes = patternedBytes(c.size, c.key[0]);
      nlohmann::json item = itemOf(sandbox, c.key);
      ASSERT_TRUE(item.is_object());
      EXPECT_EQ(item["fsize"], c.size);
      EXPECT_EQ(item["hash"], contentHashOf(bytes));
      EXPECT_EQ(contentOf(sandbox, c.key), bytes);
      if (c.size == 0) continue;
      // Both ends of a range are included, so 10-19 is ten bytes.
      EXPECT_EQ(contentOf(sandbox, c.key, "bytes=10-19"), bytes.substr(10, 10));
      EXPECT_EQ(contentOf(sandbox, c.key, "bytes=500-"), bytes.substr(500));
      // Positions end at size - 1, so a range starting at size has nothing to return.
      EXPECT_EQ(contentOf(sandbox, c.key, "bytes=" + std::to_string(c.size) + "-"), "(status 416)");
    }
  };
  checkAll("as uploaded");
  sandbox.restart(true);
  checkAll("after a kill");

  // Each kind replaced by the other; the replaced file goes, the replacing one stays.
  const std::string bigger = patternedBytes(5000, 'B');
  const std::string smaller = patternedBytes(10, 's');
  // A scope of bucket:key allows replacing that key, where the bare bucket only allows inserting.
  ASSERT_EQ(uploadAs(sandbox, "at", bigger, s.bucket + ":at").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "over", smaller, s.bucket + ":over").status, 200);
  EXPECT_EQ(contentOf(sandbox, "at"), bigger);
  EXPECT_EQ(contentOf(sandbox, "over"), smaller);
  EXPECT_EQ(contentOf(sandbox, "at", "bytes=4990-"), bigger.substr(4990));
  EXPECT_EQ(itemOf(sandbox, "over")["hash"], contentHashOf(smaller));
  // The old file of "over" may go shortly after the answer, so the count is polled until only the
  // new file of "at" is left.
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").size() == 1; }));

  // Insert-only onto an inline object: the same bytes are kept, others refused.
  EXPECT_EQ(uploadAs(sandbox, "under", patternedBytes(999, 'u')).status, 200);
  EXPECT_EQ(uploadAs(sandbox, "under", "other bytes").status, 614);
  EXPECT_EQ(contentOf(sandbox, "under"), patternedBytes(999, 'u'));

  // Covers both kinds: "at" is a file by now, the other two are inline.
  for (const char* key : {"under", "at", "empty"}) EXPECT_EQ(postDelete(sandbox, s.bucket, key, s.accessKey, s.secretKey).status, 200) << key;
  EXPECT_EQ(contentOf(sandbox, "under"), "(status 404)");
  EXPECT_EQ(postDelete(sandbox, s.bucket, "under", s.accessKey, s.secretKey).status, 612);
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").empty(); }));
  // Another kill shows that the deletions were stored and that "over" kept its replacement.
  sandbox.restart(true);
  EXPECT_THAT(keysOf(listingOf(sandbox)), ElementsAre("over"));
  EXPECT_EQ(contentOf(sandbox, "over"), smaller);
}

TEST(SmallObjects, DefaultLimitIs64KiB) {
  SandboxProcess sandbox;
  ASSERT_EQ(uploadAs(sandbox, "kept inline", std::string(64 << 10, 'i')).status, 200);
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
  // 64 << 10 is 65536, so a single extra byte moves the object into a file.
  ASSERT_EQ(uploadAs(sandbox, "kept as a file", std::string((64 << 10) + 1, 'f')).status, 200);
  EXPECT_THAT(storedFiles(sandbox, "objects"), SizeIs(1));
  EXPECT_EQ(contentOf(sandbox, "kept inline"), std::string(64 << 10, 'i'));
}

}  // namespace
}  // namespace bucketdesk::testing
