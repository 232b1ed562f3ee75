/*
 * Checks how a bucket listing is followed from page to page: the targets requested, their
 * signatures, where it ends, and what reaches the page handler or comes out as a failure. A
 * scripted server answers in order and records what it was asked, and Collected keeps what the
 * handler got, so a test can compare both sides. The parameterised tests run twice, with requests
 * on the calling thread and with read-ahead. Two plain tests cover single pages, and sandbox tests
 * confirm the paging with stored objects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "errors.h"
#include "listing.h"
#include "requestLoop.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "pagedListing.h"
#include "testServer.h"

namespace bucketdesk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::SandboxProcess;
using testing::TempDir;
using testing::listingPage;
using testing::PagedListingServer;

using testing::kSecretKey;

// A client of account AK for the server's listing endpoint.
std::unique_ptr<TStorageClient> clientOf(PagedListingServer& server, const std::string& bucket = "b") {
  auto made = std::make_unique<TStorageClient>(bucket, "AK", kSecretKey);
  Settings settings;
  settings.listHost = Endpoint::parse(server.address());
  settings.stallTimeout = 5;
  made->configure(settings);
  return made;
}

// What a listing handed to its page handler: the keys and the skipped count of each page.
struct Collected {
  std::vector<std::vector<std::string>> keys;
  std::vector<std::size_t> skipped;
  // The handler keeps a pointer to this object, so the Collected has to outlive the listing.
  ListingPageHandler handler() {
    return [this](ListingPage& page) {
      // The entry is made before the rows are read, so a page without rows still counts as one
      // page, with an empty list.
      auto& names = keys.emplace_back();
      for (const ListingRow& row : page.listing.rows) names.push_back(row.key);
      skipped.push_back(page.listing.skipped);
    };
  }
  std::size_t rows() const {
    std::size_t total = 0;
    for (const auto& names : keys) total += names.size();
    return total;
  }
};

// Turns a StorageError into its text. Other exceptions pass through and fail the test, and the
// fixed text for no failure matches none of the expected messages.
std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const StorageError& failure) {
    return failure.what();
  }
  return "(no failure)";
}

// Every behaviour holds with the requests on the calling thread and read ahead on another.
class Paging : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, Paging, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadAhead" : "OneThread"; });

TEST_P(Paging, FollowsMarkersAndSignsEachPageAsSent) {
  // M1/+= holds three characters that mean something in a query. The next request must carry it as
  // M1%2F%2B%3D, just as the blank in the bucket becomes %20.
  PagedListingServer server({{200, listingPage("a", 3, "M1/+=")}, {200, listingPage("b", 2, "M2")}, {200, listingPage("c", 1, "")}});
  Collected got;
  clientOf(server, "my bucket")->listAll("my bucket", "", SIZE_MAX, got.handler(), GetParam());

  ASSERT_EQ(got.keys.size(), 3u);
  EXPECT_THAT(got.keys[0], ElementsAre("a0", "a1", "a2"));
  EXPECT_THAT(got.keys[1], ElementsAre("b0", "b1"));
  EXPECT_THAT(got.keys[2], ElementsAre("c0"));
  const std::vector<std::string> targets = {
      "/list?bucket=my%20bucket",
      "/list?bucket=my%20bucket&marker=M1%2F%2B%3D",
      "/list?bucket=my%20bucket&marker=M2",
  };
  EXPECT_THAT(server.targets(), ElementsAreArray(targets));
  const auto authorizations = server.authorizations();
  ASSERT_EQ(authorizations.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    // The signature covers path and query in their encoded form plus a newline. Signing the
    // decoded marker would give another value here.
    EXPECT_EQ(authorizations[i], "QBox AK:" + crypto::sign(kSecretKey, targets[i] + "\n"));
  }
}

TEST_P(Paging, EndsWithAnEmptyOrMissingMarker) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty marker", listingPage("a", 2, "")},
      {"no marker", R"({"items":[{"key":"a0","fsize":1,"putTime":1}]})"},
      {"null marker", R"({"marker":null,"items":[]})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    PagedListingServer server({{200, body}, {500, "{}"}});
    Collected got;
    clientOf(server)->listAll("b", "", SIZE_MAX, got.handler(), GetParam());
    EXPECT_EQ(got.keys.size(), 1u);
    EXPECT_EQ(server.targets().size(), 1u);
  }
}

TEST_P(Paging, PrefixAndMaxAskForNoMoreThanNeeded) {
  // With 1500 wanted, the first request names no limit and brings 1000; the second asks for the
  // 500 left. The count is then full, so marker M2 is not followed and the third answer stays
  // unused.
  PagedListingServer server({{200, listingPage("p", 1000, "M1")}, {200, listingPage("q", 500, "M2")}, {200, listingPage("r", 1000, "M3")}});
  Collected got;
  clientOf(server)->listAll("b", "photos/2015 é", 1500, got.handler(), GetParam());
  EXPECT_EQ(got.rows(), 1500u);
  EXPECT_THAT(server.targets(),
              ElementsAre("/list?bucket=b&prefix=photos%2F2015%20%C3%A9",
                          "/list?bucket=b&marker=M1&limit=500&prefix=photos%2F2015%20%C3%A9"));
}

// The first request of a listing is the bare one, and so is its signing string.
TEST_P(Paging, TheFirstRequestIsTheBareOne) {
  PagedListingServer server({{200, listingPage("a", 1, "")}});
  Collected got;
  clientOf(server, "demo")->listAll("demo", "", SIZE_MAX, got.handler(), GetParam());
  const std::vector<std::string> lines = server.requestLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "POST /list?bucket=demo HTTP/1.1");
  EXPECT_THAT(server.authorizations(), ElementsAre("QBox AK:" + crypto::sign(kSecretKey, "/list?bucket=demo\n")));
}

// No element that the service sent is dropped, however long its page; only the
// objects wanted in all (maxObjects) limit what reaches the handler.
TEST_P(Paging, PagesAreReadWhole) {
  // Row three, with 2000 wanted: 1500 come first, limit=500 is asked for, and of the 1200 sent in
  // reply 500 are handed on. Row four cuts the first page from 1500 to 1200 and leaves M0 unused.
  struct Case {
    const char* name;
    std::vector<int> pages;  // the elements of each page; the last has no marker
    std::size_t maxObjects;
    std::vector<std::size_t> handed;  // rows handed per page
    std::vector<std::string> targets;
  } cases[] = {
      {"one long page", {2500}, SIZE_MAX, {2500}, {"/list?bucket=b"}},
      {"long pages", {1500, 1200}, SIZE_MAX, {1500, 1200}, {"/list?bucket=b", "/list?bucket=b&marker=M0"}},
      {"max across long pages", {1500, 1200}, 2000, {1500, 500}, {"/list?bucket=b", "/list?bucket=b&marker=M0&limit=500"}},
      {"max within the first long page", {1500, 1200}, 1200, {1200}, {"/list?bucket=b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PagedListingServer::Answer> script;
    // Page i points on with marker M and its number, and the last has none: {1500, 1200} becomes
    // keys under p0- with M0, then keys under p1- with an empty marker.
    for (std::size_t i = 0; i < c.pages.size(); ++i)
      script.push_back({200, listingPage("p" + std::to_string(i) + "-", c.pages[i],
                                         i + 1 < c.pages.size() ? "M" + std::to_string(i) : "")});
    PagedListingServer server(script);
    Collected got;
    clientOf(server)->listAll("b", "", c.maxObjects, got.handler(), GetParam());
    std::vector<std::size_t> handed;
    for (const auto& names : got.keys) handed.push_back(names.size());
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(server.targets(), c.targets);
  }
}

TEST_P(Paging, AServiceThatIgnoresTheLimitStillStopsAtMax) {
  PagedListingServer server({{200, listingPage("p", 30, "M1")}});
  Collected got;
  // Seven wanted, thirty sent: the client cuts the page itself, and having its seven it does not
  // go on to M1.
  clientOf(server)->listAll("b", "", 7, got.handler(), GetParam());
  ASSERT_EQ(got.keys.size(), 1u);
  EXPECT_EQ(got.keys[0].size(), 7u);
  EXPECT_THAT(server.targets(), ElementsAre("/list?bucket=b&limit=7"));
}

TEST_P(Paging, ARepeatedMarkerFailsInsteadOfLoopingForever) {
  // The second page, asked for with M1, names M1 again. Following it would fetch the same page
  // without end, so the listing fails, and the repeated page is withheld from the handler: two
  // requests, one page handed over.
  PagedListingServer server({{200, listingPage("a", 2, "M1")}, {200, listingPage("a", 2, "M1")}});
  Collected got;
  EXPECT_EQ(messageOf([&] { clientOf(server)->listAll("b", "", SIZE_MAX, got.handler(), GetParam()); }),
            "the service repeated its marker");
  EXPECT_EQ(got.keys.size(), 1u);
  EXPECT_EQ(server.targets().size(), 2u);
}

TEST_P(Paging, AFailureOnALaterPageComesAfterTheEarlierRows) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {"status", 503, "{}", "HTTP/1.1 503 Service Unavailable"},
      {"no items", 200, R"({"marker":""})",
       R"(The listing answer is not a JSON object with an "items" array (no "items"))"},
      {"not JSON", 200, "<html>", R"(The listing answer is not a JSON object with an "items" array)"},
      {"marker not a string", 200, R"({"marker":7,"items":[]})", R"(The listing answer's "marker" is not a string)"},
      {"the body error", 200, "error", R"(the service answered "error" instead of a listing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first page is good in these cases, so its 4 rows must arrive before the second answer
    // raises the failure, also when that answer was read ahead.
    PagedListingServer server({{200, listingPage("a", 4, "M1")}, {c.status, c.body}});
    Collected got;
    std::string message = messageOf([&] { clientOf(server)->listAll("b", "", SIZE_MAX, got.handler(), GetParam()); });
    EXPECT_THAT(message, ::testing::StartsWith(c.message));
    EXPECT_EQ(got.rows(), 4u);
  }
}

TEST_P(Paging, SkippedElementsAreCountedPerPage) {
  // The number 5 and the object without fsize and putTime are skipped, two on the first page; null
  // makes one on the second. The count starts afresh with a page, and the complete rows still
  // arrive.
  PagedListingServer server({{200, R"({"marker":"M1","items":[{"key":"a","fsize":1,"putTime":1},5,{"key":"x"}]})"},
                      {200, R"({"marker":"","items":[null,{"key":"b","fsize":2,"putTime":2}]})"}});
  Collected got;
  clientOf(server)->listAll("b", "", SIZE_MAX, got.handler(), GetParam());
  EXPECT_THAT(got.keys, ElementsAre(ElementsAre("a"), ElementsAre("b")));
  EXPECT_THAT(got.skipped, ElementsAre(2u, 1u));
}

TEST_P(Paging, AFailingHandlerStopsTheRequests) {
  PagedListingServer server({{200, listingPage("a", 2, "M1")}, {200, listingPage("b", 2, "M2")},
                             {200, listingPage("c", 2, "M3")}, {200, listingPage("d", 2, "")}});
  int pages = 0;
  // The handler's own exception must reach the caller with its type, also when the requests run on
  // the other thread, and no third page may be handed over after it.
  EXPECT_THROW(clientOf(server)->listAll(
                   "b", "", SIZE_MAX,
                   [&](ListingPage&) {
                     if (++pages == 2) throw std::runtime_error("the handler gives up");
                   },
                   GetParam()),
               std::runtime_error);
  EXPECT_EQ(pages, 2);
  // Read ahead, at most the pages that wait and the one in flight go beyond it.
  EXPECT_LE(server.targets().size(), 4u);
}

// The poll handler runs on the calling thread only, also while pages are read ahead on
// another (a window's events stay on its thread), and a false from it stops the listing.
TEST_P(Paging, ThePollHandlerRunsOnTheCallingThread) {
  using namespace std::chrono_literals;
  const std::thread::id caller = std::this_thread::get_id();
  // The delay of 300 ms per answer gives the wait time to poll; without it the count below could
  // stay too low.
  PagedListingServer server({{200, listingPage("a", 2, "M1"), 300ms}, {200, listingPage("b", 2, "M2"), 300ms},
                             {200, listingPage("c", 2, ""), 300ms}});
  auto client = clientOf(server);
  int polls = 0, elsewhere = 0;
  client->setOnPoll([&] {
    ++polls;
    elsewhere += std::this_thread::get_id() != caller;
    return true;
  });
  Collected collected;
  client->listAll("b", "", SIZE_MAX, collected.handler(), GetParam());
  EXPECT_EQ(collected.rows(), 6u);
  EXPECT_GT(polls, 3);
  EXPECT_EQ(elsewhere, 0) << "of " << polls << " polls";

  PagedListingServer stopped({{200, listingPage("a", 2, "M1")}, {200, listingPage("b", 2, "M2"), 2000ms},
                              {200, listingPage("c", 2, "")}});
  auto stopping = clientOf(stopped);
  int pages = 0;
  // Polling agrees until the first page has been handed over and refuses from then on, while the
  // second answer is held back for 2000 ms.
  stopping->setOnPoll([&] { return pages == 0; });
  const auto start = std::chrono::steady_clock::now();
  // Stopping must cut off the pending request: the bound of 1500 ms lies below that delay, so
  // sitting out the answer would break it.
  EXPECT_THROW(stopping->listAll("b", "", SIZE_MAX, [&](ListingPage&) { ++pages; }, GetParam()), TransferCancelled);
  EXPECT_EQ(pages, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the stop waited for the slow page";
}

// A client whose HTTP client a test may look at.
struct OpenClient : TStorageClient {
  using TStorageClient::TStorageClient;
  HttpClient& http() { return *idhttp; }
};

// Once a listing has ended, its HTTP client's own loop keeps none of its handlers: a
// later wait on that loop polls the handler it had before (the caller's).
TEST_P(Paging, TheClientsLoopKeepsNoHandlerOfTheListing) {
  using namespace std::chrono_literals;
  PagedListingServer server({{200, listingPage("a", 2, "M1")}, {200, listingPage("b", 2, "")}});
  OpenClient client("b", "AK", kSecretKey);
  Settings settings;
  settings.listHost = Endpoint::parse(server.address());
  client.configure(settings);
  int polls = 0;
  std::function<bool()> counting = [&] {
    ++polls;
    return true;
  };
  RequestLoop& loop = client.http().ownLoop();
  // The same counter is set on the loop directly and on the client, so the wait at the end can
  // tell whether the loop's own handler is back in place.
  loop.OnPoll = counting;
  client.setOnPoll(counting);
  Collected collected;
  client.listAll("b", "", SIZE_MAX, collected.handler(), GetParam());
  EXPECT_EQ(collected.rows(), 4u);
  // Polls made during the listing are discarded, leaving the count to the wait that follows.
  polls = 0;
  // The empty timer gives run() something to wait for, and the polls counted come from those 120
  // ms.
  loop.after(120ms, [] {});
  loop.run();
  EXPECT_GT(polls, 0);
}

// Folders: the delimiter goes after the prefix and is signed as sent; the common
// prefixes count toward the page's limit and the most wanted as items do.
TEST_P(Paging, DelimiterPagesCountCommonPrefixesAsEntries) {
  // Four entries are wanted. The first page has two folders and one item, three in all, so the
  // second request asks for limit=1; its single folder fills the count, and p/e/ is never fetched.
  PagedListingServer server(
      {{200, R"({"marker":"M1","commonPrefixes":["p/a/","p/b/"],"items":[{"key":"p/c","fsize":1,"putTime":1}]})"},
       {200, R"({"marker":"M2","commonPrefixes":["p/d/"],"items":[]})"},
       {200, R"({"marker":"","commonPrefixes":["p/e/"],"items":[]})"}});
  std::vector<std::string> folders;
  Collected got;
  ListingQuery query;
  query.prefix = "p/";
  query.delimiter = "/";
  clientOf(server)->listAll(
      "b", query, 4,
      [&](ListingPage& page) {
        folders.insert(folders.end(), page.listing.commonPrefixes.begin(), page.listing.commonPrefixes.end());
        got.handler()(page);
      },
      GetParam());
  EXPECT_THAT(folders, ElementsAre("p/a/", "p/b/", "p/d/"));
  // The second page holds a folder alone, hence the empty list of keys.
  EXPECT_THAT(got.keys, ElementsAre(ElementsAre("p/c"), ::testing::IsEmpty()));
  const std::vector<std::string> targets = {"/list?bucket=b&limit=4&prefix=p%2F&delimiter=%2F",
                                            "/list?bucket=b&marker=M1&limit=1&prefix=p%2F&delimiter=%2F"};
  EXPECT_THAT(server.targets(), ElementsAreArray(targets));
  const auto authorizations = server.authorizations();
  ASSERT_EQ(authorizations.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i)
    EXPECT_EQ(authorizations[i], "QBox AK:" + crypto::sign(kSecretKey, targets[i] + "\n")) << targets[i];
}

// A single page needs no reading ahead, so this is a plain test. The page keeps the raw answer
// next to the parsed listing, and a refusal surfaces as the status line.
TEST(Paging, OnePageParsedOrTheKeptReason) {
  PagedListingServer server({{200, listingPage("a", 2, "M")}, {401, "{}"}});
  auto client = clientOf(server);
  ListingPage first = client->listPage("b", {"", 2, "", ""});
  EXPECT_EQ(first.listing.rows.size(), 2u);
  EXPECT_EQ(first.listing.marker, "M");
  EXPECT_EQ(first.answer, listingPage("a", 2, "M"));
  EXPECT_EQ(messageOf([&] { client->listPage("b", {"M", 2, "", ""}); }), "HTTP/1.1 401 Unauthorized");
  // The one request of old still goes out without a query.
  client->listFiles("b");
  EXPECT_EQ(server.targets().back(), "/list?bucket=b");
}

// Against the real service: pages of two, a prefix, and the marker it gives back.
TEST(Paging, SandboxPagesAndPrefixes) {
  SandboxProcess sandbox;
  TempDir dir;
  Settings settings = sandbox.settings();
  const std::vector<std::string> keys = {"docs/a.txt", "docs/b.txt", "docs/c d.txt", "photos/1.jpg", "photos/2.jpg"};
  for (const std::string& key : keys) {
    // upload() sends no key field, so the key is passed with the bucket as bucket:key and reaches
    // the service through the token's scope.
    TStorageClient uploader(settings.bucket + ":" + key, settings.accessKey, settings.secretKey);
    uploader.configure(settings);
    uploader.upload(dir.write("f.txt", key));
  }
  TStorageClient storage(settings);

  std::vector<std::string> listed;
  std::vector<std::string> markers;
  ListingQuery query{"", 2, "", ""};
  // The bound keeps a marker that never becomes empty from hanging the test. Five keys in pages of
  // two take three rounds, 2 + 2 + 1, and the third marker is empty.
  for (int pages = 0; pages < 10; ++pages) {
    ListingPage next = storage.listPage(settings.bucket, query);
    for (const ListingRow& row : next.listing.rows) listed.push_back(row.key);
    markers.push_back(next.listing.marker);
    if (next.listing.marker.empty()) break;
    query.marker = next.listing.marker;
  }
  EXPECT_EQ(listed, keys);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers.back(), "");

  std::vector<std::string> docs;
  storage.listAll(settings.bucket, "docs/", SIZE_MAX, [&](ListingPage& page) {
    for (const ListingRow& row : page.listing.rows) docs.push_back(row.key);
  });
  EXPECT_THAT(docs, ElementsAre("docs/a.txt", "docs/b.txt", "docs/c d.txt"));
}

// A bucket of 2,500 objects comes in three pages, each signed and accepted by the service.
TEST_P(Paging, SandboxBucketOfSeveralPages) {
  SandboxProcess sandbox;
  // The three objects under other/ are there to be left out by the prefix; the listing without one
  // must then find 2500 + 3 = 2503.
  sandbox.seed(2500, "many/");
  sandbox.seed(3, "other/");
  Settings settings = sandbox.settings();
  TStorageClient storage(settings);
  std::vector<std::size_t> sizes;
  std::string previous;
  bool ordered = true;
  storage.listAll(settings.bucket, "many/", SIZE_MAX, [&](ListingPage& page) {
    sizes.push_back(page.listing.rows.size());
    for (const ListingRow& row : page.listing.rows) {
      // Strictly greater than the previous key means sorted and without repeats, also across the
      // border between two pages, because previous outlives the handler call. It starts empty, so
      // the first key passes.
      ordered = ordered && row.key > previous && row.key.starts_with("many/");
      previous = row.key;
    }
  }, GetParam());
  EXPECT_THAT(sizes, ElementsAre(1000u, 1000u, 500u));
  EXPECT_TRUE(ordered);
  std::size_t all = 0;
  storage.listAll(
      settings.bucket, "", SIZE_MAX, [&](ListingPage& page) { all += page.listing.rows.size(); }, GetParam());
  EXPECT_EQ(all, 2503u);
}

}  // namespace
}  // namespace bucketdesk
