/*
 * Exercises uploads against a real sandbox process: who may store what, under which key, up to
 * what size and in which HTTP framing. Most tests sign a policy, send a form and then compare both
 * the answer and the stored state, because a correct refusal must also leave nothing behind.
 * Table-driven tests run their cases against one sandbox, so objects stored by one case are still
 * there for the next. Cleanup in the data directory may trail an answer, so it is polled for,
 * while the listing is checked at once. Tests that depend on framing or timing write to a raw
 * connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "crypto.h"
#include "sandboxTesting.h"
#include "storageUtils.h"
#include "timeZone.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Checks the listing, the object files and the temporary files. Only the last are waited for,
// since a refused upload may have begun one that is removed shortly after the answer; an object
// file should not have appeared at all.
void expectNothingStored(const SandboxProcess& sandbox) {
  EXPECT_THAT(listingOf(sandbox).rows, IsEmpty());
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "tmp").empty(); }));
}

TEST(Upload, ClientTokenIsAcceptedAndTheObjectListed) {
  SandboxProcess sandbox;
  Settings settings = sandbox.settings();
  TempDir files;
  const std::string content = "hello, sandbox\n";
  const std::string path = files.write("hello.txt", content);
  TStorageClient client(settings);

  // The precise clock, as the sandbox reads it: time() may lag it by a tick.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // Taken right before and after the upload, so the stored time in whole seconds must lie between
  // the two, ends included.
  std::int64_t before = now();
  std::string answer = client.upload(path);
  std::int64_t after = now();

  // Without a key field the key is the content's hash; returnBody is rendered as given.
  const std::string key = contentHashOf(content);
  EXPECT_EQ(answer, "{\"name\": \"" + key + "\",\"size\": 15}");
  Listing listing = listingOf(sandbox);
  ASSERT_THAT(listing.rows, SizeIs(1));
  EXPECT_EQ(listing.rows[0].key, key);
  EXPECT_EQ(listing.rows[0].fsize, "15");
  EXPECT_GE(listing.rows[0].putTime, before);
  EXPECT_LE(listing.rows[0].putTime, after);

  nlohmann::json raw = nlohmann::json::parse(client.listFiles(settings.bucket));
  const auto& item = raw["items"][0];
  EXPECT_EQ(item["hash"], key);
  EXPECT_EQ(item["mimeType"], mediaTypeFor(path));
  EXPECT_TRUE(item["fsize"].is_number_integer());
  ASSERT_TRUE(item["putTime"].is_number_integer());
  // 100 ns units since 1970.
  EXPECT_GE(item["putTime"].get<std::int64_t>(), before * 10'000'000);
  // The raw time is finer than a second, so an upload late in the second "after" still lies below
  // the start of the next one.
  EXPECT_LE(item["putTime"].get<std::int64_t>(), (after + 1) * 10'000'000);
  EXPECT_EQ(raw["marker"], "");
}

TEST(Upload, RefusedUploadsStoreNothing) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  TempDir files;
  const std::string file = files.write("refused.txt", "must not be stored");
  std::string valid = uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket));
  std::string tampered = alteredAt(valid, s.accessKey.size() + 1);  // the signature's first character
  nlohmann::json noScope = policyFor(s.bucket);
  noScope.erase("scope");

  struct Case {
    const char* name;
    // An absent optional sends no field at all, which is a different request from an empty field.
    std::optional<std::string> token;
    bool withFile;
    std::optional<std::string> key;
    int status;
  };
  // Each case spoils one thing and keeps the rest valid, so the status can be put down to it. A
  // token that does not verify, has expired or does not cover the key gives 401, a properly signed
  // one for an unknown bucket 404, and an incomplete or malformed request 400.
  const Case cases[] = {
      {"tampered signature", tampered, true, {}, 401},
      {"unknown access key", uploadToken(alteredAt(s.accessKey, 0), s.secretKey, policyFor(s.bucket)), true, {}, 401},
      {"wrong secret", uploadToken(s.accessKey, "not-the-secret", policyFor(s.bucket)), true, {}, 401},
      {"expired deadline", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket, -60)), true, {}, 401},
      {"scope naming another bucket", uploadToken(s.accessKey, s.secretKey, policyFor("elsewhere")), true, {}, 404},
      {"no scope", uploadToken(s.accessKey, s.secretKey, noScope), true, {}, 400},
      {"token that is not ACCESSKEY:SIGN:POLICY", "just-text", true, {}, 401},
      {"key outside a bucket:key scope", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket + ":fixed")), true,
       "other", 401},
      {"missing token", {}, true, {}, 401},
      {"missing file", valid, false, {}, 400},
      {"key too long", valid, true, std::string(751, 'k'), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form;
    if (c.token) form.addField("token", *c.token);
    if (c.key) form.addField("key", *c.key);
    if (c.withFile) form.addFile("file", file);
    EXPECT_EQ(postForm(sandbox, form).status, c.status);
    // Checked after every case rather than once at the end, so that a stray object is blamed on
    // the case that left it.
    expectNothingStored(sandbox);
  }
}

// The sandbox reads deadlines as true Unix time whatever its time zone: a token a minute
// past is refused and one a minute ahead taken, for uploads and downloads alike.
TEST(Upload, DeadlinesAreTrueUnixTimeInEveryZone) {
  for (const char* zone : kTestZones) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);  // the sandbox started here runs in it
    SandboxProcess sandbox;
    Settings s = sandbox.settings();
    TempDir files;
    const std::string file = files.write("a.txt", "deadline");
    // A minute is far less than a zone offset of hours, so reading the deadline as local time
    // would flip an answer: shifted by +3600 s, a token 60 s past would look valid for another
    // 3540 s.
    for (const auto& [ttl, status] : {std::pair{-60, 401}, std::pair{60, 200}}) {
      SCOPED_TRACE(ttl);
      MultipartForm form;
      form.addField("token", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket, ttl)));
      form.addField("key", "a.txt");
      form.addFile("file", file);
      EXPECT_EQ(postForm(sandbox, form).status, status);
    }
    httplib::Client http("http://" + sandbox.address());
    // The accepted upload above has stored a.txt, so the 401 here comes from the deadline and not
    // from a missing object.
    for (const auto& [ttl, status] : {std::pair{-60, 401}, std::pair{60, 200}}) {
      SCOPED_TRACE(ttl);
      const std::int64_t deadline = static_cast<std::int64_t>(std::time(nullptr)) + ttl;
      auto result = http.Get(downloadTarget(sandbox, s.bucket, "a.txt", deadline, s.accessKey, s.secretKey).c_str());
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, status);
    }
  }
}

TEST(Upload, KeyFieldNamesTheObjectAndABucketKeyTokenReplacesIt) {
  SandboxProcess sandbox("demo", {"--inline-max", "0"});  // every object a file
  const std::string bucket = sandbox.settings().bucket;
  ASSERT_EQ(uploadAs(sandbox, "notes/today.txt", "first version").status, 200);
  // The first upload used the plain bucket scope, which only inserts; replacing the key takes a
  // scope that names it.
  Answer second = uploadAs(sandbox, "notes/today.txt", "second, longer version", bucket + ":notes/today.txt");
  ASSERT_EQ(second.status, 200);
  // No returnBody: the hash and the key.
  EXPECT_EQ(nlohmann::json::parse(second.body),
            (nlohmann::json{{"hash", contentHashOf("second, longer version")}, {"key", "notes/today.txt"}}));

  Listing listing = listingOf(sandbox);
  ASSERT_THAT(listing.rows, SizeIs(1));
  EXPECT_EQ(listing.rows[0].key, "notes/today.txt");
  // "second, longer version" is 22 bytes, so the listing shows the new size and not the old one.
  EXPECT_EQ(listing.rows[0].fsize, "22");
  // The replaced bytes go once the answer is out.
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").size() == 1; }));
}

// Scope "BUCKET" inserts only; "BUCKET:KEY" creates or replaces exactly KEY.
TEST(Upload, TheTokensScopeDecidesWhatMayBeReplaced) {
  SandboxProcess sandbox("demo", {"--inline-max", "0"});  // every object a file
  const std::string bucket = sandbox.settings().bucket;
  ASSERT_EQ(uploadAs(sandbox, "report.txt", "the stored bytes").status, 200);
  struct Case {
    const char* name;
    std::string key;  // "" sends no key field
    std::string bytes;
    std::string scope;
    int status;
    std::string storedBytesHash;  // of report.txt afterwards
  };
  const std::string stored = contentHashOf("the stored bytes");
  // The order matters, because report.txt carries over from case to case. The first five leave the
  // original bytes in place, including the one that sends identical content and gets 200; the last
  // two replace them in turn. The "bytez" case has the same length as the stored content, so
  // comparing sizes alone would not pass it.
  const Case cases[] = {
      {"insert-only onto other content", "report.txt", "other bytes", bucket, 614, stored},
      {"insert-only onto other content of the same size", "report.txt", "the stored bytez", bucket, 614, stored},
      {"insert-only with the same content", "report.txt", "the stored bytes", bucket, 200, stored},
      {"bucket:key token with a foreign key", "other.txt", "x", bucket + ":report.txt", 401, stored},
      {"bucket:key token for another key", "report.txt", "x", bucket + ":other.txt", 401, stored},
      {"bucket:key token without a key field", "", "replaced once", bucket + ":report.txt", 200,
       contentHashOf("replaced once")},
      {"bucket:key token with its key", "report.txt", "replaced twice", bucket + ":report.txt", 200,
       contentHashOf("replaced twice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = uploadAs(sandbox, c.key, c.bytes, c.scope);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    Listing listing = listingOf(sandbox);
    // Still one row after every case, so a refused "other.txt" was not stored beside report.txt.
    ASSERT_THAT(listing.rows, SizeIs(1));
    EXPECT_EQ(listing.rows[0].key, "report.txt");
    nlohmann::json raw = nlohmann::json::parse(sandbox.listingAnswer());
    EXPECT_EQ(raw["items"][0]["hash"], c.storedBytesHash);
    // With one object stored as a file, a second file would be replaced or refused bytes that were
    // not removed.
    EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "tmp").empty(); }));
  }
}

TEST(Upload, InsertOnlyRefusalIsStatus614WithFileExists) {
  SandboxProcess sandbox;
  ASSERT_EQ(uploadAs(sandbox, "taken", "one").status, 200);
  Settings s = sandbox.settings();
  httplib::Client http("http://" + sandbox.address());
  // Sent with httplib rather than uploadAs(), whose Answer holds the exception's text on a refusal
  // and not necessarily the raw body compared here.
  httplib::MultipartFormDataItems form = {
      {"token", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)), "", ""},
      {"key", "taken", "", ""},
      {"file", "two", "a.txt", "text/plain"}};
  auto result = http.Post("/", form);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 614);
  EXPECT_EQ(result->body, R"({"error":"file exists"})");
}

TEST(Upload, KeysAreOneTo750BytesOfUtf8) {
  SandboxProcess sandbox;
  struct Case {
    const char* name;
    std::string key;
    int status;
  };
  // The limit counts bytes, not characters. The malformed keys cover the ways UTF-8 can break: a
  // byte that never occurs, forms longer than needed, a surrogate, a value past the last code
  // point, and missing or stray continuation bytes. Two literals need care: "\x80" "b" is split
  // because the escape would otherwise take in the b as a hex digit, and the key with a NUL passes
  // its length of 3 because a plain C string would end at the NUL.
  const Case cases[] = {
      {"750 bytes", std::string(750, 'k'), 200},
      {"751 bytes", std::string(751, 'k'), 400},
      {"empty", "", 400},
      {"not UTF-8", "bad\xff", 400},
      {"overlong slash", "a\xc0\xaf", 400},
      {"overlong three bytes", "a\xe0\x80\xaf", 400},
      {"surrogate", "a\xed\xa0\x80", 400},
      {"past U+10FFFF", "a\xf4\x90\x80\x80", 400},
      {"cut short", "a\xe6\x8a", 400},
      {"lone continuation byte", "a\x80" "b", 400},
      {"NUL inside", std::string("a\0b", 3), 400},
      {"blanks, CJK, slash and quotes", "my report 报告/2026 \"final\".txt", 200},
      {"four-byte forms up to U+10FFFF", "\xf0\x9f\x93\x81 four bytes \xf4\x8f\xbf\xbf", 200},
  };
  Settings s = sandbox.settings();
  TempDir files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form;
    form.addField("token", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)));
    // Added even when empty, unlike in uploadAs(), which would leave the field out and so get a
    // key chosen for it.
    form.addField("key", c.key);
    form.addFile("file", files.write("f.bin", c.name));
    EXPECT_EQ(postForm(sandbox, form).status, c.status);
  }
  Listing listing = listingOf(sandbox);
  // Three cases expect 200. Their keys start with the bytes 0x6b, 0x6d and 0xf0, so the expected
  // order is byte order as well as the order of upload.
  ASSERT_THAT(listing.rows, SizeIs(3));
  EXPECT_EQ(listing.rows[0].key, std::string(750, 'k'));
  EXPECT_EQ(listing.rows[1].key, "my report 报告/2026 \"final\".txt");
  EXPECT_EQ(listing.rows[2].key, "\xf0\x9f\x93\x81 four bytes \xf4\x8f\xbf\xbf");
}

// The token comes first, so that no byte of a file is stored without a verified token.
TEST(Upload, FileBeforeItsTokenIsRefused) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  TempDir files;
  const std::string file = files.write("first.txt", "file part first");
  struct Case {
    const char* name;
    std::string token;
  };
  // Both get 401: even a valid token comes too late once the file part has arrived ahead of it.
  const Case cases[] = {
      {"wrong secret", uploadToken(s.accessKey, "wrong", policyFor(s.bucket))},
      {"valid token", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form;
    // The file is added before the token on purpose; swapping these two lines would make the valid
    // case succeed.
    form.addFile("file", file);
    form.addField("token", c.token);
    EXPECT_EQ(postForm(sandbox, form).status, 401);
    expectNothingStored(sandbox);
  }
}

TEST(Upload, ReturnBodyRendersEveryVariable) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  TempDir files;
  nlohmann::json policy = policyFor(s.bucket + ":report.csv");
  // A "BUCKET:KEY" token without a key field stores under KEY.
  policy["returnBody"] = R"j({"k":$(key),"n":$(fsize),"h":$(hash),"b":$(bucket),"m":$(mimeType),"x":"$(other)"})j";
  MultipartForm form;
  form.addField("token", uploadToken(s.accessKey, s.secretKey, policy));
  form.addFile("file", files.write("report.csv", "a,b\n"));
  Answer answer = postForm(sandbox, form);
  ASSERT_EQ(answer.status, 200);
  // The template has no quotes around the variables, so the sandbox supplies them for strings and
  // leaves the size a bare number, 4 for "a,b\n". The unknown $(other) comes back untouched. The
  // raw strings need the delimiter j because the text itself contains a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(answer.body, R"j({"k":"report.csv","n":4,"h":")j" + contentHashOf("a,b\n") + R"j(","b":")j" + s.bucket +
                             R"j(","m":")j" + mediaTypeFor("report.csv") + R"j(","x":"$(other)"})j");
}

TEST(Upload, AboveTheSizeLimitIsRefused) {
  SandboxProcess sandbox("demo", {"--max-size", "1000"});
  struct Case {
    const char* name;
    std::size_t size;
    int status;
  };
  // The limit is inclusive and applies to the file's bytes, not to the request: with the token and
  // the part headers, the accepted form is well over 1000 bytes long.
  const Case cases[] = {{"above the limit", 1001, 413}, {"at the limit", 1000, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uploadAs(sandbox, c.name, std::string(c.size, 'x')).status, c.status);
  }
  Listing listing = listingOf(sandbox);
  ASSERT_THAT(listing.rows, SizeIs(1));
  EXPECT_EQ(listing.rows[0].key, "at the limit");
}

// Error bodies as any HTTP client sees them: JSON naming the cause.
TEST(Upload, ErrorsAreJsonThatNamesTheCause) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  nlohmann::json emptyScope = policyFor("");
  httplib::Client http("http://" + sandbox.address());
  httplib::MultipartFormDataItems emptyScopeForm = {
      {"token", uploadToken(s.accessKey, s.secretKey, emptyScope), "", ""},
      {"file", "bytes", "a.txt", "text/plain"}};
  httplib::MultipartFormDataItems expiredForm = {
      {"token", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket, -5)), "", ""},
      {"file", "bytes", "a.txt", "text/plain"}};
  struct Case {
    const char* name;
    // The requests are sent while the table below is being built; the loop only examines their
    // results.
    httplib::Result result;
    int status;
    const char* cause;
  };
  Case cases[] = {
      {"empty scope", http.Post("/", emptyScopeForm), 400, "the upload token names no bucket"},
      {"expired token", http.Post("/", expiredForm), 401, "expired"},
      {"not a form", http.Post("/", "token=x", "application/x-www-form-urlencoded"), 400, "multipart/form-data"},
      {"GET /list", http.Get("/list?bucket=demo"), 405, "POST /list"},
      {"other path", http.Post("/objects", "", "text/plain"), 405, "POST /list"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // False when no HTTP answer came at all, in which case there is nothing to look into.
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.result->status, c.status);
    EXPECT_EQ(c.result->get_header_value("Content-Type"), "application/json");
    // With exceptions turned off, a body that is not JSON gives a discarded value, so the next
    // check fails and prints the body instead of the parser throwing.
    nlohmann::json body = nlohmann::json::parse(c.result->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.result->body;
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.cause));
  }
}

// A body without Content-Length, in chunks of odd sizes, is taken as well.
TEST(Upload, ChunkedBodyIsTaken) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::string file(300000, 'c');
  const std::string body = uploadForm("ch", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)), file);
  std::string chunked;
  // Chunk sizes run 1, 4, 13, 40, 121 and so on, so the early cuts fall inside the boundary line
  // and the part headers, and later chunks carry ever larger pieces of the file.
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 3 + 1) {
    std::string piece = body.substr(at, size);
    char length[20];
    // The length is in hexadecimal and taken from the piece, since substr() cuts the last one
    // short.
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    chunked += length + piece + "\r\n";
  }
  // A chunk of length zero marks the end of the body.
  chunked += "0\r\n\r\n";
  RawConnection connection(sandbox.address());
  connection.send("POST / HTTP/1.1\r\nHost: " + sandbox.address() +
                  "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=ch\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" + chunked);
  // The request asks for the connection to be closed, so receive() can return as soon as the
  // answer is complete instead of using up its ten seconds.
  EXPECT_THAT(connection.receive(10), ::testing::StartsWith("HTTP/1.1 200"));
  Listing listing = listingOf(sandbox);
  ASSERT_THAT(listing.rows, SizeIs(1));
  EXPECT_EQ(listing.rows[0].key, contentHashOf(file));
  EXPECT_EQ(listing.rows[0].fsize, "300000");
}

// A body in another transfer coding cannot be read as sent: 501 before any of it, and
// nothing is stored.
TEST(Upload, OtherTransferCodingsAreRefused) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::string body = uploadForm("te", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)), "coded");
  // "gzip, chunked" has chunked as its last coding and is still refused, because the chunks would
  // hold compressed data. "identity" is refused like the others.
  const char* codings[] = {"gzip", "gzip, chunked", "chunked, gzip", "identity"};
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    // Framed as chunks when the coding ends in chunked, by its length otherwise.
    char length[20];
    // The body is never really compressed, so a refusal can only come from the header.
    std::snprintf(length, sizeof length, "%zx\r\n", body.size());
    const bool chunks = std::string_view(coding).ends_with("chunked");
    RawConnection connection(sandbox.address());
    connection.send("POST / HTTP/1.1\r\nHost: " + sandbox.address() +
                    "\r\nContent-Type: multipart/form-data; boundary=te\r\nTransfer-Encoding: " + coding +
                    (chunks ? "\r\n\r\n" + std::string(length) + body + "\r\n0\r\n\r\n"
                            : "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // No "Connection: close" was sent, so this returns when the sandbox closes the connection, or
    // after five seconds with whatever has arrived.
    std::string answer = connection.receive(5);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 501"));
    EXPECT_THAT(answer, HasSubstr("no transfer coding but chunked"));
  }
  EXPECT_THAT(listingOf(sandbox).rows, SizeIs(0));
}

// The window shows a modal box between the request's headers and its body.
TEST(Upload, PauseBeforeTheBodyIsWaitedFor) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::string body = uploadForm("pause", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)), "later");
  RawConnection connection(sandbox.address());
  // Announces the full length but sends only the head, so the sandbox has to wait for the body.
  connection.send(uploadHead(sandbox, "multipart/form-data; boundary=pause", body.size()));
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past cpp-httplib's default of 5 s
  connection.send(body);
  EXPECT_THAT(connection.receive(10), ::testing::StartsWith("HTTP/1.1 200"));
  // The answer alone could hide a lost body; the listing confirms that the late upload was stored.
  EXPECT_THAT(listingOf(sandbox).rows, SizeIs(1));
}

}  // namespace
}  // namespace bucketdesk::testing
