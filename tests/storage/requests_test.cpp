/*
 * Exercises TStorageClient's listing and upload requests from both ends: what the caller gets back
 * and what goes over the wire. One fixture runs the client against a sandbox process and checks
 * stored objects, progress events and cancelling. The other points it at small local servers that
 * capture a request, answer with a chosen failure or send far too much. Listing failures come back
 * as "error" with the reason in lastError(), while a failed upload throws, so the tests check the
 * two differently. Servers run their handlers on other threads, so data shared with them sits
 * behind a mutex or in an atomic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "errors.h"
#include "listing.h"
#include "sandboxProcess.h"
#include "sanitizers.h"
#include "storageUtils.h"
#include "trace.h"
#include "testServer.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using testing::AcceptedConnection;
using testing::FormPart;
using testing::headerLines;
using testing::RawServer;
using testing::SandboxProcess;
using testing::TempDir;
using testing::TestServer;
using namespace std::chrono_literals;

using testing::kAccessKey;
using testing::kSecretKey;

// The test account's settings, with both endpoints at address and short limits.
Settings settingsFor(const std::string& address) {
  Settings settings;
  settings.bucket = "demo";
  settings.accessKey = kAccessKey;
  settings.secretKey = kSecretKey;
  settings.listHost = Endpoint::parse(address);
  settings.uploadHost = Endpoint::parse(address);
  settings.connectTimeout = 2;
  settings.stallTimeout = 2;
  return settings;
}

// The deadline inside an upload token's policy.
std::int64_t deadlineOf(const std::string& uploadToken) {
  // The policy is what follows the token's last colon, in base64. Text that does not decode gives
  // -1, while a policy without a deadline makes at() throw and so fails the test.
  auto policy = crypto::base64Decode(uploadToken.substr(uploadToken.rfind(':') + 1));
  if (!policy) return -1;
  return nlohmann::json::parse(*policy).at("deadline").get<std::int64_t>();
}

// Header names match in any case, and repeated headers each add a value in the order sent.
// Comparing the result with a one-element vector therefore also proves that the header was sent
// exactly once.
std::vector<std::string> valuesOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& name) {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) found.push_back(value);
  return found;
}

// Serves path on a test server and keeps the parts of every upload it receives.
class UploadCapture {
 public:
  // The handler keeps a pointer to this object, so the capture must stay alive and in place while
  // requests can arrive. The tests create it before server.start(), so the route exists before the
  // first request.
  explicit UploadCapture(TestServer& server, const std::string& path = "/") {
    server.http().Post(path, [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& read) {
      std::vector<FormPart> parts = testing::readFormParts(read);
      // The lock is taken only after the body has been read, so a slow upload does not block
      // received().
      std::lock_guard<std::mutex> lock(mutex);
      uploads.push_back(std::move(parts));
      res.set_content("{\"name\":\"captured\"}", "application/json");
    });
  }
  // Returns a copy made under the lock, so a test can inspect it while the server's thread is
  // still able to add uploads.
  std::vector<std::vector<FormPart>> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return uploads;
  }

 private:
  // Guards uploads, which the server's thread appends to and the test's thread reads.
  std::mutex mutex;
  std::vector<std::vector<FormPart>> uploads;
};

// Counts the work events of one direction.
struct DirectionCount {
  int begins = 0;
  int ends = 0;
  int blocks = 0;
  // Starts at -1 so that a total reported as 0 can be told from no report at all.
  std::int64_t total = -1;
  // The latest running count the client reported, not the size of one block.
  std::int64_t count = 0;
  std::int64_t largestBlock = 0;
  bool endedAfterLastBlock = false;
};

// Attaches counting handlers to client; the counts stay in the returned map.
void countEvents(TStorageClient& client, std::map<WorkMode, DirectionCount>& counts) {
  client.setOnWorkBegin([&counts](HttpClient*, WorkMode mode, std::int64_t total) {
    ++counts[mode].begins;
    counts[mode].total = total;
  });
  client.setOnWork([&counts](HttpClient*, WorkMode mode, std::int64_t count) {
    auto& c = counts[mode];
    ++c.blocks;
    // The client reports a running count, so a block's size is the difference from the previous
    // report: 32768 followed by 65536 is one block of 32768. This has to come before c.count is
    // overwritten, or every difference would be 0.
    c.largestBlock = std::max(c.largestBlock, count - c.count);
    c.count = count;
  });
  client.setOnWorkEnd([&counts](HttpClient*, WorkMode mode) {
    ++counts[mode].ends;
    counts[mode].endedAfterLastBlock = counts[mode].blocks > 0;
  });
}

// The highest resident memory of this process so far, in kB.
std::int64_t peakMemoryKb() {
  // The kernel writes the line as a label, padding, a number and "kB". Cutting the six characters
  // of "VmHWM:" leaves text from which stoll skips the blanks and stops at the unit. Without such
  // a line the result is -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// ---------------------------------------------------------------------------------------
// Against the real sandbox

class SandboxRequestsTest : public ::testing::Test {
 protected:
  // A client for bucket, configured for the sandbox.
  std::unique_ptr<TStorageClient> client(const std::string& bucket = "demo", const std::string& secretKey = "") {
    // An empty secretKey keeps the sandbox's own secret; another value makes a client whose
    // signatures the sandbox must refuse.
    Settings settings = sandbox.settings();
    settings.bucket = bucket;
    if (!secretKey.empty()) settings.secretKey = secretKey;
    return std::make_unique<TStorageClient>(settings);
  }

  // GoogleTest builds a new fixture for each test, so each one gets its own sandbox object and
  // folder, and the listings below can expect exactly the objects their test uploaded.
  SandboxProcess sandbox{"demo"};
  TempDir dir;
};

TEST_F(SandboxRequestsTest, ListsAnEmptyBucket) {
  auto c = client();
  std::string answer = c->listFiles("demo");
  // Must stop the test here: "error" is not a listing, so parsing it would hide the reason that
  // lastError() gives.
  ASSERT_NE(answer, "error") << c->lastError();
  EXPECT_TRUE(parseListing(answer).rows.empty()) << answer;
  EXPECT_EQ(c->lastError(), "");
}

TEST_F(SandboxRequestsTest, ListsTheObjectsUploaded) {
  const std::vector<std::string> contents = {"first object", "the second, a little longer", std::string(70000, 'x')};
  // Pairs go into a set because the test makes no demand on the listing's order. The contents are
  // 12, 27 and 70000 bytes long, so no two pairs can merge.
  std::set<std::pair<std::string, std::string>> uploaded;  // key, size
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // The upload names no key, so the key to look for later is the one in the answer. The numeric
    // size becomes text to match the listing's fsize.
    auto answer = nlohmann::json::parse(client()->upload(dir.write("file" + std::to_string(i) + ".txt", contents[i])));
    uploaded.insert({answer.at("name").get<std::string>(), std::to_string(answer.at("size").get<std::int64_t>())});
  }

  auto c = client();
  std::string answer = c->listFiles("demo");
  ASSERT_NE(answer, "error") << c->lastError();
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& row : parseListing(answer).rows) listed.insert({row.key, row.fsize});
  EXPECT_EQ(listed, uploaded);
  EXPECT_EQ(listed.size(), contents.size());
}

TEST_F(SandboxRequestsTest, ListsABucketWhoseNameNeedsEscaping) {
  // The space, "&", "#" and "?" would each break or cut short a query value if sent as they are,
  // and the last two bytes are one UTF-8 letter outside ASCII.
  const std::string bucket = "a b&c#d?\xC3\xA9";
  sandbox.addBucket(bucket);
  auto answer = nlohmann::json::parse(client(bucket)->upload(dir.write("note.txt", "in the odd bucket")));
  EXPECT_EQ(answer.at("size"), 17);

  auto c = client(bucket);
  std::string listing = c->listFiles(bucket);
  ASSERT_NE(listing, "error") << c->lastError();
  auto rows = parseListing(listing).rows;
  ASSERT_EQ(rows.size(), 1u) << listing;
  EXPECT_EQ(rows[0].key, answer.at("name").get<std::string>());
  EXPECT_EQ(rows[0].fsize, "17");
  // The demo bucket must still be empty, which shows that the object went to the bucket named and
  // not to the default one.
  EXPECT_TRUE(parseListing(client()->listFiles("demo")).rows.empty());
}

// The same refusal is seen in three ways: listFiles turns it into "error" plus lastError(), while
// listPage and upload throw HttpError. In the exception, what() holds the status line and reason()
// the service's own explanation, which differs between a request signature and an upload token.
TEST_F(SandboxRequestsTest, WrongSecretFailsBothRequestsWith401) {
  auto c = client("demo", "not-the-secret");
  EXPECT_EQ(c->listFiles("demo"), "error");
  EXPECT_EQ(c->lastError(), "HTTP/1.1 401 Unauthorized");
  try {
    c->listPage("demo", {});
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& failure) {
    EXPECT_STREQ(failure.what(), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(failure.reason(), "the request's signature does not match");
  }
  try {
    client("demo", "not-the-secret")->upload(dir.write("a.txt", "a"));
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& failure) {
    EXPECT_STREQ(failure.what(), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(failure.reason(), "the upload token's signature does not match");
    EXPECT_EQ(failure.status(), 401);
  }
}

// Zero bytes is a valid upload: the object must exist and be listed with size "0", not be skipped
// or refused.
TEST_F(SandboxRequestsTest, UploadsAnEmptyFile) {
  auto answer = nlohmann::json::parse(client()->upload(dir.write("empty.txt", "")));
  EXPECT_EQ(answer.at("size"), 0);
  auto rows = parseListing(client()->listFiles("demo")).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, answer.at("name").get<std::string>());
  EXPECT_EQ(rows[0].fsize, "0");
}

// A large upload streams from the file in blocks, reports each direction once, and
// does not hold the file in memory.
TEST_F(SandboxRequestsTest, UploadsA100MiBFileInBlocks) {
  const std::int64_t length = 100 * 1024 * 1024;
  const std::string path = dir.path() + "/large.bin";
  {
    // The inner scope closes the stream, which writes out its buffer, before the upload opens the
    // file. Only one 1 MiB block is held at a time, so building the file adds little to the memory
    // peak measured later.
    std::ofstream file(path, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    for (std::int64_t i = 0; i < length / static_cast<std::int64_t>(block.size()); ++i) {
      // Each block gets its own letter, "a" for the first and "a" again for the 27th.
      std::fill(block.begin(), block.end(), static_cast<char>('a' + i % 26));
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto c = client();
  std::map<WorkMode, DirectionCount> counts;
  countEvents(*c, counts);
  // Taken after the file is written and the client is made, so that the difference covers the
  // upload alone.
  const std::int64_t memoryBefore = peakMemoryKb();

  auto answer = nlohmann::json::parse(c->upload(path));

  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(peakMemoryKb() - memoryBefore, 32 * 1024) << "kB more at the peak";
  }
  EXPECT_EQ(answer.at("size"), length);
  const DirectionCount& write = counts[WorkMode::Write];
  EXPECT_EQ(write.begins, 1);
  EXPECT_EQ(write.ends, 1);
  EXPECT_GT(write.total, length);  // the file and the form around it
  EXPECT_EQ(write.count, write.total);
  EXPECT_LE(write.largestBlock, 32768);
  // Blocks of at most 32768 bytes mean at least total / 32768 of them: the file's 104857600 bytes
  // alone need 3200. One report for the whole body would fail here.
  EXPECT_GE(write.blocks, write.total / 32768);
  EXPECT_TRUE(write.endedAfterLastBlock);
  const DirectionCount& read = counts[WorkMode::Read];
  EXPECT_EQ(read.begins, 1);
  EXPECT_EQ(read.ends, 1);
  EXPECT_GT(read.total, 0);
  EXPECT_EQ(read.count, read.total);
  EXPECT_LE(read.largestBlock, 32768);
  // The subscripts above would have created any entry that was absent, so this shows only that no
  // third mode was reported; the begins checks show that both directions were.
  EXPECT_EQ(counts.size(), 2u);
}

// A request stopped through the poll handler raises TransferCancelled, the listing
// included, and the sandbox keeps nothing of an upload cut in its body.
TEST_F(SandboxRequestsTest, StoppedRequestsRaiseTransferCancelledAndStoreNothing) {
  // 32 MiB, far above the 1 MiB at which the stop is asked for, so that much of the body is still
  // unsent at that moment.
  const std::string path = dir.write("large.bin", std::string(32 << 20, 'c'));
  auto c = client();
  bool stop = false;
  std::int64_t sentAtStop = 0;
  std::int64_t total = 0;
  c->setOnWorkBegin([&](HttpClient*, WorkMode mode, std::int64_t expected) {
    if (mode == WorkMode::Write) total = expected;
  });
  c->setOnWork([&](HttpClient*, WorkMode mode, std::int64_t count) {
    // Acts once, on the first write report of 1 MiB or more. Earlier reports, the answer's reads
    // and anything after the stop are ignored, so sentAtStop keeps the count at the stop.
    if (mode != WorkMode::Write || stop || count < (1 << 20)) return;
    stop = true;
    sentAtStop = count;
    // Long enough for the next poll to come before the rest of the body goes out.
    std::this_thread::sleep_for(20ms);
  });
  // The poll handler returns true to go on and false to stop. It reads the flag that the work
  // handler sets, which is how the upload ends partway.
  c->setOnPoll([&] { return !stop; });
  EXPECT_THROW(c->upload(path), TransferCancelled);
  EXPECT_TRUE(stop);
  EXPECT_LT(sentAtStop, total);

  auto lister = client();
  // This client is told to stop from its very first poll, so the listing is cancelled without any
  // progress being needed.
  lister->setOnPoll([] { return false; });
  EXPECT_THROW(lister->listFiles("demo"), TransferCancelled);

  // The listing comes from the sandbox helper, because both clients above still have poll handlers
  // that say stop.
  EXPECT_TRUE(parseListing(sandbox.listingAnswer()).rows.empty()) << sandbox.listingAnswer();
}

// ---------------------------------------------------------------------------------------
// Against small servers that capture or fail on purpose

class RequestsTest : public ::testing::Test {
 protected:
  std::unique_ptr<TStorageClient> clientFor(const std::string& address, const std::string& bucket = "demo") {
    Settings settings = settingsFor(address);
    settings.bucket = bucket;
    return std::make_unique<TStorageClient>(settings);
  }

  // Not yet listening: a test adds its routes first and then calls start(). Tests that need exact
  // bytes on the wire use a RawServer of their own and leave this one alone.
  TestServer server;
  TempDir dir;
};

struct ListingCase {
  const char* name;
  const char* bucket;
  const char* target;  // the request target as sent
};

// Compares the raw bytes of the request with the expected target, headers and signature. Each
// reserved byte of the bucket name must be sent as "%" and two upper-case hex digits, so "a b"
// becomes "a%20b", while letters, digits and "-._~" stay as they are.
TEST_F(RequestsTest, ListingRequestAsSent) {
  const ListingCase cases[] = {
      {"plain name", "demo", "/list?bucket=demo"},
      {"name that needs escaping", "a b&c#d?\xC3\xA9", "/list?bucket=a%20b%26c%23d%3F%C3%A9"},
      {"unreserved characters stay", "Az09-._~", "/list?bucket=Az09-._~"},
  };
  RawServer raw(testing::replyWith(RawServer::answer("200 OK", "{\"items\":[]}")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientFor(raw.address(), c.bucket)->listFiles(c.bucket), "{\"items\":[]}");

    // One server handles all the cases and keeps every request, so the current one is the last.
    const std::string request = raw.received().back();
    // The 4 keeps the blank line that ends the headers inside head. The size comparison at the end
    // of the loop relies on it: equal sizes mean that nothing follows the headers.
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string("POST ") + c.target + " HTTP/1.1");
    auto headers = headerLines(head);
    std::vector<std::string> names;
    // Walks the headers in the order received and notes the three of interest under one fixed
    // spelling. The comparison below thus checks their relative order and that none repeats, while
    // other headers may stand between them.
    for (const auto& header : headers)
      for (const char* name : {"Host", "Authorization", "Content-Type"})
        if (strcasecmp(header.first.c_str(), name) == 0) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type"}));
    EXPECT_EQ(valuesOf(headers, "Host"), std::vector<std::string>{raw.address()});
    // The signature covers the escaped target, query included, followed by a newline. Signing the
    // unescaped name would give another value for the second case.
    const std::string sign = crypto::sign(kSecretKey, std::string(c.target) + "\n");
    EXPECT_EQ(valuesOf(headers, "Authorization"),
              std::vector<std::string>{std::string("QBox ") + kAccessKey + ":" + sign});
    EXPECT_EQ(valuesOf(headers, "Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(valuesOf(headers, "Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(request.size(), head.size()) << "the body is not empty";
  }
}

// Sets LC_CTYPE to a Latin-1 locale built in a temporary folder, and back to "C" at the end.
class Latin1Locale {
 public:
  // Leaves active false when localedef fails or the locale cannot be set, so the test can skip
  // instead of failing on a machine without the locale sources.
  Latin1Locale() {
    auto made = testing::runProgram({"/usr/bin/localedef", "-i", "en_US", "-f", "ISO-8859-1", folder.path() + "/latin1"});
    if (made.status != 0) return;
    ::setenv("LOCPATH", folder.path().c_str(), 1);
    // With LOCPATH set, glibc looks for the folder "latin1" just built there. setlocale changes
    // the whole process, which is why the destructor has to undo it.
    active = std::setlocale(LC_CTYPE, "latin1") != nullptr;
  }
  ~Latin1Locale() {
    // Runs before the member folder is destroyed, so the process has left the locale by the time
    // its files are removed.
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  bool active = false;

 private:
  TempDir folder;
};

// The window runs under its user's locale; the URL must not change with it.
TEST_F(RequestsTest, ListingTargetDoesNotDependOnTheLocale) {
  Latin1Locale latin1;
  // In Latin-1 the byte 0xC3 is a letter, in the "C" locale it is not. The check proves that the
  // locale took effect, since otherwise the test would pass without testing anything. Escaping
  // based on isalnum would leave this byte bare in the URL.
  if (!latin1.active || !std::isalnum(0xC3)) GTEST_SKIP() << "no Latin-1 locale could be made here";
  RawServer raw(testing::replyWith(RawServer::answer("200 OK", "{\"items\":[]}")));
  clientFor(raw.address())->listFiles("caf\xC3\xA9");
  ASSERT_EQ(raw.received().size(), 1u);
  const std::string request = raw.received()[0];
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /list?bucket=caf%C3%A9 HTTP/1.1");
}

struct ListingFailureCase {
  const char* name;
  const char* answer;  // what the server writes after reading the request
  const char* reason;  // the whole of lastError(), or "" for one naming the host
};

// Covers refusals, a redirect and connections that end early. An answer with a status gives
// exactly its status line, even when the body explains more; a broken connection has no status
// line, so the message must at least name the address.
TEST_F(RequestsTest, ListingFailuresGiveErrorWithTheReason) {
  const ListingFailureCase cases[] = {
      {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nbad password", "HTTP/1.1 401 Unauthorized"},
      {"302 is not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 302 Found"},
      {"closed connection", "", ""},
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Le", ""},
      {"the service's reason", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
       "{\"error\":\"bad token\"}", "HTTP/1.1 401 Unauthorized"},
  };
  // Read on the server's thread.
  std::atomic<const ListingFailureCase*> current{nullptr};
  // The script looks up current for every connection, so a single server can give each case its
  // own answer. The pointer has to be set before the request is made.
  RawServer raw(testing::replyFrom([&] { return std::string(current.load()->answer); }));
  std::vector<std::string> traced;
  trace::setSink([&](const std::string& line) { traced.push_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    traced.clear();
    // The server's list grows across the cases, so the number of requests is judged by the
    // difference.
    const std::size_t before = raw.received().size();
    auto client = clientFor(raw.address());
    EXPECT_EQ(client->listFiles("demo"), "error");
    if (*c.reason) EXPECT_EQ(client->lastError(), c.reason);
    else EXPECT_THAT(client->lastError(), HasSubstr(raw.address()));
    EXPECT_EQ(raw.received().size(), before + 1) << "one request only, no redirect followed";
    // The signing string only: neither the answer nor the failure.
    EXPECT_EQ(traced, std::vector<std::string>{"signingStr: /list?bucket=demo\n"});
  }
  // The sink refers to the local vector traced, so it must be removed before the test returns; a
  // later trace line would otherwise write to a destroyed object.
  trace::setSink({});
}

// Resets the peak of resident memory to the present, so that peakMemoryKb() then gives
// the peak since this call; false where the kernel cannot, and under a sanitizer, where
// resident memory is not the program's own.
bool resetPeakMemory() {
  if (!kResidentMemoryIsTheProgramsOwn) return false;
  std::ofstream clearRefs("/proc/self/clear_refs");
  // Writing 5 to clear_refs makes Linux reset the VmHWM value. The flush forces the write to
  // happen now, so that a refusal by the kernel shows in the stream's state; without it the text
  // would sit in the buffer and the result would be true regardless.
  return static_cast<bool>(clearRefs << "5" << std::flush);
}

// The resident memory of this process now, in kB.
std::int64_t residentMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Reads one request, then sends an answer body without end (up to 1 GiB) until the
// client goes away.
RawServer::Script endlessAnswer() {
  return [](AcceptedConnection& connection) {
    connection.readRequest();
    if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[")) return;
    const std::string piece(1 << 20, ' ');
    for (int i = 0; i < 1024 && connection.write(piece); ++i) {
    }
  };
}

struct OverLimitCase {
  const char* name;
  bool listing;               // or an upload
  std::int64_t settingLimit;  // 0 for the default
  const char* error;
  std::int64_t memoryKb;      // the most the peak may grow by, of the 1 GiB sent
};

// The limit has to act while the answer is arriving: checking it after reading everything would
// give the same message but let memory grow with the gibibyte sent. Each case therefore checks
// both the message and the growth of the peak.
TEST_F(RequestsTest, AnswersOverTheirLimitFailWithBoundedMemory) {
  const OverLimitCase cases[] = {
      // 64 MiB held, and its copy while the text grew; without the limit the whole
      // gibibyte would be held.
      {"listing page, default limit", true, 0, "the answer is larger than 67108864 bytes", 192 * 1024},
      {"listing page, limit from the settings", true, 1 << 20, "the answer is larger than 1048576 bytes", 32 * 1024},
      {"upload answer, default limit", false, 0, "the answer is larger than 1048576 bytes", 32 * 1024},
      {"upload answer, limit from the settings", false, 4096, "the answer is larger than 4096 bytes", 32 * 1024},
  };
  RawServer raw(endlessAnswer());
  const std::string file = dir.write("a.txt", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = settingsFor(raw.address());
    // The conditional picks one of the two settings by reference and assigns to it. A settingLimit
    // of 0 skips this, which leaves the default that the expected message names.
    if (c.settingLimit > 0) (c.listing ? settings.maxListAnswer : settings.maxUploadAnswer) = c.settingLimit;
    TStorageClient client(settings);
    // Done for each case, right before the request, so that an earlier case with a higher peak
    // does not count against this one.
    const bool measured = resetPeakMemory();
    const std::int64_t before = residentMemoryKb();
    std::string error;
    if (c.listing) {
      EXPECT_EQ(client.listFiles("demo"), "error");
      error = client.lastError();
    } else {
      try {
        client.upload(file);
        ADD_FAILURE() << "no HttpError";
      } catch (const HttpError& failure) {
        error = failure.what();
      }
    }
    EXPECT_EQ(error, c.error);
    // If the peak could not be reset, it may date from earlier in the process and says nothing
    // about this request, so only the message is checked.
    if (measured) {
      EXPECT_LT(peakMemoryKb() - before, c.memoryKb) << "kB more at the peak";
    }
  }
}

TEST_F(RequestsTest, ListingWithoutAServiceGivesErrorNamingTheHost) {
  // Nothing is expected to listen on this port, so the connection is refused at once instead of
  // running into the time limit.
  const std::string address = "127.0.0.1:" + std::to_string(testing::unusedPort());
  auto client = clientFor(address);
  EXPECT_EQ(client->listFiles("demo"), "error");
  EXPECT_THAT(client->lastError(), HasSubstr("cannot connect to " + address + ": connection refused"));
}

// The folders "outer/inner" must not show in the form, only "report 2024.txt" with its space
// intact. The answer's body has to come back to the caller unchanged.
TEST_F(RequestsTest, UploadSendsTheTokenThenTheFileUnderItsLastPathComponent) {
  UploadCapture capture(server);
  server.start();
  const std::string path = dir.write("outer/inner/report 2024.txt", "the report");

  EXPECT_EQ(clientFor(server.address())->upload(path), "{\"name\":\"captured\"}");

  auto uploads = capture.received();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& parts = uploads[0];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "token");
  EXPECT_EQ(parts[0].filename, "");
  // Only the start is compared, because the rest of the token changes with its deadline.
  EXPECT_THAT(parts[0].content, ::testing::StartsWith(std::string(kAccessKey) + ":"));
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "report 2024.txt");
  EXPECT_EQ(parts[1].contentType, "text/plain");
  EXPECT_EQ(parts[1].content, "the report");
}

// The upload button's path is given as "d:\tt.txt": the part's file name is what follows
// the last "\" there, while the file opened is the one of that exact name. A named upload's
// part keeps the local name whole.
TEST_F(RequestsTest, TheFormsFileNameTakesBackslashAsASeparator) {
  UploadCapture capture(server);
  server.start();
  // On Linux a backslash is an ordinary character, so this creates one file whose name is the
  // whole of "d:\tt.txt".
  const std::string path = dir.write("d:\\tt.txt", "twelve bytes");
  auto client = clientFor(server.address());
  client->upload(path);
  client->uploadAs(path, "named", true);
  auto uploads = capture.received();
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[0].size(), 2u);
  EXPECT_EQ(uploads[0][1].filename, "tt.txt");
  EXPECT_EQ(uploads[0][1].contentType, "text/plain");
  EXPECT_EQ(uploads[0][1].content, "twelve bytes");
  // A named upload's form has three parts, with the file last, so its index is 2 here and 1 in the
  // plain upload above.
  ASSERT_EQ(uploads[1].size(), 3u);
  EXPECT_EQ(uploads[1][2].filename, "d:\\tt.txt");
}

// The file part must be sent even with no content, or the service would see a form without a file.
// The type follows the name: ".bin" gives application/octet-stream where ".txt" gives text/plain.
TEST_F(RequestsTest, UploadOfAnEmptyFileSendsAnEmptyFilePart) {
  UploadCapture capture(server);
  server.start();
  clientFor(server.address())->upload(dir.write("empty.bin", ""));
  auto uploads = capture.received();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].size(), 2u);
  EXPECT_EQ(uploads[0][1].filename, "empty.bin");
  EXPECT_EQ(uploads[0][1].contentType, "application/octet-stream");
  EXPECT_EQ(uploads[0][1].content, "");
}

TEST_F(RequestsTest, EveryUploadCarriesANewToken) {
  UploadCapture capture(server);
  server.start();
  auto client = clientFor(server.address());
  const std::string path = dir.write("a.txt", "a");
  client->upload(path);
  // Just over a second, so that deadlines kept in whole seconds must differ: uploads at 10.0 and
  // 11.1 count as 10 and 11. A token reused by the client would show the same deadline twice.
  std::this_thread::sleep_for(1100ms);
  client->upload(path);

  auto uploads = capture.received();
  ASSERT_EQ(uploads.size(), 2u);
  const std::string first = uploads[0].at(0).content;
  const std::string second = uploads[1].at(0).content;
  EXPECT_NE(first, second);
  EXPECT_GE(deadlineOf(second) - deadlineOf(first), 1) << first << "\n" << second;
}

// Unlike a listing, an upload goes on to the new address. Status 307 keeps the method and the
// body, so the whole form has to be sent a second time, and the landing path must receive the
// file's content in full.
TEST_F(RequestsTest, UploadFollowsRedirects) {
  UploadCapture capture(server, "/landing");
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 307); });
  server.start();
  EXPECT_EQ(clientFor(server.address())->upload(dir.write("a.txt", "moved along")), "{\"name\":\"captured\"}");
  auto uploads = capture.received();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at(1).content, "moved along");
}

// The file is opened before the network is touched, so the caller gets a FileError with the path
// and the system's reason, not a connection error.
TEST_F(RequestsTest, MissingFileFailsBeforeAnyConnection) {
  RawServer raw(testing::replyWith(RawServer::answer("200 OK", "{}")));
  const std::string path = dir.path() + "/no such file.txt";
  try {
    clientFor(raw.address())->upload(path);
    ADD_FAILURE() << "no FileError";
  } catch (const FileError& failure) {
    EXPECT_THAT(failure.what(), HasSubstr(path));
    EXPECT_THAT(failure.what(), HasSubstr("No such file or directory"));
  }
  // The server notes connections on its own thread; the pause gives it time to record one, so that
  // the empty list means something.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(raw.received().empty()) << "a connection was made";
}

struct StatusCase {
  const char* name;
  int status;
  const char* statusLine;
};

// The exception's text is the status line, not the JSON body that the server sends along, and
// status() gives the same code as a number.
TEST_F(RequestsTest, UploadRaisesAnErrorStatusWithItsStatusLine) {
  const StatusCase cases[] = {
      {"unauthorized", 401, "HTTP/1.1 401 Unauthorized"},
      {"bad request", 400, "HTTP/1.1 400 Bad Request"},
      {"too large", 413, "HTTP/1.1 413 Payload Too Large"},
      {"unavailable", 503, "HTTP/1.1 503 Service Unavailable"},
  };
  std::atomic<int> status{0};  // read on the server's thread
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("{\"error\":\"refused\"}", "application/json");
  });
  server.start();
  const std::string path = dir.write("a.txt", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request, since the handler reads it when the upload arrives; one running
    // server thus answers every case.
    status = c.status;
    try {
      clientFor(server.address())->upload(path);
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& failure) {
      EXPECT_STREQ(failure.what(), c.statusLine);
      EXPECT_EQ(failure.status(), c.status);
    }
  }
}

}  // namespace
}  // namespace bucketdesk
