/*
 * Exercises the storage client's deletes and downloads from the outside: the tests read back the
 * requests a server received, the exceptions raised, and the files left on disk. Loopback servers
 * script exact answers, including cut connections and contradictory headers, while the later tests
 * run against a sandbox service process that can be killed and started again. A download is
 * followed through its .part file, the version tag kept on it as an extended attribute, and the
 * final name it takes once whole. Destination folders sit inside a temporary directory, so
 * anything written beside them can be seen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contentHash.h"
#include "crypto.h"
#include "errors.h"
#include "expectThrow.h"
#include "listing.h"
#include "safePath.h"
#include "sandboxProcess.h"
#include "sanitizers.h"
#include "storageUtils.h"
#include "testServer.h"

namespace bucketdesk {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using testing::AcceptedConnection;
using testing::headerOf;
using testing::requestLine;
using testing::RawServer;
using testing::TempDir;
using testing::TestServer;
namespace fs = std::filesystem;

using testing::kAccessKey;
using testing::kSecretKey;
// The clock of the clients made by clientFor and of DownloadServer's expiry check. Because both
// sides use the same fixed second, a token's deadline is an exact number, such as kNow + 600, that
// a test can write into the expected URL.
constexpr std::int64_t kNow = 1700000000;

// Every entry below root, as relative paths; links are listed, not followed.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    entries.insert(fs::relative(it->path(), root).string());
  return entries;
}

// The highest resident memory of this process so far, in kB.
std::int64_t peakMemoryKb() {
  // Finds the VmHWM line, cuts its six-character label and lets stoll skip the blanks and stop
  // before the unit. The figure is a high-water mark that does not fall when memory is freed, so a
  // difference of two readings shows only growth beyond the earlier peak. The result is -1 when no
  // such line is found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// The byte at offset of the large test object: not periodic at block sizes.
char patternByte(std::int64_t offset) { return static_cast<char>((offset * 7 + offset / 4099) & 0xff); }

// A client of bucket "demo" whose endpoints are address (downloads below
// http://address/download/demo), at the fixed time kNow.
std::unique_ptr<TStorageClient> clientFor(const std::string& address) {
  // One address serves as listing, upload and download endpoint, so a single loopback server sees
  // whatever the client sends to them. The clock is replaced after construction and before the
  // client is handed out, so the tests' tokens get deadlines counted from kNow.
  Settings settings;
  settings.listHost = Endpoint::parse(address);
  settings.uploadHost = settings.listHost;
  settings.downloadUrl = "http://" + address + "/download/demo";
  settings.connectTimeout = 2;
  settings.stallTimeout = 2;
  settings.bucket = "demo";
  settings.accessKey = kAccessKey;
  settings.secretKey = kSecretKey;
  auto client = std::make_unique<TStorageClient>(settings);
  client->clock = [] { return kNow; };
  return client;
}

// ---------------------------------------------------------------------------------------
// Delete

TEST(DeleteTest, SendsTheSignedRequestToTheManageHost) {
  RawServer manage(testing::replyWith(RawServer::answer("200 OK", "{}")));
  Settings settings;
  // The listing host is a port nobody listens on, so a delete sent there instead of to the manage
  // host would fail rather than pass unnoticed.
  settings.listHost = Endpoint::parse("127.0.0.1:" + std::to_string(testing::unusedPort()));
  settings.manageHost = Endpoint::parse(manage.address());
  TStorageClient client("demo", kAccessKey, kSecretKey);
  client.configure(settings);

  const std::string key = "dir/a b?.txt";
  client.deleteFile("demo", key);

  ASSERT_EQ(manage.received().size(), 1u);
  const std::string request = manage.received()[0];
  // The entry is the bucket and key joined by a colon and encoded as one piece. Here that is 17
  // bytes, two more than a multiple of three, so the encoding ends in exactly one '=', which the
  // path and the signed text must both carry.
  const std::string entry = crypto::base64UrlSafe("demo:" + key);
  EXPECT_EQ(entry.back(), '=');  // the padding stays
  EXPECT_EQ(requestLine(request), "POST /delete/" + entry + " HTTP/1.1");
  EXPECT_EQ(headerOf(request, "Host"), manage.address());
  // The signed text is the request path and a newline; neither the method nor the host is part of
  // it. A change to how the path is encoded therefore has to reach the request line and the
  // signature alike.
  EXPECT_EQ(headerOf(request, "Authorization"),
            std::string("QBox ") + kAccessKey + ":" +
                crypto::sign(kSecretKey, "/delete/" + entry + "\n"));
  EXPECT_EQ(headerOf(request, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(headerOf(request, "Content-Length"), "0");
  // The blank line that closes the header block must be the last thing received, which together
  // with the stated length of 0 shows that no form data was sent.
  EXPECT_TRUE(request.ends_with("\r\n\r\n")) << "the body is empty";
}

// With manageHost left unset, the delete must fall back to listHost. The answer has no body at
// all, so a success may not depend on finding JSON in it.
TEST(DeleteTest, WithoutAManageHostUsesTheListingHost) {
  RawServer list(testing::replyWith(RawServer::answer("200 OK")));
  Settings settings;
  settings.listHost = Endpoint::parse(list.address());
  TStorageClient client("demo", kAccessKey, kSecretKey);
  client.configure(settings);
  client.deleteFile("demo", "k");
  ASSERT_EQ(list.received().size(), 1u);
  EXPECT_EQ(requestLine(list.received()[0]), "POST /delete/" + crypto::base64UrlSafe("demo:k") + " HTTP/1.1");
}

TEST(DeleteTest, FailuresSayWhatTheServiceAnswered) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string message;
  };
  // The message is built on the status line and the JSON error text does not appear in it. Status
  // 612 is the one told in words, as a key that is not there, with the status line following in
  // brackets; 401 gives the status line alone.
  const Case cases[] = {
      {"no such key", RawServer::answer("612 status code 612", R"({"error":"no such file or directory"})"), 612,
       "no such object in the bucket (HTTP/1.1 612 status code 612)"},
      {"bad signature", RawServer::answer("401 Unauthorized", R"({"error":"bad token"})"), 401,
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(testing::replyWith(c.answer));
    auto client = clientFor(server.address());
    try {
      client->deleteFile("demo", "gone.txt");
      // Reached only when deleteFile returns normally. The plain try and catch is used because
      // both the status and the full message of the exception are checked.
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& failure) {
      EXPECT_EQ(failure.status(), c.status);
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Destination paths

TEST(SafePathTest, KeysBecomeRelativePaths) {
  // Parts that are "..", "." or empty are dropped, not resolved: "d/./e/../f" gives "d/e/f" and
  // not "d/f", so no part can cancel the one before it. A key made only of such parts gives an
  // empty path, while "..." is an ordinary name and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "a.txt"},  {"../../x", "x"},   {"/abs", "abs"},     {"a//b", "a/b"},     {"./c", "c"},
      {"d/./e/../f", "d/e/f"}, {"///", ""},   {"..", ""},          {"g/", "g"},         {"...", "..."},
  };
  for (const auto& [key, path] : cases) EXPECT_EQ(safeRelativePath(key), path) << "key " << key;
}

// ---------------------------------------------------------------------------------------
// Download against a loopback server

// The text with every %XX replaced by its byte.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoding needs two characters after the '%', so a '%' too near the end is copied as it
    // stands. In "a%20b" the digits "20" become one space and i skips past them, leaving 'b' as
    // the next character read. A '+' is not turned into a space. Two characters that are not
    // hexadecimal make stoi throw.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Serves objects below /download/demo/ as the service does: the token must be signed
// with kSecretKey over the URL up to e=DEADLINE, as rebuilt from the Host header and
// the request target, and the deadline must lie ahead of the server's clock (kNow);
// Range is honoured.
class DownloadServer {
 public:
  // The handler captures this, so the object has to stay at its address while raw serves. One
  // request is read and one answer written per accepted connection.
  DownloadServer()
      : raw([this](AcceptedConnection& connection) {
          std::string head = connection.readHead();
          connection.write(answer(head));
        }) {}

  std::string address() const { return raw.address(); }

  std::map<std::string, std::string> objects;  // by key; set before the first request
  // Gives one entry per request received, with an empty string for a request that had no Range
  // header. An empty vector therefore means nothing was asked for, while a vector holding one
  // empty string means one request for the whole object.
  std::vector<std::string> ranges() const {
    std::vector<std::string> found;
    for (const std::string& head : raw.received()) found.push_back(headerOf(head, "Range"));
    return found;
  }

 private:
  std::string answer(const std::string& head) {
    std::string line = requestLine(head);
    // The target is what lies between "GET " and the last space. The offsets used below follow
    // from its fixed parts: "/download/demo/" is 15 characters, "?e=" is 3 and "&token=" is 7. For
    // "/download/demo/a?e=5&token=k:s" they give the key "a", the deadline 5 and the token "k:s".
    std::string target = line.substr(4, line.rfind(' ') - 4);
    auto query = target.find('?');
    auto token = target.find("&token=");
    if (query == std::string::npos || token == std::string::npos || !target.starts_with("/download/demo/"))
      return RawServer::answer("400 Bad Request");
    // The signature covers scheme, host, encoded path and deadline, and stops just before
    // "&token=". The path is taken still encoded; decoding it first would give a different text
    // for a key with a space in it.
    std::string signedText = "http://" + headerOf(head, "Host") + target.substr(0, token);
    std::string expected =
        std::string(kAccessKey) + ":" + crypto::sign(kSecretKey, signedText);
    std::int64_t deadline = std::stoll(target.substr(query + 3, token - query - 3));
    // A deadline equal to kNow is still accepted; one second less is refused. Wrong signature and
    // passed deadline get the same 401, so a test has to vary one of them at a time to know which
    // was at work.
    if (target.substr(token + 7) != expected || deadline < kNow)
      return RawServer::answer("401 Unauthorized", R"({"error":"bad token"})");
    auto object = objects.find(percentDecode(target.substr(15, query - 15)));
    if (object == objects.end()) return RawServer::answer("404 Not Found", R"({"error":"no such file"})");
    const std::string& bytes = object->second;
    std::string range = headerOf(head, "Range");
    if (range.empty()) return RawServer::answer("200 OK", bytes);
    // Cuts "bytes=" and reads the first number only, so the reply runs from there to the object's
    // end. For "bytes=35-" on an object of 100 bytes the answer carries 65 bytes and states "bytes
    // 35-99/100".
    std::size_t from = std::stoul(range.substr(6));
    return RawServer::answer("206 Partial Content", bytes.substr(from),
                             "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) +
                                 "/" + std::to_string(bytes.size()) + "\r\n");
  }

  // Declared after objects, so the map exists before the server starts and outlives it on
  // destruction, whichever way the handler reaches it.
  RawServer raw;
};

// Gives each test a folder to download into that lies one level inside the temporary directory. A
// byte that climbs out of dest then lands in dir, where the test can look for it. Tests that loop
// over cases empty and recreate dest themselves when a case must not see the files of the one
// before.
class DownloadTest : public ::testing::Test {
 protected:
  std::string dest() const { return dir.path() + "/dest"; }
  void SetUp() override { fs::create_directory(dest()); }

  TempDir dir;
};

TEST_F(DownloadTest, TheRequestIsSignedOverTheUrlUpToTheDeadline) {
  RawServer raw(testing::replyWith(RawServer::answer("200 OK", "hello")));
  auto client = clientFor(raw.address());
  client->tokenTtl = 600;

  EXPECT_EQ(client->download("dir/a b+é.txt", dest(), "dir/a b+é.txt"), 5);

  ASSERT_EQ(raw.received().size(), 1u);
  const std::string head = raw.received()[0];
  // Slashes stay as they are, while the space becomes %20, '+' becomes %2B and the two bytes of
  // 'é' become %C3%A9. The deadline is the fixed clock plus the tokenTtl of 600 seconds.
  const std::string base = "/download/demo/dir/a%20b%2B%C3%A9.txt?e=" + std::to_string(kNow + 600);
  const std::string sign = crypto::sign(kSecretKey, "http://" + raw.address() + base);
  EXPECT_EQ(requestLine(head), "GET " + base + "&token=" + kAccessKey + ":" + sign + " HTTP/1.1");
  EXPECT_EQ(headerOf(head, "Host"), raw.address());
  EXPECT_EQ(headerOf(head, "Range"), "");
  EXPECT_EQ(headerOf(head, "Authorization"), "");
  EXPECT_EQ(testing::fileContents(dest() + "/dir/a b+é.txt"), "hello");
  // An exact comparison of the whole folder also shows that the .part file is gone after the save.
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"dir", "dir/a b+é.txt"}));
}

TEST_F(DownloadTest, SavesObjectsAndReportsTheReadDirection) {
  DownloadServer service;
  service.objects["empty"] = "";
  service.objects["small.txt"] = std::string(100000, 'q');
  for (const auto& [key, bytes] : service.objects) {
    SCOPED_TRACE(key);
    auto client = clientFor(service.address());
    std::vector<std::string> events;
    // The three callbacks write into one list, so their order can be checked as well as their
    // values: the total first, then the running counts, then the end. The counts are cumulative,
    // which is why the last one must equal the object's size.
    client->setOnWorkBegin([&](HttpClient*, WorkMode mode, std::int64_t total) {
      events.push_back((mode == WorkMode::Read ? "begin read " : "begin write ") + std::to_string(total));
    });
    client->setOnWork([&](HttpClient*, WorkMode, std::int64_t count) { events.push_back(std::to_string(count)); });
    client->setOnWorkEnd([&](HttpClient*, WorkMode) { events.push_back("end"); });

    EXPECT_EQ(client->download(key, dest(), key), static_cast<std::int64_t>(bytes.size()));

    EXPECT_TRUE(fs::is_regular_file(dest() + "/" + key));
    EXPECT_EQ(testing::fileContents(dest() + "/" + key), bytes);
    EXPECT_FALSE(fs::exists(dest() + "/" + key + ".part"));
    if (bytes.empty()) {
      EXPECT_TRUE(events.empty());  // an empty body reports nothing
    } else {
      // Three is the least a body that is not empty can give: a begin, at least one count and an
      // end. Without this check, events[events.size() - 2] below could reach outside the list.
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events.front(), "begin read " + std::to_string(bytes.size()));
      EXPECT_EQ(events[events.size() - 2], std::to_string(bytes.size()));
      EXPECT_EQ(events.back(), "end");
    }
  }
}

TEST_F(DownloadTest, A100MiBObjectStreamsToDiskInFlatMemory) {
  const std::int64_t length = 100 * 1024 * 1024;
  TestServer server;
  server.http().Get("/download/demo/large.bin", [length](const httplib::Request&, httplib::Response& res) {
    // The object is never held whole on the server's side either: a call makes at most 256 KiB and
    // leaves it to the library to ask again from the next offset. As server and client share this
    // process, a full copy on either side would count against the memory limit.
    res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                             [](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                               std::string block(std::min<std::size_t>(size, 256 * 1024), '\0');
                               // The value depends on the position in the whole object, not in the
                               // block. The first term alone repeats every 256 bytes; the second
                               // shifts the pattern by one every 4099 bytes, so bytes 256 KiB
                               // apart differ by 63 or 64 and a block saved at the wrong offset is
                               // noticed.
                               for (std::size_t i = 0; i < block.size(); ++i)
                                 block[i] = patternByte(static_cast<std::int64_t>(offset + i));
                               return sink.write(block.data(), block.size());
                             });
  });
  server.start();
  auto client = clientFor(server.address());
  std::int64_t reads = 0, lastCount = 0;
  client->setOnWork([&](HttpClient*, WorkMode mode, std::int64_t count) {
    if (mode == WorkMode::Read) ++reads;
    lastCount = count;
  });
  // Read just before the download so that the peak reached by earlier tests in this process is not
  // charged to this one. Growth of 32 MiB is allowed, far below the 100 MiB a buffered object
  // would take.
  const std::int64_t memoryBefore = peakMemoryKb();

  EXPECT_EQ(client->download("large.bin", dest(), "large.bin"), length);

  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(peakMemoryKb() - memoryBefore, 32 * 1024) << "kB more at the peak";
  }
  EXPECT_EQ(lastCount, length);
  // Progress has to come at least once per 32 KiB on average, which makes 3200 reports for this
  // length.
  EXPECT_GE(reads, length / 32768);
  std::ifstream file(dest() + "/large.bin", std::ios::binary);
  std::string block(1 << 20, '\0');
  std::int64_t offset = 0, wrong = 0;
  // A read that fills only part of the block fails, yet still has bytes to check, hence the look
  // at gcount. The loop ends on the read that brings nothing. Wrong bytes are counted rather than
  // reported one by one, so a bad file gives one failure and not millions.
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    for (std::streamsize i = 0; i < file.gcount(); ++i, ++offset) wrong += block[static_cast<std::size_t>(i)] != patternByte(offset);
  }
  EXPECT_EQ(offset, length);
  EXPECT_EQ(wrong, 0);
}

// The first answer stops half-way; the retry with resume asks for the rest only.
TEST_F(DownloadTest, ResumesAfterACutConnection) {
  // The two halves hold different letters and the cut at 50000 falls inside the first. A rest
  // joined at the wrong offset would move the border between them or change the length.
  const std::string bytes = std::string(60000, 'a') + std::string(60000, 'b');
  std::atomic<int> connection{0};
  RawServer raw([&](AcceptedConnection& c) {
    std::string head = c.readHead();
    if (connection++ == 0) {
      c.write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
              bytes.substr(0, 50000));
      return;  // closed mid-body
    }
    // The reply follows the offset the client asked for instead of a fixed one, so a wrong request
    // shows up in the saved bytes as well as in the header checks below.
    std::size_t from = std::stoul(headerOf(head, "Range").substr(6));
    std::string rest = bytes.substr(from);
    c.write("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(rest.size()) +
            "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
            std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n" + rest);
  });
  const std::string target = dest() + "/big.bin";

  // Tried once, as a run whose last retry was cut ends.
  auto once = clientFor(raw.address());
  once->retry.tries = 1;
  EXPECT_THROW(once->download("big.bin", dest(), "big.bin"), HttpError);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(testing::fileContents(target + ".part"), bytes.substr(0, 50000));

  DownloadOptions resume;
  resume.resume = true;
  // A new client does the resume, so all it can know of the first try is what lies on the disk.
  // The result is the size of the whole object, 120000, though only 70000 bytes are fetched in
  // this call.
  EXPECT_EQ(clientFor(raw.address())->download("big.bin", dest(), "big.bin", resume), 120000);

  EXPECT_EQ(testing::fileContents(target), bytes);
  EXPECT_FALSE(fs::exists(target + ".part"));
  ASSERT_EQ(raw.received().size(), 2u);
  EXPECT_EQ(headerOf(raw.received()[0], "Range"), "");
  EXPECT_EQ(headerOf(raw.received()[1], "Range"), "bytes=50000-");
  EXPECT_EQ(headerOf(raw.received()[1], "If-Range"), "\"v1\"");
}

// A resume asks for the rest of the version its bytes came from only; bytes of an unknown
// version are not continued at all.
TEST_F(DownloadTest, AResumeAnsweredWithTheWholeObjectStartsAgain) {
  struct Case {
    const char* name;
    std::string recorded;  // the version kept on the .part; empty for none
    std::string range, ifRange;
  };
  // Only a strong version tag allows a range request. The planted part is 35 bytes long, so with
  // "old" recorded the request is for "bytes=35-"; with no tag or a weak one, neither Range nor
  // If-Range may be sent.
  const Case cases[] = {
      {"another version now", "\"old\"", "bytes=35-", "\"old\""},
      {"no version recorded", "", "", ""},
      {"a weak version", "W/\"old\"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(testing::replyWith(RawServer::answer("200 OK", "the whole object", "ETag: \"new\"\r\n")));
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the attribute is set and the download begins. At 35 bytes the part is longer than the
    // 16-byte object, so old bytes left in place would show as a tail.
    std::ofstream(dest() + "/o.txt.part") << "stale partial bytes that are longer";
    // The version is an extended attribute on the .part file itself, so the temporary directory
    // must be on a file system that takes user attributes; elsewhere the test stops here.
    if (!c.recorded.empty())
      ASSERT_EQ(::setxattr((dest() + "/o.txt.part").c_str(), "user.bucketdesk.etag", c.recorded.data(),
                           c.recorded.size(), 0),
                0);
    DownloadOptions resume;
    resume.resume = true;
    // The folder is not emptied between cases, so from the second case on the destination already
    // exists and would otherwise be refused.
    resume.replace = true;
    EXPECT_EQ(clientFor(raw.address())->download("o.txt", dest(), "o.txt", resume), 16);
    EXPECT_EQ(testing::fileContents(dest() + "/o.txt"), "the whole object");
    EXPECT_EQ(headerOf(raw.received().at(0), "Range"), c.range);
    EXPECT_EQ(headerOf(raw.received().at(0), "If-Range"), c.ifRange);
    char kept[64];
    EXPECT_LT(::getxattr((dest() + "/o.txt").c_str(), "user.bucketdesk.etag", kept, sizeof kept), 0)
        << "the saved file carries no download state";
  }
}

TEST_F(DownloadTest, WithoutResumeALeftoverPartIsDiscarded) {
  DownloadServer service;
  service.objects["o.txt"] = "fresh";
  std::ofstream(dest() + "/o.txt.part") << "old";
  EXPECT_EQ(clientFor(service.address())->download("o.txt", dest(), "o.txt"), 5);
  EXPECT_EQ(testing::fileContents(dest() + "/o.txt"), "fresh");
  // One entry, and it is empty: a single request was made and it asked for the whole object,
  // despite the three bytes lying in the .part.
  EXPECT_EQ(service.ranges(), std::vector<std::string>{""});
}

// Whatever goes wrong with the bytes, nothing is put in the destination's place.
TEST_F(DownloadTest, ASizeMismatchLeavesNoFileInPlace) {
  struct Case {
    const char* name;
    std::string answer;
    bool partKept;  // a cut connection keeps the bytes for a resume
  };
  // Only the first case leaves bytes worth going on from: 40 of a stated 100. In the second the
  // total of 50 contradicts the 10 bytes sent, and in the third the end of the body cannot be told
  // from a cut, so neither may leave a .part behind.
  const Case cases[] = {
      {"cut before the stated length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'), true},
      {"range total disagrees",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/50\r\n\r\n0123456789", false},
      {"no stated length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbytes until the close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw([&](AcceptedConnection& connection) {
      connection.readHead();
      connection.write(c.answer);
    });
    fs::remove_all(dest());
    fs::create_directory(dest());
    EXPECT_THROW(clientFor(raw.address())->download("m.bin", dest(), "m.bin"), HttpError);
    EXPECT_FALSE(fs::exists(dest() + "/m.bin"));
    EXPECT_EQ(fs::exists(dest() + "/m.bin.part"), c.partKept);
  }
}

// A resumed .part of 500 bytes of version "v1"; a 206 is taken only when it is the rest
// of that version from byte 500 to the object's end.
TEST_F(DownloadTest, AResumeTakesOnlyTheRestOfTheVersionItHolds) {
  const std::string object = std::string(500, 'a') + std::string(500, 'b');
  struct Case {
    const char* name;
    std::string headers;  // of the 206, beside Content-Length and the body
    std::string body;
    bool saved;
  };
  // A range is taken when it starts at 500, ends at the last byte of the stated total and has a
  // body of just that length. "500-999/1000" with 500 bytes fits; with 400 bytes, or with a total
  // of 2000, it does not. An absent ETag is accepted, since the request was made conditional
  // through If-Range, but a different one is refused.
  const Case cases[] = {
      {"the rest of that version", "Content-Range: bytes 500-999/1000\r\nETag: \"v1\"\r\n", object.substr(500), true},
      {"no ETag repeated", "Content-Range: bytes 500-999/1000\r\n", object.substr(500), true},
      {"a range past the object's end", "Content-Range: bytes 500-1199/1200\r\n", object.substr(500), false},
      {"a total beyond the range", "Content-Range: bytes 500-999/2000\r\n", object.substr(500), false},
      {"a length other than the range's", "Content-Range: bytes 500-999/1000\r\n", object.substr(500, 400), false},
      {"another first byte", "Content-Range: bytes 0-999/1000\r\n", object, false},
      {"an unknown total", "Content-Range: bytes 500-999/*\r\n", object.substr(500), false},
      {"another version", "Content-Range: bytes 500-999/1000\r\nETag: \"v2\"\r\n", object.substr(500), false},
      {"no Content-Range", "", object.substr(500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(testing::replyWith(RawServer::answer("206 Partial Content", c.body, c.headers)));
    fs::remove_all(dest());
    fs::create_directory(dest());
    const std::string part = dest() + "/o.bin.part";
    std::ofstream(part) << object.substr(0, 500);
    // The length 4 counts the two quotes and the two characters between them; the closing NUL is
    // not stored.
    ASSERT_EQ(::setxattr(part.c_str(), "user.bucketdesk.etag", "\"v1\"", 4, 0), 0);
    DownloadOptions resume;
    resume.resume = true;
    if (c.saved) {
      EXPECT_EQ(clientFor(raw.address())->download("o.bin", dest(), "o.bin", resume), 1000);
      EXPECT_EQ(testing::fileContents(dest() + "/o.bin"), object);
    } else {
      EXPECT_THROW_MESSAGE(clientFor(raw.address())->download("o.bin", dest(), "o.bin", resume), HttpError,
                           HasSubstr("the partial file was kept"));
      EXPECT_FALSE(fs::exists(dest() + "/o.bin"));
      // The refusal has to come before the body is written. The 500 bytes stay usable, so a later
      // resume can still succeed.
      EXPECT_EQ(testing::fileContents(part), object.substr(0, 500)) << "the kept bytes are untouched";
    }
    EXPECT_EQ(headerOf(raw.received().at(0), "If-Range"), "\"v1\"");
  }
}

// An answer that states its length twice could be read to either end: it is refused.
TEST_F(DownloadTest, AnAmbiguousLengthIsRefused) {
  struct Case {
    const char* name;
    std::string lengths;
    bool saved;
  };
  // Two equal lines leave no doubt about the length, so they are taken as one. In the other cases
  // no single number can be relied on, even though one of the values would match the bytes sent.
  const Case cases[] = {
      {"two lines that differ", "Content-Length: 100\r\nContent-Length: 1000\r\n", false},
      {"one line listing two", "Content-Length: 100, 1000\r\n", false},
      {"not a number", "Content-Length: 100x\r\n", false},
      {"the same twice", "Content-Length: 100\r\nContent-Length: 100\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw([&](AcceptedConnection& connection) {
      connection.readHead();
      // The server sends 1000 bytes whatever it states, so both readings of "100" and "1000" could
      // be satisfied. In the accepted case the client must stop after 100.
      connection.write("HTTP/1.1 200 OK\r\n" + c.lengths + "Connection: close\r\n\r\n" + std::string(1000, 'x'));
    });
    fs::remove_all(dest());
    fs::create_directory(dest());
    if (c.saved) {
      EXPECT_EQ(clientFor(raw.address())->download("m.bin", dest(), "m.bin"), 100);
    } else {
      EXPECT_THROW_MESSAGE(clientFor(raw.address())->download("m.bin", dest(), "m.bin"), HttpError,
                           HasSubstr("states its length ambiguously"));
      // The folder is wholly empty, with no .part either: the answer is refused on its headers
      // without leaving anything on disk.
      EXPECT_TRUE(tree(dest()).empty());
    }
  }
}

// Links, FIFOs and files of other names planted at NAME.part, before a resume or while the
// bytes arrive, never get a byte written outside the folder, and lose none of the object.
TEST_F(DownloadTest, APlantedPartRedirectsNothing) {
  const std::string outside = dir.path() + "/outside";
  fs::create_directory(outside);
  const std::string victim = outside + "/victim";
  const std::string part = dest() + "/x.part";
  const std::string object(200000, 'o');
  struct Case {
    const char* name;
    std::function<void()> before;  // planted before a resume
    std::function<void()> during;  // planted once the first bytes have arrived
    const char* refusal;           // what a refused resume says; nullptr when the download succeeds
  };
  // A case sets either before or during. The ones planted beforehand are refused, because a resume
  // would have to go on writing into a file that is not the download's own. The ones planted while
  // bytes arrive must not stop the download, which still has to save the complete object.
  const Case cases[] = {
      {"a symbolic link, before", [&] { fs::create_symlink(victim, part); }, nullptr, "it is a link"},
      {"a hard link, before", [&] { fs::create_hard_link(victim, part); }, nullptr, "with one name"},
      {"a FIFO, before", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }, nullptr, "not a regular file"},
      {"a symbolic link, during", nullptr,
       [&] {
         fs::remove(part);
         fs::create_symlink(victim, part);
       },
       nullptr},
      {"another file, during", nullptr,
       [&] {
         fs::rename(part, dest() + "/moved");
         std::ofstream(part) << "planted";
       },
       nullptr},
      {"a hard link, during", nullptr,
       [&] {
         fs::remove(part);
         fs::create_hard_link(victim, part);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directory(dest());
    // Rewritten for each case so that damage done in one cannot hide in the next. Emptying dest
    // before this drops only the link planted there; the victim itself lies outside.
    std::ofstream(victim, std::ios::trunc) << "untouched";
    RawServer raw([&](AcceptedConnection& connection) {
      connection.readHead();
      connection.write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(object.size()) +
                       "\r\n\r\n" + object.substr(0, 50000));
      // The pause keeps the transfer open: the client reports the first 50000 bytes and plants its
      // file while the other 150000 are still to come.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      connection.write(object.substr(50000));
    });
    auto client = clientFor(raw.address());
    bool planted = false;
    client->setOnWork([&](HttpClient*, WorkMode, std::int64_t) {
      // The flag lets the planting happen at the first progress report only. The expectation on
      // planted further down proves that progress was reported while the object was being fetched.
      if (c.during && !planted) c.during();
      planted = true;
    });
    DownloadOptions options;
    if (c.before) {
      c.before();
      options.resume = true;
    }
    if (c.refusal) {
      EXPECT_THROW_MESSAGE(client->download("x", dest(), "x", options), FileError,
                           AllOf(StartsWith("Cannot resume \"" + part + "\""), HasSubstr(c.refusal)));
      EXPECT_FALSE(fs::exists(dest() + "/x"));
    } else {
      EXPECT_EQ(client->download("x", dest(), "x", options), 200000);
      // lstat looks at the name itself, so a symbolic link left in the file's place would fail the
      // check for a regular file. The count of one name likewise rules out that the planted hard
      // link was moved into place.
      struct stat info {};
      ASSERT_EQ(::lstat((dest() + "/x").c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_nlink, 1u);
      EXPECT_EQ(testing::fileContents(dest() + "/x"), object);
      EXPECT_TRUE(planted);
    }
    EXPECT_EQ(testing::fileContents(victim), "untouched");
    EXPECT_EQ(tree(outside), std::set<std::string>{"victim"});
  }
}

// A last name too long for ".part" gets its bytes under a short hidden name, which a
// resume finds again; a key with NUL fails with the key shown escaped.
TEST_F(DownloadTest, LongAndUnstorableNames) {
  // The name fits the usual limit of 255 bytes for one path part, but with ".part" it would be
  // 258. Its bytes therefore need another name until the file is whole.
  const std::string longName(253, 'n');
  std::atomic<int> connection{0};
  RawServer raw([&](AcceptedConnection& c) {
    std::string head = c.readHead();
    if (connection++ == 0) {
      c.write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n01234");
      return;  // closed mid-body
    }
    // Fixed to bytes 5-9 of 10, which fits only a client that kept exactly the five bytes "01234"
    // from the first connection.
    c.write(RawServer::answer("206 Partial Content", "56789", "Content-Range: bytes 5-9/10\r\nETag: \"v1\"\r\n"));
  });
  // Tried once, as a run whose last retry was cut ends.
  auto once = clientFor(raw.address());
  once->retry.tries = 1;
  EXPECT_THROW_MESSAGE(once->download(longName, dest(), longName), HttpError,
                       HasSubstr("kept in \"" + dest() + "/.bucketdesk-"));
  std::set<std::string> left = tree(dest());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->starts_with(".bucketdesk-") && left.begin()->ends_with(".part")) << *left.begin();
  EXPECT_LT(left.begin()->size(), 40u);
  DownloadOptions resume;
  resume.resume = true;
  // This is another client object, so the short hidden name has to come out the same both times; a
  // random one would not be found again. The tree afterwards holds the long name alone.
  EXPECT_EQ(clientFor(raw.address())->download(longName, dest(), longName, resume), 10);
  EXPECT_EQ(testing::fileContents(dest() + "/" + longName), "0123456789");
  EXPECT_EQ(tree(dest()), std::set<std::string>{longName});

  // The length is passed because a C string would end at the NUL: "dir/a", the NUL and "b" make 7
  // bytes.
  const std::string withNul("dir/a\0b", 7);
  EXPECT_THROW_MESSAGE(clientFor(raw.address())->download(withNul, dest(), withNul), FileError,
                       StrEq("Cannot save \"dir/a\\x00b\": a file name cannot hold the byte \\x00"));
  // The refusal comes before the folder "dir" is made, so the tree is the same as before the call.
  EXPECT_EQ(tree(dest()), std::set<std::string>{longName});
}

// Folders made for a download that then fails go again, unless they hold its kept bytes.
TEST_F(DownloadTest, AFailedDownloadRemovesTheFoldersItMade) {
  RawServer raw([](AcceptedConnection& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
  });
  fs::create_directory(dest() + "/old");
  DownloadOptions discard;
  discard.keepPartial = false;
  // Tried once: the failure is the last try's.
  auto once = clientFor(raw.address());
  once->retry.tries = 1;
  // "new" and "deeper" were made for this download and go again. "old" is just as empty but was
  // there before, so it stays.
  EXPECT_THROW(once->download("old/new/deeper/m.bin", dest(), "old/new/deeper/m.bin", discard), HttpError);
  EXPECT_EQ(tree(dest()), std::set<std::string>{"old"});

  // The default options keep partial bytes, so this time "old/new" has to stay: it holds the .part
  // that a resume would look for.
  EXPECT_THROW(once->download("old/new/m.bin", dest(), "old/new/m.bin"), HttpError);
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"old", "old/new", "old/new/m.bin.part"}));
}

TEST_F(DownloadTest, FailedAnswersSaveNothing) {
  DownloadServer service;
  service.objects["a.txt"] = "content";
  struct Case {
    const char* name;
    std::int64_t clock;
    std::string secret;
    std::string key;
    std::string message;
  };
  // The first token is made at kNow - 7200 and lives 3600 seconds, so its deadline is an hour
  // behind the server's clock. The second is in time but signed with another secret. The third
  // passes both checks and fails on the key.
  const Case cases[] = {
      {"expired token", kNow - 7200, kSecretKey, "a.txt", "HTTP/1.1 401 Unauthorized"},
      {"bad signature", kNow, "not-the-secret", "a.txt", "HTTP/1.1 401 Unauthorized"},
      {"missing key", kNow, kSecretKey, "missing.txt", "no such object in the bucket (HTTP/1.1 404 Not Found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up by hand because clientFor fixes both the secret and the clock, the two things these
    // cases vary.
    Settings settings;
    settings.listHost = Endpoint::parse(service.address());
    settings.downloadUrl = "http://" + service.address() + "/download/demo";
    TStorageClient client("demo", kAccessKey, c.secret);
    client.configure(settings);
    const std::int64_t now = c.clock;
    client.clock = [now] { return now; };
    client.tokenTtl = 3600;
    int events = 0;  // the error answer's body is no progress of the object
    client.setOnWorkBegin([&](HttpClient*, WorkMode, std::int64_t) { ++events; });
    client.setOnWork([&](HttpClient*, WorkMode, std::int64_t) { ++events; });
    client.setOnWorkEnd([&](HttpClient*, WorkMode) { ++events; });
    try {
      client.download(c.key, dest(), c.key);
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(tree(dest()).empty());
  }
}

TEST_F(DownloadTest, AnExistingFileIsReplacedOnlyWhenAsked) {
  DownloadServer service;
  service.objects["a.txt"] = "new";
  std::ofstream(dest() + "/a.txt") << "old";
  auto client = clientFor(service.address());
  try {
    client->download("a.txt", dest(), "a.txt");
    ADD_FAILURE() << "no FileError";
  } catch (const FileError& failure) {
    EXPECT_EQ(std::string(failure.what()), "\"" + dest() + "/a.txt\" already exists; it was left as it was");
  }
  EXPECT_EQ(testing::fileContents(dest() + "/a.txt"), "old");
  // The existing file is found before any request goes out, so a refused download costs no
  // traffic.
  EXPECT_TRUE(service.ranges().empty()) << "nothing was asked for";

  DownloadOptions replace;
  replace.replace = true;
  EXPECT_EQ(client->download("a.txt", dest(), "a.txt", replace), 3);
  EXPECT_EQ(testing::fileContents(dest() + "/a.txt"), "new");
}

TEST_F(DownloadTest, WithoutADownloadAddressItSaysWhatToSet) {
  TStorageClient client("demo", kAccessKey, kSecretKey);
  // Default settings hold no download address. The error must name download_url, the setting the
  // user has to fill in.
  client.configure(Settings{});
  try {
    client.download("a.txt", dest(), "a.txt");
    ADD_FAILURE() << "no SettingsError";
  } catch (const SettingsError& failure) {
    EXPECT_NE(std::string(failure.what()).find("download_url"), std::string::npos) << failure.what();
  }
}

// Keys that climb out, and links in the folder that point out, never put a byte
// outside the folder.
TEST_F(DownloadTest, NothingLandsOutsideTheFolder) {
  DownloadServer service;
  const std::string outside = dir.path() + "/outside";
  fs::create_directory(outside);
  // Three links lead out of dest: one in place of a folder, one in place of a finished file and
  // one in place of a .part. The last two point at files that do not exist, so writing through
  // either would create one in outside.
  fs::create_directory_symlink(outside, dest() + "/link");
  fs::create_symlink(outside + "/file", dest() + "/file");
  fs::create_symlink(outside + "/g.part", dest() + "/g.part");
  struct Case {
    const char* key;
    bool replace;
    bool saved;
    const char* at;  // where it lands below dest, when saved
  };
  // The order counts, since dest is kept between cases: "file" is first refused while the link
  // stands, then replaced by a regular file. "g" is saved although its .part name was a link,
  // which has to be discarded and not written through. "../link/../z" loses its ".." parts and
  // becomes "link/z", so it is refused like "link/y".
  const Case cases[] = {
      {"../../x", false, true, "x"},     {"/abs", false, true, "abs"},   {"a//b", false, true, "a/b"},
      {"./c", false, true, "c"},         {"link/y", false, false, ""},   {"file", false, false, ""},
      {"file", true, true, "file"},      {"g", false, true, "g"},        {"../link/../z", false, false, ""},
  };
  // The map is filled completely before the first download, because the server reads it without a
  // lock.
  for (const Case& c : cases) {
    service.objects[c.key] = std::string("bytes of ") + c.key;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    DownloadOptions options;
    options.replace = c.replace;
    auto client = clientFor(service.address());
    if (c.saved) {
      EXPECT_NO_THROW(client->download(c.key, dest(), c.key, options));
      struct stat info {};
      ASSERT_EQ(::lstat((dest() + "/" + c.at).c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(testing::fileContents(dest() + "/" + c.at), std::string("bytes of ") + c.key);
    } else {
      EXPECT_THROW(client->download(c.key, dest(), c.key, options), FileError);
    }
    // Checked after each case, saved or refused, so the case that let something out is the one
    // named in the failure.
    EXPECT_TRUE(tree(outside).empty());
  }
  EXPECT_EQ(tree(dir.path()).count("x"), 0u);
}

// ---------------------------------------------------------------------------------------
// Against the real sandbox

class SandboxTransferTest : public ::testing::Test {
 protected:
  // Makes a fresh client from the sandbox's current settings at each call, so no state passes from
  // one transfer to the next except through the service and the disk. An empty secretKey keeps the
  // sandbox's own secret.
  std::unique_ptr<TStorageClient> client(const std::string& secretKey = "") {
    Settings settings = sandbox.settings();
    if (!secretKey.empty()) settings.secretKey = secretKey;
    return std::make_unique<TStorageClient>(settings);
  }
  // Asks the service for its listing, so a test sees what is really stored and not what the client
  // believes it deleted.
  std::set<std::string> listedKeys() {
    std::set<std::string> keys;
    for (const auto& row : parseListing(sandbox.listingAnswer()).rows) keys.insert(row.key);
    return keys;
  }
  std::string dest() const { return dir.path() + "/dest"; }
  void SetUp() override { fs::create_directory(dest()); }

  testing::SandboxProcess sandbox{"demo"};
  TempDir dir;
};

TEST_F(SandboxTransferTest, DeletesAKeyOnceAndNeedsTheRightSignature) {
  sandbox.seed(2, "del/");
  try {
    client("not-the-secret")->deleteFile("demo", "del/0000000");
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& failure) {
    EXPECT_EQ(failure.status(), 401);
    EXPECT_STREQ(failure.what(), "HTTP/1.1 401 Unauthorized");
  }
  // Both keys are still listed: the refused delete changed nothing.
  EXPECT_EQ(listedKeys().size(), 2u);

  client()->deleteFile("demo", "del/0000000");
  EXPECT_EQ(listedKeys(), std::set<std::string>{"del/0000001"});
  // Deleting the same key again is an error and not a silent success; callers that repeat a delete
  // have to expect status 612.
  try {
    client()->deleteFile("demo", "del/0000000");
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& failure) {
    EXPECT_EQ(failure.status(), 612);
    EXPECT_STREQ(failure.what(), "no such object in the bucket (HTTP/1.1 612 No Such Entry)");
  }
}

// Keys that would climb out of the folder land inside it, at their safe paths.
TEST_F(SandboxTransferTest, DownloadsKeysAtTheirSafePaths) {
  // The sandbox adds "0000000" to the prefix to form the key, so "../../x" stands for the key
  // "../../x0000000". The "empty/" row is seeded with no bytes, which covers saving an object of
  // size 0.
  const std::pair<const char*, const char*> cases[] = {
      {"../../x", "x0000000"}, {"/abs", "abs0000000"}, {"a//b", "a/b0000000"},
      {"./c", "c0000000"},     {"empty/", "empty/0000000"},
  };
  for (const auto& [prefix, path] : cases) {
    SCOPED_TRACE(prefix);
    const std::int64_t size = std::string(prefix) == "empty/" ? 0 : 1000;
    sandbox.seed(1, prefix, size);
    const std::string key = std::string(prefix) + "0000000";
    EXPECT_EQ(client()->download(key, dest(), key), size);
    EXPECT_TRUE(fs::is_regular_file(dest() + "/" + path));
    EXPECT_EQ(testing::fileContents(dest() + "/" + path), std::string(static_cast<std::size_t>(size), '\0'));
  }
  EXPECT_EQ(tree(dir.path()).count("x0000000"), 0u);
  // The exact listing of the whole temporary directory shows both that nothing landed beside dest
  // and that no .part was left inside it.
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"dest", "dest/x0000000", "dest/abs0000000", "dest/a",
                                                     "dest/a/b0000000", "dest/c0000000", "dest/empty",
                                                     "dest/empty/0000000"}));
}

TEST_F(SandboxTransferTest, AnExpiredTokenIsRefused) {
  sandbox.seed(1, "t/", 10);
  auto c = client();
  // The sandbox is a separate process that goes by the real time, so the client's clock is set two
  // hours behind the real one instead of to kNow. This relies on the client's usual tokenTtl being
  // shorter than that.
  c->clock = [] { return static_cast<std::int64_t>(std::time(nullptr)) - 7200; };
  try {
    c->download("t/0000000", dest(), "t/0000000");
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& failure) {
    EXPECT_EQ(failure.status(), 401);
  }
  EXPECT_TRUE(tree(dest()).empty());
}

// A partial file as long as the object is answered with 416; the object is fetched whole.
TEST_F(SandboxTransferTest, AResumeOfACompletePartFetchesTheObjectAgain) {
  sandbox.seed(1, "r/", 10);
  // The planted digits differ from the zero bytes the sandbox seeds, so any of them kept in the
  // result would fail the comparison. The part has the object's full length of 10, so the length
  // alone could not tell the two apart.
  std::ofstream(dest() + "/r.bin.part") << "0123456789";
  DownloadOptions resume;
  resume.resume = true;
  EXPECT_EQ(client()->download("r/0000000", dest(), "r.bin", resume), 10);
  EXPECT_EQ(testing::fileContents(dest() + "/r.bin"), std::string(10, '\0'));
  EXPECT_EQ(tree(dest()), std::set<std::string>{"r.bin"});
}

// A download stopped part-way and resumed ends as one version whole: the rest of the same
// version when the object is unchanged, the new version from its start when it was replaced.
TEST_F(SandboxTransferTest, AResumeNeverSplicesTwoVersions) {
  const std::size_t size = 4 << 20;
  const std::string versionA(size, 'A'), versionB(size, 'B');
  const std::string source = dir.path() + "/source";
  // The stream is a temporary and closes at the end of its statement; the upload after it then
  // reads a complete file.
  auto put = [&](const std::string& bytes) {
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
    client()->uploadAs(source, "s/obj", true);
  };
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced in between" : "unchanged");
    fs::remove_all(dest());
    fs::create_directory(dest());
    put(versionA);
    {
      auto c = client();
      c->setOnWork([&](HttpClient*, WorkMode, std::int64_t count) {
        // An exception thrown from the progress callback stops the transfer and comes out of
        // download. It leaves the .part in place, just as a cut connection does.
        if (count >= 1 << 20) throw TransferCancelled();
      });
      EXPECT_THROW(c->download("s/obj", dest(), "obj.bin"), TransferCancelled);
    }
    const auto kept = fs::file_size(dest() + "/obj.bin.part");
    // The sums below need a true partial file: at least the 1 MiB seen by the callback and less
    // than the whole 4 MiB.
    ASSERT_GE(kept, 1u << 20);
    ASSERT_LT(kept, size);
    // The new version has the same length as the old one, so only the version tag and the bytes
    // can reveal the change; the size cannot.
    if (replaced) put(versionB);

    auto c = client();
    std::int64_t received = 0;
    c->setOnWork([&](HttpClient*, WorkMode, std::int64_t count) { received = count; });
    DownloadOptions resume;
    resume.resume = true;
    EXPECT_EQ(c->download("s/obj", dest(), "obj.bin", resume), static_cast<std::int64_t>(size));
    EXPECT_TRUE(testing::fileContents(dest() + "/obj.bin") == (replaced ? versionB : versionA)) << "the file is not one version";
    // The last count tells how much this run fetched. If 1 MiB was kept, the unchanged object
    // takes 3 MiB more, while the replaced one takes all 4 MiB because none of the old bytes may
    // be used.
    EXPECT_EQ(received, static_cast<std::int64_t>(replaced ? size : size - kept));
  }
}

// The service is killed part-way through 100 MiB; the download resumes from the bytes
// kept, memory stays flat, and the file is whole.
TEST_F(SandboxTransferTest, A100MiBDownloadCutByAKillIsResumed) {
  const std::int64_t length = 100 * 1024 * 1024;
  sandbox.seed(1, "big/", length);
  const std::string target = dest() + "/big.bin";
  std::int64_t inFlight = 0;
  {
    auto c = client();
    // The ranges run blockJobs at once, each a block long: what is kept is the bytes from
    // the start with none missing, which may trail the count by the ranges in flight (and
    // the pieces each connection has not yet written).
    inFlight = static_cast<std::int64_t>(c->blocks.blockJobs) * (kBlockSize + (1 << 20));
    bool killed = false;
    c->setOnWork([&](HttpClient*, WorkMode mode, std::int64_t count) {
      // The flag makes the kill happen once, at the first report past a third of the object. Later
      // reports may still come from data already on its way.
      if (mode == WorkMode::Read && count >= length / 3 && !killed) {
        killed = true;
        sandbox.stop(true);
      }
    });
    EXPECT_THROW(c->download("big/0000000", dest(), "big.bin"), HttpError);
    EXPECT_TRUE(killed);
  }
  EXPECT_FALSE(fs::exists(target));
  const auto kept = static_cast<std::int64_t>(fs::file_size(target + ".part"));
  // With ranges arriving out of order, bytes beyond the first gap are not kept, so the file may be
  // shorter than the third already counted, but by no more than inFlight.
  EXPECT_GE(kept, length / 3 - inFlight);
  EXPECT_LT(kept, length);

  // The object is not seeded again, so the sandbox has to keep its data over the kill. The client
  // below is made after the start and so takes the settings of the running service.
  sandbox.start();
  auto c = client();
  std::int64_t firstTotal = -1;
  c->setOnWorkBegin([&](HttpClient*, WorkMode mode, std::int64_t total) {
    // Only the first total is noted; a later begin, for example after a repeated request, must not
    // overwrite the figure compared with length - kept.
    if (mode == WorkMode::Read && firstTotal < 0) firstTotal = total;
  });
  DownloadOptions resume;
  resume.resume = true;
  const std::int64_t memoryBefore = peakMemoryKb();
  EXPECT_EQ(c->download("big/0000000", dest(), "big.bin", resume), length);
  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(peakMemoryKb() - memoryBefore, 32 * 1024) << "kB more at the peak";
  }
  EXPECT_EQ(firstTotal, length - kept);  // only the rest was asked for
  EXPECT_FALSE(fs::exists(target + ".part"));
  std::ifstream file(target, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::int64_t total = 0, nonZero = 0;
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    // The seeded object is all zero bytes, so any other value is damage. Zeros alone cannot show a
    // gap, which is why the kept size, the first total and the final length are checked as well.
    for (std::streamsize i = 0; i < file.gcount(); ++i) nonZero += block[static_cast<std::size_t>(i)] != '\0';
    total += file.gcount();
  }
  EXPECT_EQ(total, length);
  EXPECT_EQ(nonZero, 0);
}

}  // namespace
}  // namespace bucketdesk
