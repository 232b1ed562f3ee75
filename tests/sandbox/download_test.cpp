/*
 * Tests downloads through signed, expiring URLs: whole objects, ranges, validators, HEAD,
 * refusals, slow readers and memory use. Each test uploads or seeds objects, builds a target with
 * downloadTarget and fetches it, mostly through get. Two tests go around that helper: one reads
 * from a raw connection to control its pace, the other takes the body in pieces so that the client
 * need not hold it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "sandboxTesting.h"
#include "sanitizers.h"

namespace bucketdesk::testing {
namespace {

// A deadline in Unix seconds, far enough ahead that no test outlives it.
std::int64_t inAnHour() { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; }

// The result is empty when no HTTP answer came, so callers assert it before reading the status or
// body.
httplib::Result get(const SandboxProcess& sandbox, const std::string& target, const httplib::Headers& headers = {}) {
  httplib::Client http("http://" + sandbox.address());
  return http.Get(target.c_str(), headers);
}

TEST(Download, SendsTheObjectsBytesWithItsLength) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  struct Case {
    const char* name;
    std::string key;
    std::string bytes;
  };
  // The binary case gives its length explicitly, since a string built from the literal alone would
  // end at the leading NUL.
  const Case cases[] = {
      {"plain", "a.txt", "hello, download"},
      {"empty object", "empty", ""},
      {"blanks, CJK, slashes, quotes and %", "dir/sub dir/报告 \"q\" 100%.txt", "odd key"},
      {"binary", "bin", std::string("\0\x01\xff\r\n", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(uploadAs(sandbox, c.key, c.bytes).status, 200);
    auto result = get(sandbox, downloadTarget(sandbox, s.bucket, c.key, inAnHour(), s.accessKey, s.secretKey));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.bytes);
    // This holds for the empty object too, which must send a length of 0.
    EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(c.bytes.size()));
  }
}

TEST(Download, RangeFromAnOffset) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "digits", "0123456789").status, 200);
  const std::string target = downloadTarget(sandbox, s.bucket, "digits", inAnHour(), s.accessKey, s.secretKey);
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // Both ends of a range are inclusive: bytes=2-4 gives three bytes, and 4- on ten bytes gives
  // 4-9/10. An offset equal to the size is already past the end and answers 416 with only the
  // size. Ranges that are ignored give the whole object with status 200 and no Content-Range,
  // which reads as an empty string here.
  const Case cases[] = {
      {"from 4", "bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"from 0", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
      {"the last byte", "bytes=9-", 206, "9", "bytes 9-9/10"},
      {"past the end", "bytes=10-", 416, "", "bytes */10"},
      {"to a byte", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"an end before the start is ignored", "bytes=5-4", 200, "0123456789", ""},
      {"two ranges are ignored", "bytes=1-2,4-5", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = get(sandbox, target, {{"Range", c.range}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // The body of a 416 is left unchecked; its status and Content-Range still are.
    if (c.status != 416) {
      EXPECT_EQ(result->body, c.body);
    }
    EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange);
  }
}

// The answer names its version (ETag: the listing's hash, quoted; Last-Modified: its
// putTime), and a range is given only while If-Range names that version.
TEST(Download, ValidatorsAndIfRange) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "v", "0123456789").status, 200);
  Answer listed = postListing(sandbox, "bucket=" + s.bucket, s.accessKey, s.secretKey);
  ASSERT_EQ(listed.status, 200);
  auto item = nlohmann::json::parse(listed.body)["items"][0];
  // The header value includes the double quotes, so they are part of what is compared and of what
  // If-Range sends back.
  const std::string etag = "\"" + item["hash"].get<std::string>() + "\"";
  // putTime counts units of 100 nanoseconds, ten million to the second, while an HTTP date holds
  // whole seconds. The division drops the fraction.
  const std::int64_t putSeconds = item["putTime"].get<std::int64_t>() / 10000000;
  const std::string target = downloadTarget(sandbox, s.bucket, "v", inAnHour(), s.accessKey, s.secretKey);

  auto plain = get(sandbox, target);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("ETag"), etag);
  const std::string modified = plain->get_header_value("Last-Modified");
  std::tm parsed{};
  ASSERT_NE(::strptime(modified.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << modified;
  // timegm reads the fields as UTC, which is what GMT in the header means. mktime would shift them
  // by the local time zone.
  EXPECT_EQ(::timegm(&parsed), putSeconds) << modified;

  struct Case {
    const char* name;
    std::string ifRange;
    int status;
    std::string body;
  };
  // A match gives the range asked for; anything else gives the whole object, so a client never
  // joins parts of two versions. A weak ETag does not count as a match, even with the same hash
  // inside, because it does not promise identical bytes.
  const Case cases[] = {
      {"this version's ETag", etag, 206, "456789"},
      {"this version's date", modified, 206, "456789"},
      {"another ETag", "\"0000\"", 200, "0123456789"},
      {"a weak form of the ETag", "W/" + etag, 200, "0123456789"},
      {"another date", "Mon, 01 Jan 2001 00:00:00 GMT", 200, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = get(sandbox, target, {{"Range", "bytes=4-"}, {"If-Range", c.ifRange}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("ETag"), etag);
  }
}

// HEAD gives a GET's head, the length included, and no body; its failures too.
TEST(Download, HeadGivesTheHeadOnly) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "h", "0123456789").status, 200);
  httplib::Client http("http://" + sandbox.address());
  struct Case {
    const char* name;
    std::string key;
    httplib::Headers headers;
    int status;
    std::string length;
  };
  // bytes=6- of ten bytes covers 6 to 9, hence a length of 4. The failing case names no length,
  // and the check below then skips it.
  const Case cases[] = {
      {"whole", "h", {}, 200, "10"},
      {"a range", "h", {{"Range", "bytes=6-"}}, 206, "4"},
      {"missing key", "nothing", {}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = http.Head(downloadTarget(sandbox, s.bucket, c.key, inAnHour(), s.accessKey, s.secretKey).c_str(),
                            c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, "");
    if (!c.length.empty()) {
      EXPECT_EQ(result->get_header_value("Content-Length"), c.length);
    }
  }
  // The connection is still in step: a GET on it gets its own answer.
  auto after = http.Get(downloadTarget(sandbox, s.bucket, "h", inAnHour(), s.accessKey, s.secretKey).c_str());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "0123456789");
}

TEST(Download, RefusedDownloads) {
  SandboxProcess sandbox;
  sandbox.addBucket("second");
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "present", "bytes").status, 200);
  // The altered cases start from this working target, so each differs from it in one respect only.
  const std::string valid = downloadTarget(sandbox, s.bucket, "present", inAnHour(), s.accessKey, s.secretKey);
  struct Case {
    const char* name;
    std::string target;
    int status;
  };
  // "?e=" is three characters long, so an offset of 4 points at the second digit of the deadline,
  // which the signature covers. A bucket outside the account answers 401, while a key missing from
  // one of the account's buckets answers 404.
  const Case cases[] = {
      {"expired", downloadTarget(sandbox, s.bucket, "present", std::time(nullptr) - 5, s.accessKey, s.secretKey), 401},
      {"bad signature", downloadTarget(sandbox, s.bucket, "present", inAnHour(), s.accessKey, "wrong"), 401},
      {"unknown access key", downloadTarget(sandbox, s.bucket, "present", inAnHour(), "nobody", s.secretKey), 401},
      {"deadline changed after signing", alteredAt(valid, valid.find("?e=") + 4), 401},
      {"no token", valid.substr(0, valid.find("&token=")), 401},
      {"a bucket not the account's", downloadTarget(sandbox, "elsewhere", "present", inAnHour(), s.accessKey,
                                                     s.secretKey), 401},
      {"missing key", downloadTarget(sandbox, s.bucket, "absent", inAnHour(), s.accessKey, s.secretKey), 404},
      {"key of another bucket", downloadTarget(sandbox, "second", "present", inAnHour(), s.accessKey, s.secretKey),
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = get(sandbox, c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << result->body;
  }
}

TEST(Download, SignedHostMustBeTheOneSent) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "present", "bytes").status, 200);
  // Everything but the Host header is valid here, so the 401 comes from the host differing from
  // the one in the signed URL.
  auto result = get(sandbox, downloadTarget(sandbox, s.bucket, "present", inAnHour(), s.accessKey, s.secretKey),
                    {{"Host", "elsewhere.example:80"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
}

// A client slower than the service: the socket fills, the service waits for room and
// goes on, and every byte of a whole answer and of a range arrives in order.
TEST(Download, ASlowReaderGetsEveryByte) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  // 24 MiB, meant to be more than the socket buffers take while the client is not reading.
  std::string bytes(24 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  ASSERT_EQ(uploadAs(sandbox, "patterned", bytes).status, 200);
  const std::string target = downloadTarget(sandbox, s.bucket, "patterned", inAnHour(), s.accessKey, s.secretKey);
  // The offsets are odd on purpose, so the ranges start away from round boundaries. With inclusive
  // ends, 5-20000004 is exactly 20000000 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", bytes},
      {"Range: bytes=1000001-\r\n", bytes.substr(1000001)},
      {"Range: bytes=5-20000004\r\n", bytes.substr(5, 20000000)},
  };
  for (const auto& [range, expected] : cases) {
    SCOPED_TRACE(range);
    RawConnection connection(sandbox.address());
    // Connection: close makes the service end the connection after the answer, so the end of the
    // stream marks the end of the body.
    connection.send("GET " + target + " HTTP/1.1\r\nHost: " + sandbox.address() + "\r\n" + range +
                    "Connection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the service meets a full socket
    const std::string answer = connection.receive(20);
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_THAT(answer.substr(0, 12), ::testing::StartsWith(range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206"));
    // The 4 is the length of the blank line's "\r\n\r\n". Checking the size on its own tells a cut
    // answer from one with wrong bytes.
    EXPECT_EQ(answer.size() - headEnd - 4, expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(answer.compare(headEnd + 4, std::string::npos, expected) == 0) << "the bytes differ";
  }
}

TEST(Download, LargeObjectStreamsWithFlatMemory) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  constexpr std::int64_t kSize = 256 << 20;
  sandbox.seed(1, "big-", kSize);
  // This upload comes before the first reading, so memory taken by ordinary request handling is
  // already part of the baseline.
  ASSERT_EQ(uploadAs(sandbox, "small", "first").status, 200);
  // VmHWM is the highest resident size so far, in kB. It keeps a short spike during the download
  // that a reading of current memory would miss.
  std::int64_t before = memoryOf(sandbox.pid(), "VmHWM");
  httplib::Client http("http://" + sandbox.address());
  std::int64_t received = 0;
  bool zeros = true;
  auto result = http.Get(downloadTarget(sandbox, s.bucket, "big-0000000", inAnHour(), s.accessKey, s.secretKey).c_str(),
                         [&](const char* data, std::size_t length) {
                           // The bytes are checked as they arrive and then dropped; the flag stays
                           // false after the first byte that is not zero.
                           for (std::size_t i = 0; i < length; ++i) zeros = zeros && data[i] == 0;
                           received += static_cast<std::int64_t>(length);
                           // Returning false would make httplib cancel the download.
                           return true;
                         });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(zeros);
  std::int64_t after = memoryOf(sandbox.pid(), "VmHWM");
  // The growth allowed is 16 * 1024 kB, or 16 MiB, against an object of 256 MiB, so holding the
  // object in memory would fail. The check is skipped where resident memory includes more than the
  // program's own.
  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(after - before, 16 * 1024) << "peak " << before << " kB, then " << after << " kB";
  }
}

}  // namespace
}  // namespace bucketdesk::testing

namespace bucketdesk::testing {
namespace {

// Uploads staged in blocks (a small first one, then large ones written directly) come
// back byte for byte, whatever their size is against the blocks.
TEST(Download, UploadsAcrossBlockSizesComeBackExactly) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::size_t kib = 1024, mib = kib * kib;
  // One byte below, at and above 64 KiB and 4 MiB, where an off-by-one in splitting would show,
  // and then 9 MiB plus 4099 bytes, which is a multiple of neither.
  for (std::size_t size : {64 * kib - 1, 64 * kib, 64 * kib + 1, 4 * mib - 1, 4 * mib, 4 * mib + 1, 9 * mib + 4099}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string key = "sized-" + std::to_string(size);
    ASSERT_EQ(uploadAs(sandbox, key, bytes).status, 200);
    auto result = get(sandbox, downloadTarget(sandbox, s.bucket, key, inAnHour(), s.accessKey, s.secretKey));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body == bytes) << "the bytes differ";
    // None of these keys is a prefix of another, so filtering by the key lists just this object
    // and items[0] is the right one.
    nlohmann::json listing = nlohmann::json::parse(
        postListing(sandbox, "bucket=" + s.bucket + "&prefix=" + key, s.accessKey, s.secretKey).body);
    EXPECT_EQ(listing["items"][0]["hash"], contentHashOf(bytes));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
