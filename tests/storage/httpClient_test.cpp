/*
 * Checks an HTTP client against servers that run inside the test process: how it sends a multipart
 * form, reports progress, follows or refuses redirects, reads answers and fails. A typical test
 * registers routes on the fixture's httplib server, or scripts raw bytes with a RawServer, then
 * calls post or get and compares the returned text or exception, the recorded events and what the
 * server saw. Routes are registered before the server starts. Table-driven tests run their rows in
 * turn on one client, so they clear what they recorded, and pass the current row to the server's
 * handler through a pointer set before the request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "expectThrow.h"
#include "httpClient.h"
#include "sandboxProcess.h"
#include "testServer.h"
#include "trace.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using testing::AcceptedConnection;
using testing::FormPart;
using testing::headerLines;
using testing::RawServer;
using testing::TempDir;
using testing::TestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The step between two progress events of one direction. A body of 100000 bytes is therefore
// expected to report 32768, 65536, 98304 and finally 100000.
constexpr std::int64_t kBlock = 32768;

// Treats any mode other than Write as reading, and the returned text is part of the event strings
// that the tests compare literally.
const char* modeName(WorkMode mode) { return mode == WorkMode::Write ? "Write" : "Read"; }

// The events one direction reports for length bytes: progress after each full block
// and after the last byte.
std::vector<std::string> series(WorkMode mode, std::int64_t total, std::int64_t length) {
  // The total is what the begin event announces and may differ from the length: a chunked answer
  // of 50000 bytes announces 0 but still counts up to 50000.
  std::string name = modeName(mode);
  std::vector<std::string> events = {"begin " + name + " " + std::to_string(total)};
  // The comparison is strict so that a length on a block boundary is not reported twice: for 65536
  // the loop adds 32768 and stops, and the line after it adds 65536.
  for (std::int64_t count = kBlock; count < length; count += kBlock)
    events.push_back("work " + name + " " + std::to_string(count));
  events.push_back("work " + name + " " + std::to_string(length));
  events.push_back("end " + name);
  return events;
}

// Joins two event lists in order. The left list is taken by value, so the result grows in that
// copy and the caller's list stays as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes that exercise the form: every byte value, CR LF and a boundary-like run.
std::string binaryBytes(std::size_t length) {
  // The string is created at its full size first, so the loop can assign by index and the result
  // has exactly the requested length.
  std::string bytes(length, '\0');
  // Seven is odd, so i * 7 runs through all 256 values, and i / 251 shifts the pattern by one
  // every 251 bytes. Byte 251 is (1757 + 1) & 0xFF = 222 rather than 221. Because of the shift,
  // bytes 32768 apart differ, by 130 or 131 modulo 256, so a block sent twice or out of order
  // shows up in a comparison.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  // The inserted run is eight bytes long and replaces eight, which keeps the length unchanged. The
  // guard leaves short strings alone, where position 10 could lie past the end.
  if (length > 64) bytes.replace(10, 8, "\r\n--\r\n--");
  return bytes;
}

// Returns everything behind "boundary=", which is nine characters long, up to the end of the
// value. This relies on the boundary being the last parameter and written without quotes; without
// one the result is empty.
std::string boundaryOf(const std::string& contentType) {
  auto at = contentType.find("boundary=");
  return at == std::string::npos ? "" : contentType.substr(at + 9);
}

// The head and body of a raw request.
struct RawRequest {
  // The first line without its CRLF, for example "POST / HTTP/1.1".
  std::string requestLine;
  // Name and value pairs in the order received, with duplicates kept, so tests can check both
  // order and repetition.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Splits the bytes at the first blank line. When there is none, the whole input counts as head
  // and the body stays empty, so a truncated request can still be inspected.
  explicit RawRequest(const std::string& bytes) {
    auto headEnd = bytes.find("\r\n\r\n");
    // Adding 4 keeps the CRLF CRLF inside the head, so headerLines gets the header block together
    // with its end.
    std::string head = bytes.substr(0, headEnd == std::string::npos ? bytes.size() : headEnd + 4);
    requestLine = head.substr(0, head.find("\r\n"));
    headers = headerLines(head);
    if (headEnd != std::string::npos) body = bytes.substr(headEnd + 4);
  }
  // Collects the values of a header whatever the case of its name. Returning a list instead of the
  // first match lets a test prove that a header was sent exactly once, by comparing with a
  // one-element vector, or not at all, by checking that it is empty.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0) found.push_back(value);
    return found;
  }
  // Gives the names with the spelling and order in which they were sent, which values() hides by
  // ignoring case.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& header : headers) found.push_back(header.first);
    return found;
  }
};

// A script that reads one request and answers it with "200 OK" and a short body.
RawServer::Script answerOk() { return testing::replyWith(RawServer::answer("200 OK", "ok")); }

// GoogleTest builds a new fixture object for each test, so the server, the client and the recorded
// lists start fresh there. Within a table-driven test they carry over from row to row.
class HttpClientTest : public ::testing::Test {
 protected:
  // Gives the client short limits and handlers that turn its callbacks into strings such as "begin
  // Write 100". A test that assigns one of these handlers itself replaces the recording one, and
  // must record the event again if it wants to see it in the list.
  void SetUp() override {
    client.connectTimeout = 2s;
    client.stallTimeout = 2s;
    client.OnWorkBegin = [this](HttpClient* sender, WorkMode mode, std::int64_t total) {
      EXPECT_EQ(sender, &client);
      events.push_back(std::string("begin ") + modeName(mode) + " " + std::to_string(total));
    };
    client.OnWork = [this](HttpClient*, WorkMode mode, std::int64_t count) {
      events.push_back(std::string("work ") + modeName(mode) + " " + std::to_string(count));
    };
    client.OnWorkEnd = [this](HttpClient*, WorkMode mode) { events.push_back(std::string("end ") + modeName(mode)); };
  }

  // Records the method and path of every request the test server answers.
  void logRequests() {
    // The handler runs before routing, so a request is logged even when no route matches it.
    // Returning Unhandled lets httplib go on to the registered route; any answer given here would
    // take its place.
    server.http().set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      // The handler runs on a thread of the server while the test reads the list on its own, so
      // both sides take the lock.
      std::lock_guard<std::mutex> lock(seenLock);
      seen.push_back(request.method + " " + request.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  // Returns a copy made under the lock, so the caller can look at it while the server goes on
  // adding entries.
  std::vector<std::string> seenRequests() {
    std::lock_guard<std::mutex> lock(seenLock);
    return seen;
  }

  // Created with the fixture but not yet serving: a test adds its routes first and then calls
  // start().
  TestServer server;
  TempDir dir;
  HttpClient client;
  // What the client reported, in order. Since both directions share this list, comparing it also
  // checks that the upload's events end before the answer's begin.
  std::vector<std::string> events;
  // Guards seen, which the server's thread fills.
  std::mutex seenLock;
  std::vector<std::string> seen;
};

// ---------------------------------------------------------------------------------------
// Work events

TEST_F(HttpClientTest, ReportsEachDirectionInBlocksWithCountsAndTotals) {
  server.http().Post("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(70000, 'a'), "text/plain");
  });
  server.start();
  MultipartForm form;
  form.addField("token", "tok");
  form.addFile("file", dir.write("data.bin", std::string(100000, 'f')));
  // The size is taken before sending, because the begin event has to announce this same number.
  const std::int64_t total = form.size();
  // The field part, the file part's head, the file, and the closing delimiter.
  const std::string boundary = boundaryOf(form.contentType());
  // Counts the layout by hand: the token part, the head of the file part, 100000 bytes of file, 2
  // for the CRLF behind them and the closing delimiter. An error in size() is thus found here and
  // not only through the events that depend on it.
  ASSERT_EQ(total, static_cast<std::int64_t>(
                       ("--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok\r\n").size() +
                       ("--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n")
                           .size() +
                       100000 + 2 + ("--" + boundary + "--\r\n").size()));

  // The answer is longer than two blocks, 65536 of 70000 bytes, so the read direction has full
  // blocks and a remainder as well.
  EXPECT_EQ(client.post(server.url("/upload"), form), std::string(70000, 'a'));

  // Written out instead of built with series(), so that this test does not depend on the helper.
  // 98304 is three blocks, and the form's total, a little over 100000, ends before the fourth at
  // 131072.
  const std::vector<std::string> expected = {
      "begin Write " + std::to_string(total),
      "work Write 32768",
      "work Write 65536",
      "work Write 98304",
      "work Write " + std::to_string(total),
      "end Write",
      "begin Read 70000",
      "work Read 32768",
      "work Read 65536",
      "work Read 70000",
      "end Read",
  };
  EXPECT_EQ(events, expected);
}

// One row describes an answer by the events it must cause. The redirecting answers themselves have
// no body, so a followed redirect shows just the read series of its final answer.
struct SeriesCase {
  const char* name;
  const char* path;
  int writeSeries;           // how often the body is sent
  std::int64_t readTotal;    // the answer's announced length, 0 when unknown
  std::int64_t readLength;   // the answer's body length
  const char* error;         // the HttpError's message, or "" for success
  const char* finalRequest;  // what the server saw last
};

TEST_F(HttpClientTest, EventSeriesForEveryKindOfAnswer) {
  // The table separates the redirects that keep the method from those that change it: 307 and 308
  // expect two write series because the form goes out twice, 302 and 303 expect one because the
  // following GET has no body.
  const SeriesCase cases[] = {
      {"answer with a length", "/answer", 1, 70000, 70000, "", "POST /answer"},
      {"chunked answer without a length", "/chunked", 1, 0, 50000, "", "POST /chunked"},
      {"answer without a body", "/nobody", 1, 0, 0, "", "POST /nobody"},
      {"401 reads its body, then fails", "/denied", 1, 40000, 40000, "HTTP/1.1 401 Unauthorized", "POST /denied"},
      {"307 sends the body again", "/to-answer-307", 2, 70000, 70000, "", "POST /answer"},
      {"308 sends the body again", "/to-answer-308", 2, 70000, 70000, "", "POST /answer"},
      {"302 turns into a GET", "/to-get-302", 1, 70000, 70000, "", "GET /get"},
      {"303 turns into a GET", "/to-get-303", 1, 70000, 70000, "", "GET /get"},
  };
  auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(70000, 'a'), "text/plain");
  };
  server.http().Post("/answer", answer);
  server.http().Get("/get", answer);
  server.http().Post("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the number of bytes written so far. Offsets 0 to 40000
    // give five pieces of 10000 bytes, and the call at 40000 also finishes the answer, since 40000
    // + 10000 reaches 50000.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset < 50000) sink.write(std::string(10000, 'c').data(), 10000);
      if (offset + 10000 >= 50000) sink.done();
      return true;
    });
  });
  // A 204 answer has no body, so no read series may appear for it, not even an empty one.
  server.http().Post("/nobody", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.http().Post("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(std::string(40000, 'd'), "text/plain");
  });
  // Registers one source path per status, such as "/to-get-302" or "/to-answer-307". The target
  // routes differ in method: "/answer" takes POST and "/get" takes GET, so following a redirect
  // with the wrong method would miss the route.
  for (int status : {302, 303, 307, 308}) {
    std::string target = status >= 307 ? "/answer" : "/get";
    std::string from = (status >= 307 ? "/to-answer-" : "/to-get-") + std::to_string(status);
    server.http().Post(from, [target, status](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(target, status);
    });
  }
  logRequests();
  server.start();
  const std::string file = dir.write("data.bin", binaryBytes(100000));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's list would otherwise still hold the previous row's events.
    events.clear();
    client.handleRedirects = true;
    MultipartForm form;
    form.addField("token", "tok");
    form.addFile("file", file);

    std::string error;
    // When post throws, the expectation inside the try is never evaluated and the message is kept.
    // When it returns, error stays empty. The comparison after the block therefore catches both an
    // unexpected failure and a missing one.
    try {
      EXPECT_EQ(client.post(server.url(c.path), form).size(), static_cast<std::size_t>(c.readLength));
    } catch (const HttpError& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, c.error);

    std::vector<std::string> expected;
    // Adds one complete write series for each time the body is sent, so the second sending starts
    // its count at the beginning again.
    for (int i = 0; i < c.writeSeries; ++i) expected = expected + series(WorkMode::Write, form.size(), form.size());
    // An answer without a body reports nothing, so its row adds no read series. For the chunked
    // answer this gives "begin Read 0" followed by steps at 32768 and 50000.
    if (c.readLength > 0) expected = expected + series(WorkMode::Read, c.readTotal, c.readLength);
    EXPECT_EQ(events, expected);
    // Ends the test if nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(seenRequests().empty());
    EXPECT_EQ(seenRequests().back(), c.finalRequest);
  }
}

// ---------------------------------------------------------------------------------------
// Headers and the request as sent

TEST_F(HttpClientTest, SendsCustomHeadersInOrderWithOneHostAndOneContentType) {
  // A raw server is used here because it keeps the request's bytes, so order, spelling and
  // repetition of the headers can be checked as sent.
  RawServer raw(answerOk());
  client.addHeader("X-First", "1");
  client.addHeader("Host", "storage.test:8080");
  client.addHeader("X-Second", "2");
  client.addHeader("Content-Type", "application/x-www-form-urlencoded");
  client.addHeader("host", "storage.test:9090");  // replaces the earlier Host, in its place
  // The form stays empty, which makes the expected body empty and the expected Content-Length 0
  // for both requests.
  MultipartForm form;

  EXPECT_EQ(client.post(raw.url("/one"), form), "ok");
  // The second request must carry the same headers, which shows that they belong to the client and
  // are not used up by the first post.
  EXPECT_EQ(client.post(raw.url("/two"), form), "ok");

  auto requests = raw.received();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& bytes : requests) {
    RawRequest request(bytes);
    SCOPED_TRACE(request.requestLine);
    std::vector<std::string> custom;
    // Keeps the names the test set and drops those the client or libcurl adds, so the order can be
    // compared without knowing the rest.
    for (const auto& name : request.names())
      if (name.starts_with("X-") || strcasecmp(name.c_str(), "Host") == 0 ||
          strcasecmp(name.c_str(), "Content-Type") == 0)
        custom.push_back(name);
    // Names are compared with their case. "Host" stays in second place with its first spelling,
    // although the value that counts was added later as "host".
    EXPECT_EQ(custom, (std::vector<std::string>{"X-First", "Host", "X-Second", "Content-Type"}));
    EXPECT_EQ(request.values("Host"), std::vector<std::string>{"storage.test:9090"});
    // A single value means that the caller's Content-Type took the place of the form's own instead
    // of being sent next to it.
    EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(request.values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(HttpClientTest, DefaultHeadersCarryTheUrlsHostAndTheFormsLengthWithoutExpect) {
  RawServer raw(answerOk());
  MultipartForm form;
  form.addField("token", "tok");
  // libcurl by itself asks for "Expect: 100-continue" before large uploads. The 2 MiB file is
  // large enough for that, so the check for the missing header below has something to prove.
  form.addFile("file", dir.write("big.bin", binaryBytes(2 * 1024 * 1024)));

  EXPECT_EQ(client.post(raw.url("/"), form), "ok");

  ASSERT_EQ(raw.received().size(), 1u);
  RawRequest request(raw.received()[0]);
  EXPECT_EQ(request.requestLine, "POST / HTTP/1.1");
  EXPECT_EQ(request.values("Host"), std::vector<std::string>{raw.address()});
  EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{form.contentType()});
  // The length is announced in advance from the form's size, so the body needs no chunked
  // Transfer-Encoding.
  EXPECT_EQ(request.values("Content-Length"), std::vector<std::string>{std::to_string(form.size())});
  EXPECT_EQ(request.body.size(), static_cast<std::size_t>(form.size()));
  EXPECT_TRUE(request.values("Expect").empty());
  EXPECT_TRUE(request.values("Transfer-Encoding").empty());
}

TEST_F(HttpClientTest, EmptyFormSendsAnEmptyBodyAndReportsNoWrite) {
  RawServer raw(answerOk());
  MultipartForm form;
  // The field is added and then cleared to show that clear() brings the size back to 0, with no
  // closing delimiter left over.
  form.addField("dropped", "by clear");
  form.clear();
  ASSERT_EQ(form.size(), 0);

  EXPECT_EQ(client.post(raw.url("/"), form), "ok");

  ASSERT_EQ(raw.received().size(), 1u);
  RawRequest request(raw.received()[0]);
  EXPECT_EQ(request.values("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_EQ(request.body, "");
  // Two bytes of "ok" give "begin Read 2", "work Read 2" and "end Read". With an empty body the
  // write direction must not report even a begin.
  EXPECT_EQ(events, series(WorkMode::Read, 2, 2));
}

// The body as sent is the RFC 7578 layout of the parts, byte for byte, and httplib's
// own multipart parser reads back every part in order.
TEST_F(HttpClientTest, BodyIsTheMultipartLayoutOfThePartsInOrder) {
  // Filled by the handler while post is waiting for its answer, and read after post has returned.
  std::vector<FormPart> parsed;
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
    parsed = testing::readFormParts(read);
    res.set_content("parsed", "text/plain");
  });
  server.start();
  RawServer raw(answerOk());
  // Longer than two blocks and with CRLF and dashes near its start, so the content has to survive
  // both the block-wise sending and the parser's search for the boundary.
  const std::string fileBytes = binaryBytes(70000);
  MultipartForm form;
  form.addField("token", "key:sign=:policy");
  form.addFile("file", dir.write("folder/inner/photo.jpg", fileBytes));
  form.addField("note", "two\r\nlines");
  form.addFile("empty", dir.write("empty.txt", ""));

  // The same form goes out twice, first to the server that keeps raw bytes and then to the one
  // that parses, so a form must be readable more than once and must not change by being sent.
  EXPECT_EQ(client.post(raw.url("/"), form), "ok");
  EXPECT_EQ(client.post(server.url("/"), form), "parsed");

  const std::string b = boundaryOf(form.contentType());
  ASSERT_FALSE(b.empty());
  // Field parts have no Content-Type line. The empty file still has its head, the blank line and
  // the closing CRLF, which is why three CRLFs stand in a row there.
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nkey:sign=:policy\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\n" + fileBytes + "\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntwo\r\nlines\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"empty.txt\"\r\n" +
      "Content-Type: text/plain\r\n\r\n\r\n" + "--" + b + "--\r\n";
  ASSERT_EQ(raw.received().size(), 1u);
  const std::string sent = RawRequest(raw.received()[0]).body;
  EXPECT_EQ(sent.size(), expected.size());
  // Compares with EXPECT_TRUE so that a failure does not print 70000 binary bytes; the message
  // gives the offset of the first difference instead. The four-iterator form of mismatch stops at
  // the shorter string, so different lengths are allowed here.
  EXPECT_TRUE(sent == expected) << "the body differs from the RFC 7578 layout; first difference at byte "
                                << std::mismatch(sent.begin(), sent.end(), expected.begin(), expected.end()).first -
                                       sent.begin();
  EXPECT_EQ(static_cast<std::int64_t>(sent.size()), form.size());

  const std::vector<FormPart> parts = {
      {"token", "", "", "key:sign=:policy"},
      {"file", "photo.jpg", "image/jpeg", fileBytes},
      {"note", "", "", "two\r\nlines"},
      {"empty", "empty.txt", "text/plain", ""},
  };
  // The loop below indexes both lists with the same position, so their sizes must agree before it
  // runs.
  ASSERT_EQ(parsed.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i].name);
    EXPECT_EQ(parsed[i].name, parts[i].name);
    EXPECT_EQ(parsed[i].filename, parts[i].filename);
    EXPECT_EQ(parsed[i].contentType, parts[i].contentType);
    EXPECT_TRUE(parsed[i].content == parts[i].content) << "the content differs";
  }
}

// One file path with the name and media type its part must carry.
struct FileCase {
  const char* name;
  const char* path;  // below the temporary directory
  const char* fileName;
  const char* mediaType;
};

TEST_F(HttpClientTest, FilePartCarriesTheLastPathComponentAndTheExtensionsMediaType) {
  // Besides plain cases the rows fix the edges: the extension is compared without case, just the
  // last one counts in "backup.tar.gz", a dot in a folder name as in "dir.d/README" is no
  // extension, and neither is the leading dot of ".profile". Where no type is known, the expected
  // one is application/octet-stream.
  const FileCase cases[] = {
      {"text file", "notes.txt", "notes.txt", "text/plain"},
      {"inside folders", "a/b/c/report.txt", "report.txt", "text/plain"},
      {"upper-case extension", "photo.JPG", "photo.JPG", "image/jpeg"},
      {"last extension counts", "backup.tar.gz", "backup.tar.gz", "application/gzip"},
      {"PDF", "paper.pdf", "paper.pdf", "application/pdf"},
      {"unknown extension", "data.qqq", "data.qqq", "application/octet-stream"},
      {"no extension", "dir.d/README", "README", "application/octet-stream"},
      {"dot file", ".profile", ".profile", "application/octet-stream"},
      {"UTF-8 name", "caf\xC3\xA9 menu.txt", "caf\xC3\xA9 menu.txt", "text/plain"},
  };
  httplib::MultipartFormData received;
  server.http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.get_file_value("file");
    res.set_content("ok", "text/plain");
  });
  server.start();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the lookup by itself first, so a wrong type can be told apart from a type that was
    // lost on the way.
    EXPECT_EQ(mediaTypeFor(c.path), c.mediaType);
    MultipartForm form;
    // The content names its own path, so what is left from an earlier row cannot pass for the
    // current one.
    form.addFile("file", dir.write(c.path, "bytes of " + std::string(c.path)));
    EXPECT_EQ(client.post(server.url("/"), form), "ok");
    EXPECT_EQ(received.filename, c.fileName);
    EXPECT_EQ(received.content_type, c.mediaType);
    EXPECT_EQ(received.content, "bytes of " + std::string(c.path));
  }
}

// The answer's bytes as the server sends them and the UTF-8 text that post must return.
struct CharsetCase {
  const char* name;
  const char* contentType;  // "" for none
  const char* bytes;
  const char* text;
};

TEST_F(HttpClientTest, DecodesTheBodyByTheDeclaredCharset) {
  // In ISO-8859-1 the byte E9 is a letter that UTF-8 writes as C3 A9, and A3 and BD become C2 A3
  // and C2 BD. The literal "\xA3" "5" is split because the compiler would otherwise read the 5 as
  // another digit of the hex escape.
  const CharsetCase cases[] = {
      {"utf-8", "text/plain; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"UTF-8 upper case", "application/json;charset=UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"iso-8859-1", "text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"ISO-8859-1 quoted", "text/html; charset=\"ISO-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
      {"latin1 alias", "text/plain; charset=latin1", "\xA3" "5 \xBD", "\xC2\xA3" "5 \xC2\xBD"},
      {"none declared means UTF-8", "text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"no Content-Type", "", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // Read on the server's thread.
  std::atomic<const CharsetCase*> current{nullptr};
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    // Assigned directly because set_content would also set a Content-Type, and the handler is to
    // add one just for the rows that name one.
    res.body = current.load()->bytes;
    if (*current.load()->contentType) res.set_header("Content-Type", current.load()->contentType);
  });
  server.start();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is published before the request starts, so the handler finds the right one when the
    // request arrives.
    current = &c;
    MultipartForm form;
    form.addField("token", "tok");
    EXPECT_EQ(client.post(server.url("/"), form), c.text);
  }
}

// ---------------------------------------------------------------------------------------
// Redirects

struct RedirectCase {
  const char* name;
  int status;
  bool follow;
  // Holds either outcome in one string, which lets the loop compare a returned body and a thrown
  // message in the same way.
  const char* result;        // the body, or the HttpError's message
  const char* lastRequest;   // what the server saw last
};

TEST_F(HttpClientTest, RedirectsFailWithTheirStatusLineUnlessFollowed) {
  // Not followed means the status line becomes the error and "/from" stays the last request.
  // Followed, 301 and 302 arrive as GET, while 307 and 308 repeat the POST with its body.
  const RedirectCase cases[] = {
      {"301 not followed", 301, false, "HTTP/1.1 301 Moved Permanently", "POST /from"},
      {"302 not followed", 302, false, "HTTP/1.1 302 Found", "POST /from"},
      {"307 not followed", 307, false, "HTTP/1.1 307 Temporary Redirect", "POST /from"},
      {"301 followed", 301, true, "arrived", "GET /to"},
      {"302 followed", 302, true, "arrived", "GET /to"},
      {"307 followed", 307, true, "arrived", "POST /to"},
      {"308 followed", 308, true, "arrived", "POST /to"},
  };
  std::atomic<int> status{0};  // read on the server's thread
  server.http().Post("/from", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", status); });
  auto arrive = [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); };
  server.http().Post("/to", arrive);
  server.http().Get("/to", arrive);
  logRequests();
  server.start();

  {
    SCOPED_TRACE("a client left as made");
    status = 302;
    MultipartForm form;
    form.addField("token", "tok");
    // Uses a client without any setting, unlike the fixture's, to show that redirects are not
    // followed by default.
    EXPECT_THROW_MESSAGE(HttpClient().post(server.url("/from"), form), HttpError, "HTTP/1.1 302 Found");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    client.handleRedirects = c.follow;
    MultipartForm form;
    form.addField("token", "tok");
    std::string result;
    try {
      result = client.post(server.url("/from"), form);
    } catch (const HttpError& failure) {
      result = failure.what();
      // Besides the message the exception has to carry the number, which callers can test without
      // parsing the status line.
      EXPECT_EQ(failure.status(), c.status);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(seenRequests().back(), c.lastRequest);
  }
}

// The number of redirects before the final answer and whether the client may still get there.
struct HopCase {
  const char* name;
  int hops;
  bool succeeds;
};

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  const HopCase cases[] = {
      {"ten redirects", 10, true},
      {"eleven redirects", 11, false},
  };
  // Each request redirects to the next lower number: "/hop/10" leads over 9, 8 and so on to
  // "/hop/0", which is ten redirects before the answer. Status 307 keeps the method, so the same
  // POST route serves the whole chain, and matches[1] is the captured number.
  server.http().Post(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) res.set_content("end of the chain", "text/plain");
    else res.set_redirect("/hop/" + std::to_string(left - 1), 307);
  });
  server.start();
  client.handleRedirects = true;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form;
    form.addField("token", "tok");
    if (c.succeeds) {
      EXPECT_EQ(client.post(server.url("/hop/" + std::to_string(c.hops)), form), "end of the chain");
    } else {
      // The message has to name the cause and the server. The rest of its wording is left open.
      EXPECT_THROW_MESSAGE(client.post(server.url("/hop/" + std::to_string(c.hops)), form), HttpError,
                           AllOf(HasSubstr("redirects"), HasSubstr(server.address())));
    }
  }
}

TEST_F(HttpClientTest, FollowsRedirectsOverHttpOnly) {
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    // A redirect to a local file must end in an error and not in reading that file, which libcurl
    // could do if the scheme were allowed.
    res.set_redirect("file:///etc/passwd", 307);
  });
  server.start();
  client.handleRedirects = true;
  MultipartForm form;
  form.addField("token", "tok");
  if (auto failure = testing::thrownBy<HttpError>([&] { client.post(server.url("/"), form); })) {
    EXPECT_STREQ(failure->what(),
                 "the service redirected the upload to file:///etc/passwd, which is not followed (another scheme)");
    // The status is that of the redirect itself, since no further answer was received.
    EXPECT_EQ(failure->status(), 307);
  }
}

// One redirect as a pair of request URL and Location value, with the full refusal message expected
// for it.
struct OriginCase {
  const char* name;
  const char* url;
  const char* location;
  const char* refusal;  // "" when the redirect may be followed
};

// Calls the decision function directly, without a server, so host names and https addresses can be
// used that no test server would answer to.
TEST(RedirectRefusal, OnlyTheSameSchemeHostAndPortMayBeFollowed) {
  // The Location is resolved against the request's URL before the comparison: "c?d=1" stays on the
  // host, and "//down.example/x" takes over https. An omitted port equals the scheme's default,
  // 443 here. Where scheme and port both differ, as from https to http on the default ports, the
  // scheme is the reason given. A user name in the URL does not count as a difference.
  const OriginCase cases[] = {
      {"a path on the same host", "http://up.example:9400", "/elsewhere", ""},
      {"a relative path", "http://up.example:9400/a/b", "c?d=1", ""},
      {"the same origin spelled out", "http://up.example:9400", "http://up.example:9400/x", ""},
      {"host names ignore case", "http://up.example:9400", "http://UP.Example:9400/x", ""},
      {"the default port written or not", "https://up.example", "https://up.example:443/x", ""},
      {"another port", "http://127.0.0.1:9400", "http://127.0.0.1:9401/elsewhere",
       "the service redirected the upload to http://127.0.0.1:9401/elsewhere, which is not followed (another host)"},
      {"another host", "http://127.0.0.1:9400", "http://localhost:9400/",
       "the service redirected the upload to http://localhost:9400/, which is not followed (another host)"},
      {"another host without a scheme", "https://up.example", "//down.example/x",
       "the service redirected the upload to https://down.example/x, which is not followed (another host)"},
      {"https to http", "https://up.example:8443", "http://up.example:8443/x",
       "the service redirected the upload to http://up.example:8443/x, which is not followed (another scheme)"},
      {"https to http on the default ports", "https://up.example", "http://up.example/x",
       "the service redirected the upload to http://up.example/x, which is not followed (another scheme)"},
      {"http to https", "http://up.example:9400", "https://up.example:9400/x",
       "the service redirected the upload to https://up.example:9400/x, which is not followed (another scheme)"},
      {"credentials for another user", "http://up.example:9400", "http://user@up.example:9400/x", ""},
      {"not a URL", "http://up.example:9400", "http://[::1",
       "the service redirected the upload to http://[::1, which is not followed (not a valid URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redirectRefusal(c.url, c.location), c.refusal);
  }
}

// A sequence of header lines and the state that must result from it. A contentLength of -1 means
// that no usable length was given, and complete means that the blank line of a final answer was
// seen.
struct HeadCase {
  const char* name;
  std::vector<std::string> lines;  // as libcurl hands them over
  int status;
  bool complete;
  std::int64_t contentLength;
  const char* location;
};

TEST(AnswerHead, ReadsTheLastFinalAnswersStatusAndHeaders) {
  // A new status line drops what came before it: after the 302 head, the 200 line resets location
  // and length and makes the head incomplete again. Headers of a 100 answer do not count at all.
  // The first of two Location lines wins, a line may end in LF alone, and an unreadable status
  // leaves 0 and an incomplete head even after the blank line.
  const HeadCase cases[] = {
      {"plain answer", {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"}, 200, true, 12, ""},
      {"interim answer skipped",
       {"HTTP/1.1 100 Continue\r\n", "Location: /no\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "\r\n"}, 201, true, -1,
       ""},
      {"the first Location, trimmed",
       {"HTTP/1.1 307 Temporary Redirect\r\n", "location: \t /a b \t\r\n", "Location: /second\r\n", "\r\n"}, 307, true,
       -1, "/a b"},
      {"a later answer starts afresh",
       {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "Content-Length: 5\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, 200,
       false, -1, ""},
      {"unreadable length", {"HTTP/1.1 200 OK\n", "Content-Length: many\n", "\n"}, 200, true, -1, ""},
      {"no status code", {"HTTP/1.1 abc\r\n", "\r\n"}, 0, false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerHead head;
    // One object takes the lines of a row in order, because the result depends on what earlier
    // lines left in it.
    for (const auto& line : c.lines) head.readHeaderLine(line);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headersComplete, c.complete);
    EXPECT_EQ(head.contentLength, c.contentLength);
    EXPECT_EQ(head.location, c.location);
  }
}

// A redirect target built from its parts. With otherPort the port is that of the second server,
// otherwise that of the redirecting server itself.
struct ElsewhereCase {
  const char* name;
  const char* scheme;
  const char* host;
  bool otherPort;
  const char* why;
};

// The first server redirects the upload; nothing may reach the target, neither on the
// other port nor through the other name of the same server.
TEST_F(HttpClientTest, RedirectsToAnotherOriginAreRefusedAndNothingIsSentThere) {
  const ElsewhereCase cases[] = {
      {"another port", "http", "127.0.0.1", true, "another host"},
      {"another host name", "http", "localhost", false, "another host"},
      {"another scheme on the same host and port", "https", "127.0.0.1", false, "another scheme"},
  };
  // Answers with success on purpose: if the client followed the redirect, post would return
  // normally and the missing exception would fail the test.
  RawServer elsewhere(testing::replyWith(RawServer::answer("200 OK", "{\"name\":\"stolen\"}")));
  std::atomic<const ElsewhereCase*> current{nullptr};
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    const ElsewhereCase& c = *current.load();
    const int port = c.otherPort ? elsewhere.port() : server.port();
    res.set_redirect(std::string(c.scheme) + "://" + c.host + ":" + std::to_string(port) + "/elsewhere", 307);
  });
  logRequests();
  server.start();
  client.handleRedirects = true;
  const std::string file = dir.write("secret.txt", "the file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // Taken before the request, so the check after it counts the requests of this row alone.
    const std::size_t before = seenRequests().size();
    const std::string target = std::string(c.scheme) + "://" + c.host + ":" +
                               std::to_string(c.otherPort ? elsewhere.port() : server.port()) + "/elsewhere";
    MultipartForm form;
    form.addField("token", "AK:SIGN:POLICY");
    form.addFile("file", file);
    if (auto failure = testing::thrownBy<HttpError>([&] { client.post(server.url("/"), form); })) {
      EXPECT_EQ(std::string(failure->what()),
                "the service redirected the upload to " + target + ", which is not followed (" + c.why + ")");
      EXPECT_EQ(failure->status(), 307);
    }
    // Needed for the row that points back to the same server under another name: a followed
    // redirect would arrive here as a second logged request.
    EXPECT_EQ(seenRequests().size(), before + 1) << "only the redirected request reached the upload host";
  }
  // The second server works on its own thread, so a connection made just before post failed could
  // still be on its way. The pause gives it time to appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(elsewhere.received().empty()) << "a connection reached the other port";
}

// A refused redirect names the place it pointed to, even where nothing listens.
TEST_F(HttpClientTest, RedirectToAHostWithoutServiceNamesThatHost) {
  // Nothing listens on this port. If the client tried to connect before checking the target, the
  // error would speak of a refused connection and not of the redirect.
  const std::string deadHost = "127.0.0.1:" + std::to_string(testing::unusedPort());
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://" + deadHost + "/", 307);
  });
  server.start();
  client.handleRedirects = true;
  MultipartForm form;
  form.addField("token", "tok");
  EXPECT_THROW_MESSAGE(client.post(server.url("/"), form), HttpError,
                       HasSubstr("redirected the upload to http://" + deadHost + "/"));
}

// The answer is given byte for byte, so rows can include interim answers and reason phrases that a
// regular server would not produce.
struct StatusLineCase {
  const char* name;
  const char* answer;  // the whole answer the server writes
  const char* result;  // the body, or the HttpError's message
};

// The reason phrase is expected exactly as the server wrote it, as in "401 Token Expired", and an
// interim 100 answer must not become the reported status. The HTTP/1.0 row needs no "Connection:
// close", since that version closes by default.
TEST_F(HttpClientTest, StatusLineIsTheLastFinalOneAsReceived) {
  // The server closes after each answer, and says so: a kept-alive connection that it
  // closed would fail the next row's request at random.
  const StatusLineCase cases[] = {
      {"interim answer before an error", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"interim answer before success", "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody",
       "body"},
      {"the service's own reason phrase", "HTTP/1.1 401 Token Expired\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 401 Token Expired"},
      {"HTTP/1.0", "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 5\r\n\r\noops!",
       "HTTP/1.1 500 Internal Server Error"},
  };
  // Read on the server's thread.
  std::atomic<const StatusLineCase*> current{nullptr};
  // The text is looked up when an answer is due, so one server can serve all rows through the
  // current pointer.
  RawServer raw(testing::replyFrom([&] { return std::string(current.load()->answer); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    MultipartForm form;
    form.addField("token", "tok");
    std::string result;
    try {
      result = client.post(raw.url("/"), form);
    } catch (const HttpError& failure) {
      result = failure.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

// A handler's exception ends the post, reaches the caller, and its direction still ends.
TEST_F(HttpClientTest, HandlerExceptionReachesTheCallerAndEndsTheDirection) {
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  bool thrown = false;
  // Replaces the fixture's handler and so has to record the event itself before it throws. The
  // flag limits the throw to the first call; if the client went on reporting, those events would
  // be recorded and could be noticed.
  client.OnWork = [&](HttpClient*, WorkMode mode, std::int64_t count) {
    events.push_back(std::string("work ") + modeName(mode) + " " + std::to_string(count));
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("cancelled by the user");
    }
  };
  MultipartForm form;
  form.addFile("file", dir.write("data.bin", binaryBytes(100000)));
  EXPECT_THROW_MESSAGE(client.post(server.url("/"), form), std::runtime_error, "cancelled by the user");
  // At least the begin, the step that threw and the end must be there before front() and back()
  // are read.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "begin Write " + std::to_string(form.size()));
  EXPECT_EQ(events.back(), "end Write");
  // Ending a direction while an exception is passed on must not end it a second time.
  EXPECT_EQ(std::count(events.begin(), events.end(), "end Write"), 1);
}

// ---------------------------------------------------------------------------------------
// The service's reason

struct ReasonCase {
  // The first field of a row. The others describe an error answer, and an empty reason stands for
  // an answer from which no reason can be taken.
  const char* name;
  const char* statusAndReason;
  const char* headers;  // extra header lines, each ending in CRLF
  const char* body;
  const char* reason;   // HttpError::reason()
};

TEST_F(HttpClientTest, ErrorAnswersKeepTheServicesReasonAndTraceIt) {
  // The raw literal hands the JSON escapes to the client, which decodes them and must then show
  // control characters as text: the newline becomes \x0A, the escape character \x1B and the delete
  // character \x7F, while "[1m" stays as it is. An error that is an object, a missing one and a
  // body that is not JSON all give an empty reason without a failure of their own.
  const ReasonCase cases[] = {
      {"JSON with an error text", "401 Unauthorized", "Content-Type: application/json\r\n",
       R"({"error":"the Authorization header names an unknown access key"})",
       "the Authorization header names an unknown access key"},
      {"control characters are shown", "400 Bad Request", "", R"({"error":"one\ntwo\u001b[1m\u007f"})",
       "one\\x0Atwo\\x1B[1m\\x7F"},
      {"decoded by the declared charset", "403 Forbidden", "Content-Type: application/json; charset=iso-8859-1\r\n",
       "{\"error\":\"caf\xE9\"}", "caf\xC3\xA9"},
      {"error that is not text", "401 Unauthorized", "", R"({"error":{"code":1}})", ""},
      {"JSON without an error", "500 Internal Server Error", "", "{}", ""},
      {"not JSON", "502 Bad Gateway", "", "<html></html>", ""},
      {"no body", "503 Service Unavailable", "", "", ""},
  };
  std::atomic<const ReasonCase*> current{nullptr};  // read on the server's thread
  RawServer raw(testing::replyFrom([&] {
    const ReasonCase& c = *current.load();
    return RawServer::answer(c.statusAndReason, c.body, c.headers);
  }));
  std::vector<std::string> traced;
  // The sink is global and refers to a local vector, so it has to be removed before this test
  // returns; the last line of the test does that.
  trace::setSink([&](const std::string& line) { traced.push_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    traced.clear();
    MultipartForm form;
    form.addField("token", "tok");
    const std::string statusLine = std::string("HTTP/1.1 ") + c.statusAndReason;
    if (auto failure = testing::thrownBy<HttpError>([&] { client.post(raw.url("/"), form); })) {
      EXPECT_EQ(failure->what(), statusLine);
      EXPECT_EQ(failure->reason(), c.reason);
      // The status line alone stays in what(), and messageWithReason appends the reason in
      // parentheses, as in "HTTP/1.1 401 Unauthorized (...)". Without a reason the two texts are
      // equal.
      EXPECT_EQ(messageWithReason(*failure), *c.reason ? statusLine + " (" + c.reason + ")" : statusLine);
    }
    // The trace uses a colon instead of parentheses and appears just when there is a reason to
    // report.
    if (*c.reason) EXPECT_EQ(traced, std::vector<std::string>{statusLine + ": " + c.reason});
    else EXPECT_TRUE(traced.empty());
  }
  trace::setSink({});
}

// ---------------------------------------------------------------------------------------
// Answer limits

struct AnswerSizeCase {
  // The first field of a row. Whether the body is chunked matters because a chunked one announces
  // no length, so its size shows only as it arrives.
  const char* name;
  std::size_t length;  // of the body sent
  bool chunked;        // sent in chunks, without a length
  bool fits;
};

TEST_F(HttpClientTest, AnswersLongerThanTheLimitFail) {
  // The same number is written out in the message expected below, so the two have to be changed
  // together.
  constexpr std::int64_t kLimit = 100000;
  const AnswerSizeCase cases[] = {
      {"exactly the limit", kLimit, false, true},
      {"exactly the limit in chunks", kLimit, true, true},
      {"one byte more", kLimit + 1, false, false},
      {"one byte more in chunks", kLimit + 1, true, false},
      {"far more", 10 * kLimit, false, false},
  };
  std::atomic<const AnswerSizeCase*> current{nullptr};  // read on the server's thread
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    const AnswerSizeCase& c = *current.load();
    if (!c.chunked) {
      res.set_content(std::string(c.length, 'a'), "text/plain");
      return;
    }
    // The length is captured by value because httplib calls the provider after the route handler
    // has returned, when the handler's locals are gone.
    res.set_chunked_content_provider("text/plain", [length = c.length](std::size_t offset, httplib::DataSink& sink) {
      // The last piece is cut to what remains: 100000 bytes go out as three pieces of 30000 and
      // one of 10000, and one byte more makes the last piece 10001.
      std::size_t n = std::min<std::size_t>(30000, length - offset);
      sink.write(std::string(n, 'c').data(), n);
      if (offset + n == length) sink.done();
      return true;
    });
  });
  server.start();
  client.maxAnswerSize = kLimit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    MultipartForm form;
    form.addField("token", "tok");
    try {
      EXPECT_EQ(client.post(server.url("/"), form).size(), c.length);
      // Reached when post returned, so it fails for a row that should have been refused. The catch
      // block makes the opposite check.
      EXPECT_TRUE(c.fits);
    } catch (const HttpError& failure) {
      EXPECT_FALSE(c.fits);
      EXPECT_STREQ(failure.what(), "the answer is larger than 100000 bytes");
    }
  }
}

// 64 << 20 is 67108864 bytes, read from a new client that no test has changed.
TEST_F(HttpClientTest, TheDefaultAnswerLimitIs64MiB) { EXPECT_EQ(HttpClient().maxAnswerSize, 64 << 20); }

TEST_F(HttpClientTest, AnEndlessHeaderLineSaysSo) {
  RawServer raw([](AcceptedConnection& connection) {
    connection.readRequest();
    connection.write("HTTP/1.1 200 OK\r\nX-Endless: ");
    const std::string piece(64 * 1024, 'h');
    // The header line would grow to 64 pieces of 64 KiB, 4 MiB in all, without ever ending. The
    // loop stops early once a write fails, which happens when the client gives up and closes the
    // connection.
    for (int i = 0; i < 64 && connection.write(piece); ++i) {
    }
  });
  MultipartForm form;
  EXPECT_THROW_MESSAGE(client.post(raw.url("/"), form), HttpError, "the answer's header is longer than libcurl accepts");
}

// ---------------------------------------------------------------------------------------
// Connection failures

TEST_F(HttpClientTest, RefusedConnectionNamesTheHost) {
  const std::string host = "127.0.0.1:" + std::to_string(testing::unusedPort());
  MultipartForm form;
  form.addField("token", "tok");
  if (auto failure = testing::thrownBy<HttpError>([&] { client.post("http://" + host + "/", form); })) {
    EXPECT_THAT(failure->what(), StrEq("cannot connect to " + host + ": connection refused"));
    // Zero stands for no answer at all, which separates a connection failure from an error status
    // sent by a server.
    EXPECT_EQ(failure->status(), 0);
  }
  // Without a connection the upload never started, so not even its begin event may appear.
  EXPECT_TRUE(events.empty());
}

// A listening socket whose accept queue is full, so that a new connection never
// completes: the kernel drops its handshake.
class FullListener {
 public:
  // Binds to port 0 on the loopback address, lets the kernel choose a port and reads it back with
  // getsockname. The listener never accepts, so connections that complete their handshake stay in
  // its queue.
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(fd, 0);
    // The port arrives in network byte order and is valid only after getsockname has filled in the
    // address.
    port = ntohs(address.sin_port);
    // Linux still queues a connection with a backlog of 0, so several sockets connect to use up
    // that room. They are non-blocking because a connect that finds the queue full would otherwise
    // hang here.
    for (int& filler : fillers) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The handshakes run in the background. Without the pause a test could connect first and get
    // the place a filler was meant to take.
    std::this_thread::sleep_for(100ms);
  }
  // The fillers have to stay open until here, since they are what keeps the queue full.
  ~FullListener() {
    for (int filler : fillers) ::close(filler);
    ::close(fd);
  }
  // In host byte order, ready to be put into a URL.
  int port = 0;

 private:
  int fd = -1;
  int fillers[3] = {-1, -1, -1};
};

TEST_F(HttpClientTest, ConnectTimeoutNamesTheLimitAndTheHost) {
  FullListener listener;
  const std::string host = "127.0.0.1:" + std::to_string(listener.port);
  client.connectTimeout = 1s;
  MultipartForm form;
  auto start = Clock::now();
  EXPECT_THROW_MESSAGE(client.post("http://" + host + "/", form), HttpError,
                       AllOf(HasSubstr("connect_timeout"), HasSubstr(host)));
  // The bound is loose to allow for a busy machine, yet far below the time the system itself would
  // go on trying to connect.
  EXPECT_LT(Clock::now() - start, 10s);
}

// The beginning of an answer that breaks off before a final head is complete.
struct ClosedCase {
  const char* name;
  const char* sent;  // what the server writes before it closes
};

TEST_F(HttpClientTest, ConnectionClosedBeforeTheHeadersAreCompleteFails) {
  // The 401 row shows that a status line alone is not an answer: without the blank line the
  // failure is about the connection and its status stays 0. A complete 100 answer does not count
  // either, because a final one must follow.
  const ClosedCase cases[] = {
      {"nothing", ""},
      {"half a status line", "HTTP/1.1 20"},
      {"status line only", "HTTP/1.1 200 OK\r\n"},
      {"headers without their end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
      {"error status without the end of its headers", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n"},
      {"an interim answer only", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  // Read on the server's thread.
  std::atomic<const ClosedCase*> current{nullptr};
  RawServer raw(testing::replyFrom([&] { return std::string(current.load()->sent); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    events.clear();
    MultipartForm form;
    form.addField("token", "tok");
    if (auto failure = testing::thrownBy<HttpError>([&] { client.post(raw.url("/"), form); })) {
      // With no usable status line to quote, the message names the server instead.
      EXPECT_THAT(failure->what(), HasSubstr(raw.address()));
      EXPECT_EQ(failure->status(), 0);
    }
    // The form was sent in full, so the write series is complete. No read event may follow, as
    // reading begins only after the head.
    EXPECT_EQ(events, series(WorkMode::Write, form.size(), form.size()));
  }
}

// The server announces 50000 bytes and sends 40000. The begin event shows the announced length,
// the last progress event shows what really arrived, and the end still comes although post fails.
// The form is empty, so there are no write events.
TEST_F(HttpClientTest, AnswerCutOffInItsBodyFailsAndEndsTheRead) {
  RawServer raw(testing::replyWith("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + std::string(40000, 'x')));
  MultipartForm form;
  EXPECT_THROW_MESSAGE(client.post(raw.url("/"), form), HttpError, HasSubstr(raw.address()));
  EXPECT_EQ(events, (std::vector<std::string>{"begin Read 50000", "work Read 32768", "work Read 40000", "end Read"}));
}

// ---------------------------------------------------------------------------------------
// The stall limit

struct StallCase {
  const char* name;
  const char* sent;  // what the server writes before it falls silent
  // The events expected after the complete write series; empty when the server falls silent before
  // its head is complete.
  std::vector<std::string> readEvents;
};

TEST_F(HttpClientTest, StallLimitEndsASilentConnectionAndNamesTheLimitAndTheHost) {
  const StallCase cases[] = {
      {"silent after the request", "", {}},
      {"silent inside the headers", "HTTP/1.1 200 OK\r\n", {}},
      {"silent inside the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
       {"begin Read 100", "work Read 3", "end Read"}},
  };
  // Read on the server's thread.
  std::atomic<const StallCase*> current{nullptr};
  RawServer raw([&](AcceptedConnection& connection) {
    connection.readRequest();
    connection.write(current.load()->sent);
    // Keeps the connection for longer than the 10 seconds allowed below, so the request has to be
    // ended by the client's limit and not by the server closing.
    connection.drain(20s);
  });
  client.stallTimeout = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    events.clear();
    MultipartForm form;
    form.addField("token", "tok");
    auto start = Clock::now();
    EXPECT_THROW_MESSAGE(client.post(raw.url("/"), form), HttpError,
                         AllOf(HasSubstr("stall_timeout"), HasSubstr(raw.address())));
    auto took = Clock::now() - start;
    // The lower bound shows that the client really waited for its limit of one second; 100 ms are
    // allowed for differences between clocks and timers.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    // In the last row the three body bytes are reported before the stall, and the read direction
    // is closed although the request fails.
    EXPECT_EQ(events, series(WorkMode::Write, form.size(), form.size()) + c.readEvents);
  }
}

// Names the event, without its number, whose handler holds up the request.
struct BlockingCase {
  const char* name;
  const char* event;  // the event whose handler blocks
};

TEST_F(HttpClientTest, TimeInsideEventHandlersDoesNotCountTowardTheLimits) {
  const BlockingCase cases[] = {
      {"begin of the upload blocks", "begin Write"},
      {"progress of the answer blocks", "work Read"},
  };
  server.http().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    // 40000 bytes are more than one block, so at least one "work Read" event occurs before the
    // end. The appended body size is not compared.
    res.set_content(std::string(40000, 'a') + std::to_string(req.body.size()), "text/plain");
  });
  server.start();
  client.stallTimeout = 1s;
  client.connectTimeout = 1s;
  const std::string file = dir.write("data.bin", binaryBytes(100000));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool blocked = false;
    // Sleeps at the first matching event, three times as long as either limit. If the client
    // counted time spent in handlers, the request would fail with a timeout.
    auto block = [&](const std::string& event) {
      if (!blocked && event == c.event) {
        blocked = true;
        std::this_thread::sleep_for(3s);
      }
    };
    // These handlers refer to locals of the current row, so they are set again in every row before
    // the request that uses them. The number is left out of the text so that it can match the
    // row's event.
    client.OnWorkBegin = [&](HttpClient*, WorkMode mode, std::int64_t) {
      block(std::string("begin ") + modeName(mode));
    };
    client.OnWork = [&](HttpClient*, WorkMode mode, std::int64_t) { block(std::string("work ") + modeName(mode)); };
    MultipartForm form;
    form.addFile("file", file);
    EXPECT_EQ(client.post(server.url("/"), form).substr(0, 40000), std::string(40000, 'a'));
    // Makes sure the handler did block; otherwise the row would pass without having tested
    // anything.
    EXPECT_TRUE(blocked);
  }
}

// ---------------------------------------------------------------------------------------
// Early answers

struct EarlyCase {
  // The first field of a row describing a server that answers after reading just part of the
  // upload.
  const char* name;
  const char* statusAndReason;
  bool drain;          // the server reads on after answering, or closes at once
  const char* error;   // the exact message, or "" for any failure naming the host
};

// An error status is reported as such even though the upload was cut short. A 200 is different:
// the server cannot have received the whole form, so it must count as a failure that names the
// host and not as success.
TEST_F(HttpClientTest, AnswerBeforeTheWholeBodyIsSentIsAFailure) {
  const EarlyCase cases[] = {
      {"400 after a partial read", "400 Bad Request", true, "HTTP/1.1 400 Bad Request"},
      {"413 after a partial read", "413 Payload Too Large", true, "HTTP/1.1 413 Payload Too Large"},
      {"200 after a partial read", "200 OK", true, ""},
      {"200 and an abrupt close", "200 OK", false, ""},
  };
  // Read on the server's thread.
  std::atomic<const EarlyCase*> current{nullptr};
  RawServer raw([&](AcceptedConnection& connection) {
    connection.readHead();
    connection.read(64 * 1024);
    connection.write(RawServer::answer(current.load()->statusAndReason, "stopped early"));
    // Closes the sending side alone, so the client sees the end of the answer while the server can
    // still read. Without the drain the script ends here and the connection closes with data
    // unread.
    connection.shutdownWrite();
    if (current.load()->drain) connection.drain(10s);
  });
  // 24 MiB is far more than the 64 KiB the server reads before answering, so the upload is still
  // under way when the answer arrives.
  const std::int64_t length = 24 * 1024 * 1024;
  const std::string file = dir.write("large.bin", std::string(static_cast<std::size_t>(length), 'L'));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    std::int64_t lastWrite = 0;
    client.OnWork = [&](HttpClient*, WorkMode mode, std::int64_t count) {
      if (mode == WorkMode::Write) lastWrite = count;
    };
    MultipartForm form;
    form.addField("token", "tok");
    form.addFile("file", file);
    // Converting the exact text to a Matcher gives both branches of the conditional a common type;
    // the other branch accepts any message that contains the server's address.
    EXPECT_THROW_MESSAGE(client.post(raw.url("/"), form), HttpError,
                         *c.error ? ::testing::Matcher<std::string>(c.error) : HasSubstr(raw.address()));
    // Progress must not claim that the whole form went out when the request ended early.
    EXPECT_LT(lastWrite, form.size());
  }
}

// ---------------------------------------------------------------------------------------
// Progress that follows the peer, and the poll handler

// The body's count follows what the server has read: with the server's receive buffer
// small, no event runs ahead of it by more than 1 MiB, and the body's end waits until
// the server has read on.
TEST_F(HttpClientTest, RequestBodyProgressFollowsWhatThePeerHasRead) {
  testing::PausingReader reader;
  RawServer raw(reader.script(RawServer::answer("200 OK", "done")), 64 * 1024);
  // The server counts every byte it received, head included, so the head's length is subtracted to
  // compare with the client's count of body bytes.
  auto serverBody = [&] {
    return static_cast<std::int64_t>(raw.receivedSize()) - reader.headLength;
  };
  // Long enough that the deliberate pause of the server does not run into the stall limit.
  client.stallTimeout = 20s;
  MultipartForm form;
  form.addFile("file", dir.write("large.bin", std::string(8 << 20, 'p')));
  std::int64_t lastWrite = 0;
  std::int64_t worstLead = 0;
  std::int64_t leadAtResume = -1;
  bool endedBeforeResume = false;
  int pollsWhilePaused = 0;
  client.OnWork = [&](HttpClient*, WorkMode mode, std::int64_t count) {
    if (mode != WorkMode::Write) return;
    lastWrite = count;
    // Takes the largest distance between what the client reported and what the server had read,
    // measured at each progress event.
    worstLead = std::max(worstLead, count - serverBody());
  };
  client.OnWorkEnd = [&](HttpClient*, WorkMode mode) {
    if (mode == WorkMode::Write && !reader.resume) endedBeforeResume = true;
  };
  // Half a second or more of polls with the server paused lets every buffer fill.
  client.OnPoll = [&] {
    // The counter rises only while the server is paused, because the conditions before it are
    // checked first. At the fortieth poll the lead is stored and the server released, after which
    // the counter stays at 40, the value checked below.
    if (reader.paused && !reader.resume && ++pollsWhilePaused == 40) {
      leadAtResume = lastWrite - serverBody();
      reader.resume = true;
    }
    return true;
  };
  EXPECT_EQ(client.post(raw.url("/"), form), "done");
  EXPECT_EQ(pollsWhilePaused, 40);
  EXPECT_FALSE(endedBeforeResume);
  // 1 MiB is a fraction of the 8 MiB file. A count that merely followed what was handed to the
  // socket layer without regard to the peer could run further ahead while the server pauses.
  EXPECT_LE(worstLead, 1 << 20);
  EXPECT_LE(leadAtResume, 1 << 20);
  EXPECT_GT(lastWrite, 0);
  EXPECT_EQ(lastWrite, form.size());
}

// One moment of a request at which the poll handler asks it to stop.
struct StopCase {
  const char* name;
  const char* phase;  // where the request is when the poll handler says stop
  bool sent;          // the whole body went out before
};

// OnPoll runs while connecting, sending and waiting for the answer; false ends the
// request at once with TransferCancelled, and every direction that began ends.
TEST_F(HttpClientTest, PollHandlerRunsInEveryPhaseAndStopsTheRequest) {
  const StopCase cases[] = {
      {"connecting", "connecting", false},
      {"sending", "sending", false},
      {"waiting for the answer", "waiting", true},
  };
  // One server per phase: this one never completes a connection, the next pauses while reading the
  // body, and the last reads everything but does not answer.
  FullListener listener;
  testing::PausingReader reader;
  RawServer pausing(reader.script(), 64 * 1024);
  std::atomic<bool> requestRead{false};
  RawServer silent([&](AcceptedConnection& connection) {
    connection.readRequest();
    requestRead = true;
    connection.drain(20s);
  });
  const std::string file = dir.write("large.bin", std::string(4 << 20, 's'));
  // Both limits exceed the 10 seconds allowed below, so a request that ends in time was ended by
  // the poll handler.
  client.connectTimeout = 20s;
  client.stallTimeout = 20s;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const std::string phase = c.phase;
    std::string url = phase == "connecting" ? "http://127.0.0.1:" + std::to_string(listener.port) + "/"
                      : phase == "sending"  ? pausing.url("/")
                                            : silent.url("/");
    // Tells whether the request is in the phase of this row. Connecting holds from the start; for
    // the others it loads the flag that the server's thread sets.
    auto reached = [&] { return phase == "connecting" || (phase == "sending" ? reader.paused : requestRead).load(); };
    int polls = 0, pollsAfter = 0;
    client.OnPoll = [&] {
      ++polls;
      // Polls are counted in pollsAfter once the phase is reached, and the fifth of those returns
      // false. While connecting that is simply the fifth poll; in the other phases earlier polls
      // let the request go on.
      return !(reached() && ++pollsAfter >= 5);
    };
    MultipartForm form;
    form.addFile("file", file);
    auto start = Clock::now();
    EXPECT_THROW_MESSAGE(client.post(url, form), TransferCancelled, "the transfer was stopped");
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_GE(polls, 5);
    if (phase == "connecting") {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events.front(), "begin Write " + std::to_string(form.size()));
      EXPECT_EQ(events.back(), "end Write");
      // A complete series for this form has 131 entries: the begin, 128 full blocks of the 4 MiB
      // file, the final count and the end. A request stopped while sending has fewer.
      EXPECT_EQ(events.size() == series(WorkMode::Write, form.size(), form.size()).size(), c.sent);
    }
  }
  // The pausing server saw the connection closed before the whole body.
  reader.resume = true;
  // The server notices the closed connection on its own thread, so the test waits for the flag,
  // for five seconds at most.
  for (auto until = Clock::now() + 5s; !reader.cutOff && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reader.cutOff);
}

// ---------------------------------------------------------------------------------------
// GET into a sink

// A 2xx body reaches the sink after its head and is reported as read; an error answer's
// body is reported but never reaches the sink; a failure in the sink ends the request.
TEST_F(HttpClientTest, GetHandsA2xxBodyToTheSinkOnly) {
  struct Case {
    const char* name;
    std::string answer;
    bool sinkFails;
    std::string got;     // what the sink saw: "head STATUS LENGTH RANGE" and the bytes
    std::string error;   // empty when get returns
    std::vector<std::string> events;
  };
  const std::string body(40000, 'g');
  // The row "sink fails" has a begin and an end but no progress, because the handler throws before
  // its first bytes are counted. The 404 is the reverse: its body is reported as read while the
  // sink sees neither head nor data. An empty 200 gives the sink its head without any read event.
  const Case cases[] = {
      {"200", RawServer::answer("200 OK", body), false, "head 200 40000 |" + body, "",
       {"begin Read 40000", "work Read 32768", "work Read 40000", "end Read"}},
      {"206", RawServer::answer("206 Partial Content", "abc", "Content-Range: bytes 7-9/10\r\n"), false,
       "head 206 3 bytes 7-9/10|abc", "", {"begin Read 3", "work Read 3", "end Read"}},
      {"empty 200", RawServer::answer("200 OK"), false, "head 200 0 |", "", {}},
      {"404", RawServer::answer("404 Not Found", "not here"), false, "", "HTTP/1.1 404 Not Found",
       {"begin Read 8", "work Read 8", "end Read"}},
      {"sink fails", RawServer::answer("200 OK", body), true, "head 200 40000 |", "disk full",
       {"begin Read 40000", "end Read"}},
  };
  const Case* current = nullptr;
  RawServer raw([&](AcceptedConnection& connection) {
    // A GET has no body, so reading the head is enough before answering.
    connection.readHead();
    connection.write(current->answer);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    events.clear();
    std::string got;
    BodySink sink;
    // Writes the head and a "|" in front of the data, so the one string also shows that the head
    // came first. Without a Content-Range the space before the "|" remains, as in "head 200 0 |".
    sink.head = [&](const AnswerHead& head) {
      got += "head " + std::to_string(head.status) + " " + std::to_string(head.contentLength) + " " +
             head.contentRange + "|";
    };
    sink.data = [&](const char* data, std::size_t length) {
      // Thrown before the append, so the expected text ends at the "|". The exception must reach
      // the caller with its own message and not as a connection error.
      if (c.sinkFails) throw FileError("disk full");
      got.append(data, length);
    };
    try {
      AnswerHead head = client.get(raw.url("/object"), sink);
      // Reached when get returned, so it fails for a row that expected an error.
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(got.starts_with("head " + std::to_string(head.status))) << head.statusLine;
    } catch (const StorageError& failure) {
      EXPECT_EQ(std::string(failure.what()), c.error);
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(events, c.events);
  }
  for (const std::string& request : raw.received()) EXPECT_TRUE(request.starts_with("GET /object HTTP/1.1\r\n"));
}

// A sink's handler ends the answer without a failure: the request returns with the reason
// in its head, no byte more reaches the sink, and the connection is closed when some of
// the body was left unread, kept for the next request when nothing was.
TEST_F(HttpClientTest, ASinkEndsTheAnswerWithAReasonAndTheConnectionGoesOrStays) {
  // 1 MiB arrives in more than one piece, so an answer ended at its first data leaves part of the
  // body unread.
  const std::string big(1 << 20, 'b');
  std::mutex portsLock;
  std::vector<int> ports;  // the client's port of each request, in order
  server.http().set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard<std::mutex> lock(portsLock);
    // A new connection normally comes from another local port, so equal ports of two requests show
    // that the connection was kept.
    ports.push_back(request.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(big, "application/octet-stream");
  });
  server.http().Get("/empty", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("", "application/octet-stream");
  });
  server.start();
  // Where the sink ends the answer: nowhere, before any body byte, or at the first piece of data.
  enum class EndAt { Never, Head, Data };
  struct Case {
    const char* name;
    const char* path;
    EndAt endAt;
    const char* ended;         // the head's reason
    bool dataSeen;             // some body reached the sink
    bool readBegun;            // the body's read events began
    bool sameConnection;       // the next request goes on the same connection
  };
  // Whether the connection survives depends on unread data: ending the empty answer at its head
  // leaves nothing behind and keeps it, ending the large one at its head or in its data does not.
  const Case cases[] = {
      {"read whole", "/big", EndAt::Never, "", true, true, true},
      {"a body ended at its head", "/big", EndAt::Head, "enough", false, false, false},
      {"a body ended in its data", "/big", EndAt::Data, "half", true, true, false},
      {"an empty answer ended at its head", "/empty", EndAt::Head, "nothing to read", false, false, true},
  };
  // Makes no request at all, so the check after the loop is not affected by answers handled
  // before.
  HttpClient fresh;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    {
      std::lock_guard<std::mutex> lock(portsLock);
      ports.clear();
    }
    std::size_t received = 0;
    BodySink sink;
    sink.head = [&](const AnswerHead&) {
      if (c.endAt == EndAt::Head) client.endAnswer(c.ended);
    };
    sink.data = [&](const char*, std::size_t length) {
      EXPECT_TRUE(c.dataSeen);
      received += length;
      // Would be called again for a further piece, but after the first call no more data may
      // arrive, which the comparison of received with the full size confirms.
      if (c.endAt == EndAt::Data) client.endAnswer(c.ended);
    };
    const AnswerHead head = client.get(server.url(c.path), sink);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.ended, c.ended);
    if (c.endAt == EndAt::Data) EXPECT_LT(received, big.size());
    if (c.endAt == EndAt::Never) EXPECT_EQ(received, big.size());
    // Checked before the second request, so the events belong to the first one alone.
    EXPECT_EQ(!events.empty() && events.front().starts_with("begin Read"), c.readBegun);
    // The next request, read whole.
    BodySink whole;
    // The sink has no handlers set, which get accepts. The empty reason shows that the one given
    // for the previous answer is not carried over.
    EXPECT_EQ(client.get(server.url("/empty"), whole).ended, "");
    std::lock_guard<std::mutex> lock(portsLock);
    // Both requests must be logged before their ports are compared; a retry or a missing request
    // would make the comparison meaningless.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0] == ports[1], c.sameConnection);
  }
  // Outside a sink's handler there is no answer to end.
  EXPECT_THROW(fresh.endAnswer("late"), std::logic_error);
}

}  // namespace
}  // namespace bucketdesk
