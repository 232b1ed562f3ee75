#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "cliRun.h"
#include "listing.h"

namespace bucketdesk::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;

void upload(const SandboxProcess& sandbox, const std::string& path) {
  RunResult run = runCli({"upload", path}, sandboxEnvironment(sandbox));
  ASSERT_EQ(run.status, 0) << run.err;
}

TEST(List, ShowsKeySizeAndUploadTimeInLocalTime) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string path = files.write("report.txt", std::string(1000, 'r'));
  long long before = std::time(nullptr);
  upload(sandbox, path);
  long long after = std::time(nullptr);
  Listing expected = parseListing(sandbox.listingAnswer());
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
  EXPECT_GE(shown, before - 2) << row[2];
  EXPECT_LE(shown, after + 2) << row[2];

  // Five and a half hours east of UTC, as a POSIX rule so that no zone data is needed.
  RunResult east = runCli({"list"}, sandboxEnvironment(sandbox, {"TZ=<+0530>-5:30"}));
  ASSERT_EQ(east.status, 0) << east.err;
  std::vector<std::string> eastRow = fields(lines(east.out).at(0));
  ASSERT_THAT(eastRow, SizeIs(3)) << east.out;
  EXPECT_EQ(eastRow[0], row[0]);
  EXPECT_EQ(utcSeconds(eastRow[2]) - shown, 5 * 3600 + 30 * 60) << eastRow[2] << " vs " << row[2];
}

TEST(List, JsonPrintsTheAnswerByteForByte) {
  SandboxProcess sandbox;
  TempDir files;
  upload(sandbox, files.write("a.txt", "alpha"));
  upload(sandbox, files.write("b.bin", std::string(70000, '\0')));

  RunResult run = runCli({"list", "--json"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());
  EXPECT_EQ(run.out, sandbox.listingAnswer());
  EXPECT_THAT(parseListing(run.out).rows, SizeIs(2));
}

TEST(List, ConfigOptionWinsOverTheEnvironmentsFile) {
  SandboxProcess sandbox;
  Settings settings = sandbox.settings();
  TempDir dir;
  const std::string config = dir.write("other.ini", "bucket = " + settings.bucket + "\naccess_key = " +
                                                        settings.accessKey + "\nsecret_key = " + settings.secretKey +
                                                        "\nlist_host = " + sandbox.address() + "\n");
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
  const std::string empty = dir.write("empty.ini", "");

  RunResult run = runCli({"list", "--config", config}, cleanEnvironment({"BUCKETDESK_CONFIG=" + empty}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());
}

TEST(List, WrongSecretFailsWithTheStatusLine) {
  SandboxProcess sandbox;
  RunResult run = runCli({"list"}, sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, "bucketdesk-cli: listing failed: HTTP/1.1 401 Unauthorized (the request's signature does not match)\n");
}

// Answers every listing request with the status and body last given.
class ListingServer {
 public:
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
    server.stop();
    thread.join();
  }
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
                        "BUCKETDESK_LIST_HOST=" + server.address(), "TZ=UTC"});
  const std::string malformed =
      R"({"items":[{"key":"a.txt","fsize":3,"putTime":14486928001234567},5,{"key":"b.txt","fsize":1},)"
      R"({"key":"c.txt","fsize":0,"putTime":1234567}],"marker":""})";
  const std::string failed = "bucketdesk-cli: listing failed: ";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int httpStatus;
    std::string body;
    int status;
    Matcher<const std::string&> out;
    Matcher<const std::string&> err;
  };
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
       IsEmpty(), failed + "HTTP/1.1 401 Unauthorized (the Authorization header names an unknown access key)\n"},
      {"a reason's control characters are shown", {"list"}, 403, R"({"error":"no\n\u001b[31mentry"})", 1, IsEmpty(),
       failed + "HTTP/1.1 403 Forbidden (no\\x0A\\x1B[31mentry)\n"},
      {"an error that is not text", {"list"}, 401, R"({"error":{"code":7}})", 1, IsEmpty(),
       failed + "HTTP/1.1 401 Unauthorized\n"},
      {"an error body that is not JSON", {"list"}, 502, "<html>bad gateway</html>", 1, IsEmpty(),
       failed + "HTTP/1.1 502 Bad Gateway\n"},
      {"json keeps malformed items", {"list", "--json"}, 200, malformed, 0, malformed, IsEmpty()},
      {"json of an answer without items", {"list", "--json"}, 200, R"({"marker":""})", 1, IsEmpty(),
       StartsWith(failed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.httpStatus, c.body);
    RunResult run = runCli(c.args, environment);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, c.out);
    EXPECT_THAT(run.err, c.err);
  }
}

}  // namespace
}  // namespace bucketdesk::testing
