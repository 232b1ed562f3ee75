/*
 * Compares the hash the sandbox reports for an object, in the upload's answer and in the listing,
 * with contentHashOf its bytes. The second test overwrites the stored hashes while the service is
 * stopped and reads from the listing whether the next start computed them again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "contentHash.h"
#include "crypto.h"
#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {


nlohmann::json itemsOf(const SandboxProcess& sandbox) {
  return nlohmann::json::parse(sandbox.listingAnswer())["items"];
}

TEST(SandboxContentHash, ListingAndAnswerCarryTheContentHash) {
  SandboxProcess sandbox;
  // The sizes surround 4 MiB: exactly that, one byte more, and 9 MiB, which is two such pieces and
  // 1 MiB over.
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {{"empty", 0}, {"one", 1}, {"block", 4 * kMiB}, {"blockAndOne", 4 * kMiB + 1}, {"nine", 9 * kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = patternedBytes(c.size);
    Answer answer = uploadAs(sandbox, c.name, bytes);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["hash"], contentHashOf(bytes));
  }
  // The bytes are rebuilt from the listed size alone, so a wrong fsize fails here too.
  for (const auto& item : itemsOf(sandbox)) {
    std::string key = item["key"];
    std::size_t size = item["fsize"];
    EXPECT_EQ(item["hash"], contentHashOf(patternedBytes(size))) << key;
  }
}

TEST(SandboxContentHash, OlderStoreIsRehashedOnceAtStart) {
  SandboxProcess sandbox;
  const std::string big = patternedBytes(5 * kMiB);
  ASSERT_EQ(uploadAs(sandbox, "small.txt", "a few bytes").status, 200);
  ASSERT_EQ(uploadAs(sandbox, "big.bin", big).status, 200);
  sandbox.seed(1, "zeros/", static_cast<std::int64_t>(9 * kMiB));
  sandbox.stop();
  // What an earlier version wrote: a hex SHA-1 per object.
  executeOn(sandbox,
            "UPDATE objects SET hash = '" + std::string(40, 'a') + "'; PRAGMA user_version = 0;");
  // With user_version at 0, this start has to replace the 40-letter filler in every row.
  sandbox.start();
  nlohmann::json items = itemsOf(sandbox);
  // Asserted because the checks below read by position, in key order: big.bin, small.txt, then the
  // seeded object.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["key"], "big.bin");
  EXPECT_EQ(items[0]["hash"], contentHashOf(big));
  EXPECT_EQ(items[1]["hash"], contentHashOf("a few bytes"));
  EXPECT_EQ(items[2]["hash"], contentHashOf(std::string(9 * kMiB, '\0')));

  // Once migrated, the store is not looked at again.
  sandbox.stop();
  // No hashing yields this text, and user_version is not reset this time, so it survives only if
  // the start skips the rows.
  executeOn(sandbox, "UPDATE objects SET hash = 'left alone' WHERE key = 'small.txt';");
  sandbox.start();
  EXPECT_EQ(itemsOf(sandbox)[1]["hash"], "left alone");
}

}  // namespace
}  // namespace bucketdesk::testing
