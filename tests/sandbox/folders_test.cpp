/*
 * Checks listings that group keys into folders by a delimiter, from two sides. The first tests go
 * through a sandbox process over HTTP: they upload keys, page through listings with a client and
 * compare the merged entries, then check the raw answers and the signature. The fixture tests open
 * the store in this process on seeded data, because the rows read, the SQLite steps and the query
 * plan are visible only there. Together they hold both the results and the cost of a listing in
 * place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto.h"
#include "objectStore.h"
#include "sandboxTesting.h"
#include "settings.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One entry of a listing with a delimiter: an object's key, or a folder (a common prefix).
struct Entry {
  std::string name;
  bool folder = false;
  bool operator==(const Entry&) const = default;
  // Orders by name alone, byte by byte as unsigned values, so "Fotos/zz.jpg" comes before
  // "Fotos/Ärger/1.jpg", whose Ä starts with byte 0xC3.
  bool operator<(const Entry& other) const { return name < other.name; }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print entries when a
// comparison fails.
void PrintTo(const Entry& entry, std::ostream* out) { *out << (entry.folder ? "folder " : "") << entry.name; }

Entry item(std::string name) { return {std::move(name), false}; }
Entry folder(std::string name) { return {std::move(name), true}; }

// Every entry of the listing of prefix with delimiter, page after page of limit entries,
// in key order; checks that each page keeps to its limit and follows the one before.
std::vector<Entry> listEntries(TStorageClient& client, const std::string& bucket, const std::string& prefix,
                               const std::string& delimiter, int limit) {
  std::vector<Entry> all;
  ListingQuery query;
  query.prefix = prefix;
  query.delimiter = delimiter;
  query.limit = limit;
  for (int pages = 0;; ++pages) {
    // Stops a listing whose marker never becomes empty. The longest case here has 14 entries, so
    // even pages of one stay far below 100.
    if (pages > 100) {
      ADD_FAILURE() << "the marker does not advance";
      break;
    }
    ListingPage page = client.listPage(bucket, query);
    std::vector<Entry> entries;
    for (const ListingRow& row : page.listing.rows) entries.push_back(item(row.key));
    for (const std::string& common : page.listing.commonPrefixes) entries.push_back(folder(common));
    // Keys and folders arrive in two separate lists; sorting them together restores the one order
    // that the expected entries are written in.
    std::sort(entries.begin(), entries.end());
    // Folders count towards the limit as keys do.
    EXPECT_LE(entries.size(), static_cast<std::size_t>(limit));
    if (!all.empty() && !entries.empty()) {
      // Strictly less, so a folder repeated on the next page fails as well as an entry out of
      // order.
      EXPECT_LT(all.back().name, entries.front().name);
    }
    all.insert(all.end(), entries.begin(), entries.end());
    if (page.listing.marker.empty()) break;
    query.marker = page.listing.marker;
  }
  return all;
}

TEST(Folders, DelimiterListingsAcrossPages) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  // The keys sit close together on purpose: "docs" is an object while "docs/" is both an object
  // and a folder, and '-' (0x2D) sorts before '/' (0x2F), which puts the "docs-" keys between
  // them.
  for (const char* key : {"a.txt", "docs", "docs/", "docs/x", "docs/y/z", "docs//double", "docs-2024-01", "docs-2024-02",
                          "empty/", "Fotos/Ärger/1.jpg", "Fotos/été/2.jpg", "Fotos/zz.jpg", "zeta/1", "zeta/2/3"})
    ASSERT_EQ(uploadAs(sandbox, key, key).status, 200) << key;
  TStorageClient client(s);

  struct Case {
    const char* name;
    std::string prefix;
    std::string delimiter;
    std::vector<Entry> entries;
  };
  // The delimiter is looked for only after the prefix. With prefix "docs/" and "/", the key
  // "docs/" has nothing left and stays an item, while "docs//double" leaves "/double" and becomes
  // the folder "docs//". With prefix "docs" and "-", both dated keys fold into the single "docs-".
  const Case cases[] = {
      {"the top level",
       "",
       "/",
       {folder("Fotos/"), item("a.txt"), item("docs"), item("docs-2024-01"), item("docs-2024-02"), folder("docs/"),
        folder("empty/"), folder("zeta/")}},
      {"one folder down, with its own empty-folder key and a doubled delimiter",
       "docs/",
       "/",
       {item("docs/"), folder("docs//"), item("docs/x"), folder("docs/y/")}},
      {"a prefix that is itself a key", "docs", "/", {item("docs"), item("docs-2024-01"), item("docs-2024-02"), folder("docs/")}},
      {"another delimiter",
       "docs",
       "-",
       {item("docs"), folder("docs-"), item("docs/"), item("docs//double"), item("docs/x"), item("docs/y/z")}},
      {"a delimiter of two characters",
       "",
       "//",
       {item("Fotos/zz.jpg"), item("Fotos/Ärger/1.jpg"), item("Fotos/été/2.jpg"), item("a.txt"), item("docs"),
        item("docs-2024-01"), item("docs-2024-02"), item("docs/"), folder("docs//"), item("docs/x"), item("docs/y/z"),
        item("empty/"), item("zeta/1"), item("zeta/2/3")}},
      {"non-ASCII folder names", "Fotos/", "/", {item("Fotos/zz.jpg"), folder("Fotos/Ärger/"), folder("Fotos/été/")}},
      {"an empty folder", "empty/", "/", {item("empty/")}},
      {"no such folder", "nothing/", "/", {}},
  };
  for (const Case& c : cases) {
    // Pages of one put a page break after every entry, folders included; pages of 1000 hold each
    // case whole.
    for (int limit : {1, 2, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", pages of " + std::to_string(limit));
      EXPECT_EQ(listEntries(client, s.bucket, c.prefix, c.delimiter, limit), c.entries);
    }
  }
}

TEST(Folders, DelimiterIsSignedAndOnlyDelimitedAnswersCarryCommonPrefixes) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "a/b", "x").status, 200);
  const std::string bucket = "bucket=" + s.bucket;
  Answer flat = postListing(sandbox, bucket, s.accessKey, s.secretKey);
  ASSERT_EQ(flat.status, 200) << flat.body;
  EXPECT_THAT(flat.body, Not(HasSubstr("commonPrefixes")));
  Answer delimited = postListing(sandbox, bucket + "&delimiter=%2F", s.accessKey, s.secretKey);
  ASSERT_EQ(delimited.status, 200) << delimited.body;
  // The only key, "a/b", is folded into "a/", so the items are an empty array, still present in
  // the answer.
  EXPECT_EQ(nlohmann::json::parse(delimited.body)["commonPrefixes"], nlohmann::json::array({"a/"}));
  EXPECT_EQ(nlohmann::json::parse(delimited.body)["items"], nlohmann::json::array());

  // The signature covers the delimiter as sent: one made without it is refused.
  HttpClient raw;
  // Signs the path and query without the delimiter, which the request below then adds.
  raw.addHeader("Authorization", "QBox " + s.accessKey + ":" + crypto::sign(s.secretKey, "/list?" + bucket + "\n"));
  raw.addHeader("Content-Type", "application/x-www-form-urlencoded");
  MultipartForm empty;
  // The refusal must arrive as an HttpError; a post that returns normally is reported as a
  // failure.
  try {
    raw.post("http://" + sandbox.address() + "/list?" + bucket + "&delimiter=%2F", empty);
    ADD_FAILURE() << "accepted";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 401);
  }
}

// The store in this process, to look at what its listing reads.
class FolderScan : public ::testing::Test {
 protected:
  // The data is seeded before the store under test is opened. It holds 20,005 objects: two folders
  // of very different size and three keys at the top.
  void SetUp() override {
    sandbox::ObjectStore::initialise(data.path(), "demo");
    sandbox::ObjectStore::seed(data.path(), "demo", "big/", 20000, 0);
    sandbox::ObjectStore::seed(data.path(), "demo", "small/", 2, 0);
    sandbox::ObjectStore::seed(data.path(), "demo", "top-", 3, 0);
    store = std::make_unique<sandbox::ObjectStore>(data.path());
    Settings settings = loadSettings(data.path() + "/client.ini");
    auto account = store->accountByAccessKey(settings.accessKey);
    // A fatal failure here ends the setup and keeps the test body from running, so the account is
    // never read when absent.
    ASSERT_TRUE(account);
    // Zero stands for a bucket that was not found, and the next line rejects it.
    bucketId = store->bucketOf(account->id, "demo").value_or(0);
    ASSERT_NE(bucketId, 0);
  }

  // Declared before the store, so it is destroyed after it: members go in reverse order.
  TempDir data;
  std::unique_ptr<sandbox::ObjectStore> store;
  std::int64_t bucketId = 0;
};

TEST_F(FolderScan, AFolderCostsOneSeekWhateverItHolds) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string after;
    std::size_t limit;
    std::vector<std::string> commonPrefixes;
    std::size_t items;
    bool more;
    std::size_t mostRowsRead;
  };
  // A marker inside a folder counts that folder as already listed: after "small/0000000" only the
  // three top keys remain, though "small/" still holds another key. Where more is true, the bound
  // has one row beyond the page: 2 for a page of one, 11 for a page of ten.
  const Case cases[] = {
      // One row of each folder, then the three objects at the top.
      {"the top level", "", "", 1000, {"big/", "small/"}, 3, false, 5},
      {"the first folder only, and a look at what follows", "", "", 1, {"big/"}, 0, true, 2},
      {"continued behind the folder the marker names", "", "big/", 1000, {"small/"}, 3, false, 4},
      {"continued from a key inside that folder", "", "big/0012345", 1000, {"small/"}, 3, false, 4},
      {"a page inside the big folder", "big/", "", 10, {}, 10, true, 11},
      // The 20,000 keys before it are not passed over one by one.
      {"a folder after the big one", "small/", "", 1000, {}, 2, false, 2},
      {"a marker in a folder after the big one", "", "small/0000000", 1000, {}, 3, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ObjectPage page = store->list(bucketId, c.prefix, c.after, c.limit, "/");
    EXPECT_EQ(page.commonPrefixes, c.commonPrefixes);
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.more, c.more);
    EXPECT_LE(page.rowsRead, c.mostRowsRead);
    // What SQLite did, rows it passed over without returning them included: a few dozen
    // steps a row read, never one for each key of the big folder.
    EXPECT_LT(page.vmSteps, 100 * (c.mostRowsRead + 2)) << page.vmSteps;
  }
  // Without a delimiter every object is read.
  EXPECT_EQ(store->list(bucketId, "", "", 1000).rowsRead, 1000u + 1);
}

TEST_F(FolderScan, QueryPlanIsARangeOfThePrimaryKey) {
  const std::string plan = store->listPlan();
  // The bucket is matched exactly and the key is bounded on both sides, so SQLite can jump to the
  // first key of the range and stop at its end. The text must match in full, so a change to the
  // key columns or to the conditions on them shows up here.
  EXPECT_THAT(plan, HasSubstr("SEARCH objects USING PRIMARY KEY (bucket_id=? AND key>? AND key<?)"));
  EXPECT_THAT(plan, Not(HasSubstr("SCAN")));
  EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE")));  // rows come in key order, unsorted
}

}  // namespace
}  // namespace bucketdesk::testing
