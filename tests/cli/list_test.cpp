/*
 * Tests the command-line tool's `list` command from outside: each test starts the tool as a
 * process and checks its exit status, standard output and standard error. The service side is a
 * sandbox process holding uploaded or seeded objects, a small HTTP server returning one settable
 * answer, or a paged server that plays a script of answers and records the request targets.
 * Settings reach the tool through environment variables or a config file, so a test depends on the
 * values it passes. Expected JSON output is rebuilt from the raw answers, and expected local times
 * come from the C library.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "cliRun.h"
#include "listing.h"
#include "pagedListing.h"

namespace bucketdesk::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper: the
// calling test records the failure and runs on.
void upload(const SandboxProcess& sandbox, const std::string& path) {
  RunResult run = runCli({"upload", path}, sandboxEnvironment(sandbox));
  ASSERT_EQ(run.status, 0) << run.err;
}

TEST(List, ShowsKeySizeAndUploadTimeInLocalTime) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string path = files.write("report.txt", std::string(1000, 'r'));
  // The clock is read on both sides of the upload, so the object's time must fall between the two
  // readings, whatever the upload took.
  long long before = std::time(nullptr);
  upload(sandbox, path);
  long long after = std::time(nullptr);
  Listing expected = parseListing(sandbox.listingAnswer());
  // Fatal, because rows[0] is read below.
  ASSERT_THAT(expected.rows, SizeIs(1));

  RunResult utc = runCli({"list"}, sandboxEnvironment(sandbox, {"TZ=UTC"}));
  ASSERT_EQ(utc.status, 0) << utc.err;
  EXPECT_THAT(utc.err, IsEmpty());
  ASSERT_THAT(lines(utc.out), SizeIs(1));
  std::vector<std::string> row = fields(lines(utc.out)[0]);
  ASSERT_THAT(row, SizeIs(3)) << utc.out;
  EXPECT_EQ(row[0], expected.rows[0].key);
  EXPECT_EQ(row[1], "1000");
  long long shown = utcSeconds(row[2]);
  // The two seconds of slack on each side allow for whole-second rounding and small differences
  // between clocks.
  EXPECT_GE(shown, before - 2) << row[2];
  EXPECT_LE(shown, after + 2) << row[2];

  // Five and a half hours east of UTC, as a POSIX rule so that no zone data is needed.
  RunResult east = runCli({"list"}, sandboxEnvironment(sandbox, {"TZ=<+0530>-5:30"}));
  ASSERT_EQ(east.status, 0) << east.err;
  std::vector<std::string> eastRow = fields(lines(east.out).at(0));
  ASSERT_THAT(eastRow, SizeIs(3)) << east.out;
  EXPECT_EQ(eastRow[0], row[0]);
  // utcSeconds reads both texts as if they were UTC, so the difference is that of the two wall
  // clocks: 5 * 3600 + 30 * 60 = 19800 seconds. The sign in a POSIX zone rule is inverted, so
  // -5:30 lies east and its clock is ahead.
  EXPECT_EQ(utcSeconds(eastRow[2]) - shown, 5 * 3600 + 30 * 60) << eastRow[2] << " vs " << row[2];
}

// The items of the answers, byte for byte, in the one object the tool prints.
std::string itemsObject(const std::vector<std::string>& answers) {
  std::string text = "{\"items\":[";
  for (const std::string& answer : answers) {
    for (std::string_view item : listingItemTexts(answer)) {
      // The text ends in '[' only before the first item, since no complete JSON value ends that
      // way. Testing the last character instead of an index also puts the comma between the last
      // item of one answer and the first of the next, and copes with answers that have no items.
      if (text.back() != '[') text += ',';
      text += item;
    }
  }
  text += "]}\n";
  return text;
}

TEST(List, JsonPrintsTheItemsByteForByte) {
  SandboxProcess sandbox;
  TempDir files;
  upload(sandbox, files.write("a.txt", "alpha"));
  upload(sandbox, files.write("b.bin", std::string(70000, '\0')));

  RunResult run = runCli({"list", "--json"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());
  // The expected text is cut from the service's own answer, so a tool that parsed and rewrote the
  // items, changing their spacing or field order, would fail here.
  EXPECT_EQ(run.out, itemsObject({sandbox.listingAnswer()}));
  EXPECT_THAT(parseListing(run.out).rows, SizeIs(2));
}

TEST(List, ConfigOptionWinsOverTheEnvironmentsFile) {
  SandboxProcess sandbox;
  Settings settings = sandbox.settings();
  TempDir dir;
  const std::string config = dir.write("other.ini", "bucket = " + settings.bucket + "\naccess_key = " +
                                                        settings.accessKey + "\nsecret_key = " + settings.secretKey +
                                                        "\nlist_host = " + sandbox.address() + "\n");
  // The file holds the secret key, so only its owner may read or write it.
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
  const std::string empty = dir.write("empty.ini", "");

  // The file named by the environment is empty and the environment is otherwise clean, so the run
  // can succeed only with the settings from --config.
  RunResult run = runCli({"list", "--config", config}, cleanEnvironment({"BUCKETDESK_CONFIG=" + empty}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());
}

TEST(List, WrongSecretFailsWithTheStatusLine) {
  SandboxProcess sandbox;
  RunResult run = runCli({"list"}, sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  // The whole line is compared: it names the variable the secret came from and the access key, but
  // does not print the secret itself.
  EXPECT_EQ(run.err, "bucketdesk-cli: listing failed: HTTP/1.1 401 Unauthorized (the request's signature does not "
                     "match; signed with the secret key from BUCKETDESK_SECRET_KEY: check that it belongs to access key " +
                         sandbox.settings().accessKey + ")\n");
}

// Answers every listing request with the status and body last given.
class ListingServer {
 public:
  // The handler is registered before the port is bound, and the port is known before the thread
  // starts, so address() is valid as soon as the constructor returns. The handler and the thread
  // both hold `this`, so the object has to stay where it was built.
  ListingServer() {
    server.Post("/list", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex);
      response.status = status;
      response.set_content(body, "application/json");
    });
    // Bound means listening: requests wait in the backlog until the thread accepts them.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ListingServer() {
    // listen_after_bind returns once the server is stopped, so stop comes before join; the other
    // way round, join would wait forever. Without the join, destroying a running std::thread would
    // terminate the test program.
    server.stop();
    thread.join();
  }
  // Status and body change under one lock, so a request never gets the new status with the old
  // body.
  void answer(int newStatus, std::string newBody) {
    std::lock_guard lock(mutex);
    status = newStatus;
    body = std::move(newBody);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

 private:
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Guards status and body, which the test's thread writes and the server's threads read.
  std::mutex mutex;
  int status = 200;
  std::string body;
};

TEST(List, AnswersOfEveryShape) {
  ListingServer server;
  TempDir dir;
  const std::vector<std::string> environment =
      cleanEnvironment({"BUCKETDESK_CONFIG=" + dir.write("empty.ini", ""), "BUCKETDESK_BUCKET=demo",
                        "BUCKETDESK_ACCESS_KEY=ak", "BUCKETDESK_SECRET_KEY=sk",
                        "BUCKETDESK_LIST_HOST=" + server.address(), "TZ=UTC",
                        // Tried once: the line is the last try's (5xx pages are retried).
                        "BUCKETDESK_RETRIES=1"});
  // Two of the four items are malformed: the bare 5, and b.txt, which has no putTime. putTime
  // counts units of 100 ns, so 14486928001234567 is 1448692800 whole seconds, or 2015-11-28
  // 06:40:00 UTC, and 1234567 is less than one second after 1970 began.
  const std::string malformed =
      R"({"items":[{"key":"a.txt","fsize":3,"putTime":14486928001234567},5,{"key":"b.txt","fsize":1},)"
      R"({"key":"c.txt","fsize":0,"putTime":1234567}],"marker":""})";
  const std::string failed = "bucketdesk-cli: listing failed: ";
  // Expected with status 401 but not with 403. The leading "; " joins it to the service's reason;
  // where the answer gives no usable reason, the case drops those two characters with substr(2).
  const std::string secretHint =
      "; signed with the secret key from BUCKETDESK_SECRET_KEY: check that it belongs to access key ak";

  // The matcher fields take either a plain string, which must then match exactly, or a looser
  // matcher such as StartsWith where the rest of the message is not pinned down.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int httpStatus;
    std::string body;
    int status;
    Matcher<const std::string&> out;
    Matcher<const std::string&> err;
  };
  // Malformed items leave the exit status at 0, while an answer without a usable items array gives
  // 1 and no output. Control characters must come out as \x0A and the like, because a raw newline
  // or tab in a key would break the row into false lines or columns.
  const Case cases[] = {
      {"malformed items are skipped and counted", {"list"}, 200, malformed, 0,
       "a.txt\t3\t2015-11-28 06:40:00\nc.txt\t0\t1970-01-01 00:00:00\n", "bucketdesk-cli: skipped 2 malformed items\n"},
      {"one malformed item", {"list"}, 200, R"({"items":[{"key":"x"}]})", 0, IsEmpty(),
       "bucketdesk-cli: skipped 1 malformed item\n"},
      {"empty bucket", {"list"}, 200, R"({"items":[]})", 0, IsEmpty(), IsEmpty()},
      {"control characters in a key", {"list"}, 200,
       R"({"items":[{"key":"two\nlines\tand\u001b[31m","fsize":7,"putTime":0}]})", 0,
       "two\\x0Alines\\x09and\\x1B[31m\t7\t1970-01-01 00:00:00\n", IsEmpty()},
      {"no items", {"list"}, 200, R"({"marker":""})", 1, IsEmpty(),
       AllOf(StartsWith(failed), HasSubstr("\"items\""))},
      {"items not an array", {"list"}, 200, R"({"items":{}})", 1, IsEmpty(), StartsWith(failed)},
      {"not JSON", {"list"}, 200, "<html>busy</html>", 1, IsEmpty(), StartsWith(failed)},
      {"empty answer", {"list"}, 200, "", 1, IsEmpty(), StartsWith(failed)},
      {"server error", {"list"}, 500, "{}", 1, IsEmpty(), failed + "HTTP/1.1 500 Internal Server Error\n"},
      {"the service's reason", {"list"}, 401, R"({"error":"the Authorization header names an unknown access key"})", 1,
       IsEmpty(), failed + "HTTP/1.1 401 Unauthorized (the Authorization header names an unknown access key" + secretHint +
                      ")\n"},
      {"a reason's control characters are shown", {"list"}, 403, R"({"error":"no\n\u001b[31mentry"})", 1, IsEmpty(),
       failed + "HTTP/1.1 403 Forbidden (no\\x0A\\x1B[31mentry)\n"},
      {"an error that is not text", {"list"}, 401, R"({"error":{"code":7}})", 1, IsEmpty(),
       failed + "HTTP/1.1 401 Unauthorized (" + secretHint.substr(2) + ")\n"},
      {"an error body that is not JSON", {"list"}, 502, "<html>bad gateway</html>", 1, IsEmpty(),
       failed + "HTTP/1.1 502 Bad Gateway\n"},
      {"json keeps malformed items", {"list", "--json"}, 200, malformed, 0, itemsObject({malformed}), IsEmpty()},
      {"json of an empty bucket", {"list", "--json"}, 200, R"({"items":[]})", 0, "{\"items\":[]}\n", IsEmpty()},
      {"json of an answer without items", {"list", "--json"}, 200, R"({"marker":""})", 1, IsEmpty(),
       StartsWith(failed)},
  };
  // One server serves all cases, so its answer is set before each run. The checks are non-fatal,
  // so a failing case does not hide the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.httpStatus, c.body);
    RunResult run = runCli(c.args, environment);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, c.out);
    EXPECT_THAT(run.err, c.err);
  }
}

TEST(List, SandboxBucketOfSeveralPages) {
  SandboxProcess sandbox;
  sandbox.seed(2500, "a/");
  sandbox.seed(1200, "b/");
  RunResult all = runCli({"list"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(all.status, 0) << all.err;
  // 2500 + 1200 seeded objects make 3700 rows. Numbering starts at 0, so the last of the 1200
  // under b/ is 0001199.
  EXPECT_THAT(lines(all.out), SizeIs(3700));
  EXPECT_THAT(lines(all.out).back(), StartsWith("b/0001199\t0\t"));

  // The limit of 1100 is below the 1200 matching objects, so it is --max that ends this listing.
  RunResult prefixed = runCli({"list", "--prefix", "b/", "--max", "1100"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(prefixed.status, 0) << prefixed.err;
  EXPECT_THAT(lines(prefixed.out), SizeIs(1100));
  EXPECT_THAT(lines(prefixed.out).front(), StartsWith("b/0000000\t"));

  RunResult json = runCli({"list", "--json", "--prefix=a/"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(parseListing(json.out).rows, SizeIs(2500));
}

// Runs the tool against a paged listing server.
struct PagedRun {
  explicit PagedRun(std::vector<PagedListingServer::Answer> script) : server(std::move(script)) {}
  RunResult operator()(std::vector<std::string> args) {
    // Callers pass only the options; the command name is put in front here.
    args.insert(args.begin(), "list");
    return runCli(args, cleanEnvironment({"BUCKETDESK_CONFIG=" + dir.write("empty.ini", ""), "BUCKETDESK_BUCKET=demo",
                                          "BUCKETDESK_ACCESS_KEY=ak", "BUCKETDESK_SECRET_KEY=sk",
                                          "BUCKETDESK_LIST_HOST=" + server.address(), "TZ=UTC",
                                          // Tried once: the line is the last try's (5xx pages are retried).
                                          "BUCKETDESK_RETRIES=1"}));
  }
  // Kept beside the run so that a test can read the requested targets afterwards. They add up over
  // several runs of the same object.
  PagedListingServer server;
  TempDir dir;
};

TEST(List, FollowsEveryPage) {
  const std::string first = listingPage("a", 3, "M1"), second = listingPage("b", 2, "M2"),
                    third = listingPage("c", 1, "");
  PagedRun text({{200, first}, {200, second}, {200, third}});
  RunResult run = text({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());
  std::vector<std::string> keys;
  for (const std::string& line : lines(run.out)) keys.push_back(fields(line).at(0));
  EXPECT_THAT(keys, ::testing::ElementsAre("a0", "a1", "a2", "b0", "b1", "c0"));
  // Index 4 follows a0, a1, a2 and b0. The generated items carry their index as size and
  // 17000000000000000 as putTime, which is 1700000000 seconds.
  EXPECT_EQ(lines(run.out).at(4), "b1\t1\t2023-11-14 22:13:20");
  // Each page's marker goes into the next request; the first request has none, and the empty
  // marker of the third page ends the listing.
  EXPECT_THAT(text.server.targets(),
              ::testing::ElementsAre("/list?bucket=demo", "/list?bucket=demo&marker=M1",
                                     "/list?bucket=demo&marker=M2"));

  PagedRun json({{200, first}, {200, second}, {200, third}});
  RunResult jsonRun = json({"--json"});
  ASSERT_EQ(jsonRun.status, 0) << jsonRun.err;
  EXPECT_EQ(jsonRun.out, itemsObject({first, second, third}));
  EXPECT_EQ(parseListing(jsonRun.out).rows.size(), 6u);
}

TEST(List, PrefixAndMax) {
  // The scripted second page holds 1000 items although one is asked for, so the tool has to cut
  // the rows itself.
  PagedRun run({{200, listingPage("p", 1000, "M1")}, {200, listingPage("q", 1000, "M2")}});
  RunResult listed = run({"--prefix", "photos/", "--max=1001"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(lines(listed.out), SizeIs(1001));
  EXPECT_THAT(lines(listed.out).back(), StartsWith("q0\t"));
  // The first request carries no limit, as 1001 is more than a page of 1000. After that page 1001
  // - 1000 = 1 row remains, hence limit=1. The slash in the prefix is sent as %2F.
  EXPECT_THAT(run.server.targets(), ::testing::ElementsAre("/list?bucket=demo&prefix=photos%2F",
                                                           "/list?bucket=demo&marker=M1&limit=1&prefix=photos%2F"));

  PagedRun jsonRun({{200, listingPage("p", 1000, "M1")}});
  RunResult json = jsonRun({"--max", "2", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"items":[{"key":"p0","fsize":0,"putTime":17000000000000000},)"
                      R"({"key":"p1","fsize":1,"putTime":17000000000000000}]})"
                      "\n");
  EXPECT_THAT(jsonRun.server.targets(), ::testing::ElementsAre("/list?bucket=demo&limit=2"));

  // With a maximum of 0 the tool prints an empty object without asking the service: the server
  // still counts the one request of the run before.
  RunResult none = jsonRun({"--max", "0", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\"items\":[]}\n");
  EXPECT_THAT(jsonRun.server.targets(), SizeIs(1));
}

TEST(List, AFailureAfterRowsStillFails) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* message;
  };
  // The second page fails in three ways. In the last, it returns M1, the very marker that
  // requested it; following that would ask for the same page again and again. Its row b0 is not
  // printed either, so three rows remain in each case.
  const Case cases[] = {
      {"status", 500, "{}", "bucketdesk-cli: listing failed: HTTP/1.1 500 Internal Server Error\n"},
      {"no items", 200, R"({"marker":""})",
       "bucketdesk-cli: listing failed: The listing answer is not a JSON object with an \"items\" array (no "
       "\"items\")\n"},
      {"repeated marker", 200, R"({"marker":"M1","items":[{"key":"b0","fsize":1,"putTime":1}]})",
       "bucketdesk-cli: listing failed: the service repeated its marker\n"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? ", json" : ""));
      PagedRun run({{200, listingPage("a", 3, "M1")}, {c.status, c.body}});
      RunResult listed = run(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
      EXPECT_EQ(listed.status, 1);
      EXPECT_EQ(listed.err, c.message);
      // Rows of the first page are already out when the second fails. For JSON just the beginning
      // is compared, so the test does not fix how the output ends.
      if (json)
        EXPECT_THAT(listed.out, StartsWith(R"({"items":[{"key":"a0",)"));
      else
        EXPECT_THAT(lines(listed.out), SizeIs(3));
    }
  }
}

// The upload time as the C library gives it for seconds in zone.
std::string strftimeIn(const std::string& zone, long long seconds) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `saved` serves
  // only to tell an unset TZ from an empty one, so that the right state is restored.
  const std::string previous = saved ? saved : "";
  setenv("TZ", zone.c_str(), 1);
  // localtime_r need not look at TZ itself, so tzset has to follow each change, including the
  // restoring one below.
  tzset();
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32] = "";
  // If the conversion fails, the text stays empty and the comparison with the tool's row fails.
  if (localtime_r(&time, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  if (saved) setenv("TZ", previous.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  return text;
}

// Local times around the zones' changes of offset, before 1970 and at odd offsets are
// those of the C library.
TEST(List, LocalTimesAsTheCLibraryGivesThem) {
  std::vector<long long> times = {0, -1448692800, 1448692800, 4102444800};
  // Each moment is tried from an hour before to an hour after, including the seconds on either
  // side. For example, 1710054000 is 07:00 UTC on 10 March 2024, when New York's clocks go from
  // 01:59:59 straight to 03:00:00.
  for (long long change : {1710054000LL, 1730613600LL, 1711846800LL, 1729990800LL, 512000000LL}) {
    for (long long delta : {-3601LL, -3600LL, -1LL, 0LL, 1LL, 1799LL, 3599LL, 3600LL}) times.push_back(change + delta);
  }
  std::string answer = R"({"items":[)";
  // Seconds times 10000000 give putTime's 100 ns units. The largest, 4102444800, becomes about
  // 4.1e16, well within long long.
  for (std::size_t i = 0; i < times.size(); ++i)
    answer += (i ? "," : "") + std::string(R"({"key":"k","fsize":1,"putTime":)") + std::to_string(times[i] * 10000000) + "}";
  answer += "]}";
  for (const char* zone : {"America/New_York", "Europe/Berlin", "Asia/Kathmandu", "Australia/Lord_Howe", "UTC"}) {
    SCOPED_TRACE(zone);
    PagedRun run({{200, answer}});
    // Calls runCli directly because PagedRun's own call fixes TZ to UTC; only its server and
    // directory are used.
    RunResult listed = runCli({"list"}, cleanEnvironment({"BUCKETDESK_CONFIG=" + run.dir.write("empty.ini", ""),
                                                          "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak",
                                                          "BUCKETDESK_SECRET_KEY=sk",
                                                          "BUCKETDESK_LIST_HOST=" + run.server.address(),
                                                          std::string("TZ=") + zone}));
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> rows = lines(listed.out);
    // Fatal, because the loop below indexes rows by the positions in times.
    ASSERT_EQ(rows.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
      EXPECT_EQ(fields(rows[i]).at(2), strftimeIn(zone, times[i])) << times[i];
  }
}

// Ctrl+C while a later page is on its way: the rows so far stay printed, the tool says
// so and exits with 130 without waiting for the answer.
TEST(List, InterruptBetweenPages) {
  using namespace std::chrono_literals;
  PagedRun run({{200, listingPage("a", 3, "M1")}, {200, listingPage("b", 2, ""), 3000ms}});
  // Interrupted once the first page is out, while the second one is on its way.
  pid_t tool = -1;
  bool interrupted = false;
  // The first callback stores the process id that the second needs to send the signal. The second
  // is handed the output so far and does nothing until all three rows of the first page are there.
  RunResult listed = runCli({"list"},
                            cleanEnvironment({"BUCKETDESK_CONFIG=" + run.dir.write("empty.ini", ""),
                                              "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak",
                                              "BUCKETDESK_SECRET_KEY=sk", "BUCKETDESK_LIST_HOST=" + run.server.address()}),
                            [&](pid_t pid) { tool = pid; },
                            [&](const RunResult& soFar) {
                              if (interrupted || lines(soFar.out).size() < 3) return;
                              // Waits until the server has recorded the second request, so the
                              // signal arrives during the 3000 ms delay. If that request never
                              // comes, the flag stays false and the signal is sent all the same;
                              // the check after the run then reports it.
                              interrupted = eventually([&] { return run.server.targets().size() >= 2; });
                              ::kill(tool, SIGINT);
                            });
  EXPECT_TRUE(interrupted) << "the second page was never asked for";
  // 130 is the shell convention of 128 plus the signal number, SIGINT being 2.
  EXPECT_EQ(listed.status, 130) << listed.err;
  EXPECT_THAT(lines(listed.out), SizeIs(3));
  EXPECT_EQ(listed.err, "bucketdesk-cli: interrupted\n");
}

TEST(List, SkippedElementsOfEveryPageInOneWarning) {
  PagedRun run({{200, R"({"marker":"M1","items":[{"key":"a","fsize":1,"putTime":1},5,{"key":"x"}]})"},
                {200, R"({"marker":"","items":[null,{"key":"b","fsize":2,"putTime":2}]})"}});
  RunResult listed = run({});
  EXPECT_EQ(listed.status, 0);
  EXPECT_THAT(lines(listed.out), SizeIs(2));
  // The first page has two malformed items, 5 and the one with only a key, and the second has one,
  // null. The count runs across pages: 2 + 1 = 3, in a single line.
  EXPECT_EQ(listed.err, "bucketdesk-cli: skipped 3 malformed items\n");
}

}  // namespace
}  // namespace bucketdesk::testing
