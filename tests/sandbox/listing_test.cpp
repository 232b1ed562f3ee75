/*
 * Checks the listing request of a running sandbox: paging by limit and marker, selection by
 * prefix, signatures, and the statuses of refused requests. Most tests upload or seed objects,
 * send signed queries through postListing and parse the JSON answer; a paging loop sends the
 * marker of one page with the next query until the marker comes back empty. One test changes
 * accounts directly in the SQLite database while the service runs, and another goes through
 * TStorageClient, so that client and service must agree on what is signed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "crypto.h"
#include "errors.h"
#include "sandboxTesting.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the answer, since callers check the sorting as well as the keys.
std::vector<std::string> keysOf(const nlohmann::json& answer) {
  std::vector<std::string> keys;
  for (const auto& item : answer["items"]) keys.push_back(item["key"]);
  return keys;
}

TEST(Listing, LimitAndMarkerPageThroughEveryObjectOnce) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  std::vector<std::string> uploaded;
  for (int i = 0; i < 7; ++i) {
    // 37 leaves remainder 2 when divided by 7, so the numbers run 0, 2, 4, 6, 1, 3, 5: each once,
    // but not in key order. A listing in upload order would therefore fail the comparison at the
    // end.
    uploaded.push_back("object-" + std::to_string(i * 37 % 7));
    ASSERT_EQ(uploadAs(sandbox, uploaded.back(), "bytes " + uploaded.back()).status, 200);
  }
  std::sort(uploaded.begin(), uploaded.end());

  std::vector<std::string> seen;
  std::string marker;
  int pages = 0;
  // Seven objects at three a page come as 3, 3 and 1. The bound of ten turns a marker that never
  // becomes empty into a failure instead of an endless loop.
  do {
    ASSERT_LT(++pages, 10) << "the marker does not advance";
    std::string query = "bucket=" + percentEncode(s.bucket) + "&limit=3";
    // The marker is Base64 text, which can hold characters such as + and = that have a meaning of
    // their own in a query.
    if (!marker.empty()) query += "&marker=" + percentEncode(marker);
    Answer answer = postListing(sandbox, query, s.accessKey, s.secretKey);
    ASSERT_EQ(answer.status, 200) << answer.body;
    nlohmann::json page = nlohmann::json::parse(answer.body);
    auto keys = keysOf(page);
    EXPECT_LE(keys.size(), 3u);
    seen.insert(seen.end(), keys.begin(), keys.end());
    marker = page["marker"];
  } while (!marker.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, uploaded);  // in key order, each once
}

// The service keeps the accounts and buckets it has looked up, and drops them as soon as
// the database changes under it: a bucket that init adds while it serves, a secret key
// changed by another program. Several requests each, so that every kept connection answers.
TEST(Listing, AccountsAndBucketsFollowTheDatabaseWhileServing) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  // Gathers the distinct statuses of eight equal requests. A match with ElementsAre(200) thus
  // means that all eight agreed, and one stale answer among them adds a second element and fails.
  auto statusOf = [&](const std::string& bucket, const std::string& secret) {
    std::set<int> statuses;
    for (int i = 0; i < 8; ++i)
      statuses.insert(postListing(sandbox, "bucket=" + bucket, s.accessKey, secret).status);
    return statuses;
  };
  EXPECT_THAT(statusOf(s.bucket, s.secretKey), ElementsAre(200));
  // Asking before the bucket exists matters: a lookup that found nothing must not be remembered
  // once the bucket has been added.
  EXPECT_THAT(statusOf("second", s.secretKey), ElementsAre(404));
  sandbox.addBucket("second");
  EXPECT_THAT(statusOf("second", s.secretKey), ElementsAre(200));

  const std::string newSecret = "changed-secret-key-0123456789abcdefghij";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((sandbox.dataDir() + "/sandbox/sandbox.db").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  // The service has the same database open, so a lock it holds is waited for up to five seconds
  // and does not fail the update at once.
  sqlite3_busy_timeout(db.get(), 5000);
  // Without a WHERE clause this changes each row of accounts. The new secret holds no quote, so it
  // can be placed straight into the statement.
  const std::string update = "UPDATE accounts SET secret_key = '" + newSecret + "'";
  ASSERT_EQ(sqlite3_exec(db.get(), update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
  EXPECT_THAT(statusOf(s.bucket, s.secretKey), ElementsAre(401));
  EXPECT_THAT(statusOf(s.bucket, newSecret), ElementsAre(200));
  EXPECT_THAT(statusOf("second", newSecret), ElementsAre(200));
}

// The marker is present and not empty exactly when more items follow.
TEST(Listing, SeededBucketPagesInThousands) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  // 2500 and 5 objects make 2505 in the bucket, hence pages of 1000, 1000 and 505. The size 12 is
  // checked on the items listed under seed/.
  sandbox.seed(2500, "seed/", 12);
  sandbox.seed(5, "other/");
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::size_t> pageSizes;
  };
  // Keys under other/ sort before those under seed/, so that listing has to end with an empty
  // marker although the bucket holds further keys. A prefix without matches still gives one page,
  // with no items.
  const Case cases[] = {
      {"whole bucket", "", {1000, 1000, 505}},
      {"one prefix", "seed/", {1000, 1000, 500}},
      {"a prefix that ends before the bucket does", "other/", {5}},
      {"no such prefix", "none/", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    std::string marker;
    std::string previousLast;
    do {
      ASSERT_LT(sizes.size(), 10u) << "the marker does not advance";
      std::string query = "bucket=" + percentEncode(s.bucket) + "&limit=1000";
      if (!marker.empty()) query += "&marker=" + percentEncode(marker);
      if (!c.prefix.empty()) query += "&prefix=" + percentEncode(c.prefix);
      Answer answer = postListing(sandbox, query, s.accessKey, s.secretKey);
      ASSERT_EQ(answer.status, 200) << answer.body;
      nlohmann::json page = nlohmann::json::parse(answer.body);
      auto keys = keysOf(page);
      sizes.push_back(keys.size());
      for (const auto& item : page["items"]) {
        if (c.prefix == "seed/") {
          EXPECT_EQ(item["fsize"], 12);
        }
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix without scanning the key. An empty prefix matches any key.
        EXPECT_EQ(item["key"].get<std::string>().rfind(c.prefix, 0), 0u);
      }
      if (!keys.empty()) {
        // Strictly less, so a key repeated at the seam of two pages fails. previousLast starts
        // empty, which sorts before any key that is not empty.
        EXPECT_LT(previousLast, keys.front());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        previousLast = keys.back();
      }
      // Checked first because operator[] on a non-const json object would add a missing marker as
      // null, and the conversion to a string would then throw.
      ASSERT_TRUE(page.contains("marker"));
      marker = page["marker"];
    } while (!marker.empty());
    EXPECT_EQ(sizes, c.pageSizes);
  }
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());  // seeded objects take no files
}

TEST(Listing, PrefixSelectsTheKeysThatStartWithIt) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  // photosets/c shares the letters of photos/ but not its slash, so it must stay out of the
  // result.
  for (const char* key : {"photos/b.jpg", "notes/a.txt", "photos/a.jpg", "photosets/c"})
    ASSERT_EQ(uploadAs(sandbox, key, key).status, 200);
  Answer answer = postListing(sandbox, "bucket=" + s.bucket + "&prefix=" + percentEncode("photos/"), s.accessKey,
                              s.secretKey);
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(keysOf(nlohmann::json::parse(answer.body)), ElementsAre("photos/a.jpg", "photos/b.jpg"));
}

TEST(Listing, BucketNameIsSignedAsSentPercentEncoded) {
  SandboxProcess sandbox;
  // The space, slash, umlauts, +, & and = all change under percent-encoding. Client and service
  // agree on the signature only if both use the encoded form.
  const std::string odd = "Fotos 2024/äö+&=";
  sandbox.addBucket(odd);
  Settings s = sandbox.settings();
  TStorageClient client(odd, s.accessKey, s.secretKey);
  client.configure(s);
  std::string answer = client.listFiles(odd);
  ASSERT_NE(answer, "error") << client.lastError();
  EXPECT_THAT(nlohmann::json::parse(answer)["items"], IsEmpty());
}

TEST(Listing, RefusedListings) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::string bucket = "bucket=" + s.bucket;
  struct Case {
    const char* name;
    std::string query;
    std::string accessKey;
    std::string secretKey;
    int status;
  };
  // Wrong credentials give 401, a bucket that does not exist 404 and a malformed query 400. The
  // limits 0 and 1001 lie just outside the accepted range, whose upper end of 1000 the seeded test
  // uses. The marker %21%21 decodes to two exclamation marks, which are not in the Base64
  // alphabet.
  const Case cases[] = {
      {"bad signature", bucket, s.accessKey, "not-the-secret", 401},
      {"unknown access key", bucket, alteredAt(s.accessKey, 0), s.secretKey, 401},
      {"unknown bucket", "bucket=elsewhere", s.accessKey, s.secretKey, 404},
      {"no bucket", "limit=5", s.accessKey, s.secretKey, 400},
      {"limit 0", bucket + "&limit=0", s.accessKey, s.secretKey, 400},
      {"limit 1001", bucket + "&limit=1001", s.accessKey, s.secretKey, 400},
      {"limit not a number", bucket + "&limit=ten", s.accessKey, s.secretKey, 400},
      {"marker not Base64", bucket + "&marker=%21%21", s.accessKey, s.secretKey, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postListing(sandbox, c.query, c.accessKey, c.secretKey).status, c.status);
  }

  // Authorization values that are not a valid credential for this request.
  auto sign = [&](const std::string& text) { return crypto::sign(s.secretKey, text); };
  struct Header {
    const char* name;
    std::string authorization;
  };
  // The last two are signed with the right secret and fail for their text alone: what has to be
  // signed is the path with its query, followed by a newline.
  const Header headers[] = {
      {"no Authorization header", ""},
      {"another scheme", "Basic " + crypto::base64(s.accessKey + ":" + s.secretKey)},
      {"no signature", "QBox " + s.accessKey},
      {"signature over another target", "QBox " + s.accessKey + ":" + sign("/list?bucket=other\n")},
      {"signature without the newline", "QBox " + s.accessKey + ":" + sign("/list?" + bucket)},
  };
  for (const Header& h : headers) {
    SCOPED_TRACE(h.name);
    HttpClient client;
    // An empty value stands for leaving the header out, not for sending it empty.
    if (!h.authorization.empty()) client.addHeader("Authorization", h.authorization);
    client.addHeader("Content-Type", "application/x-www-form-urlencoded");
    MultipartForm empty;
    // The client reports a refusal by throwing HttpError, so reaching the line after post() means
    // the request was let through.
    try {
      client.post("http://" + sandbox.address() + "/list?" + bucket, empty);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 401);
    }
  }
}

}  // namespace
}  // namespace bucketdesk::testing
