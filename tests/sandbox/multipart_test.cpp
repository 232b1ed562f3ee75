/*
 * Checks how multipart forms are taken apart, once through the running service and once on
 * MultipartReader alone. The first test sends hand-made forms over a raw connection, cutting one
 * of them in the middle of a delimiter, and looks at the answer, the listing and the staging
 * directory. The second feeds one form to a fresh reader for each way of cutting it and expects
 * the same names and contents. The files sent are full of text that nearly matches the boundary,
 * which is where a streaming parser has to hold bytes back and then release them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "multipart.h"
#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// Forms written by hand, sent over a raw connection; the file part's bytes must be stored
// exactly, or the form refused with 400 and nothing stored.
TEST(Multipart, FormsAreSplitAtTheirDelimitersOnly) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::string token = uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket));
  std::string bigFile;
  // At least 300 KiB, each line ending in pieces that begin like the delimiter of boundary b and
  // then differ.
  for (int i = 0; bigFile.size() < (300 << 10); ++i) bigFile += "line " + std::to_string(i) + "\r\n--a\r\n-b\r\n-";
  const std::string standard = uploadForm("b", token, bigFile);
  std::string unclosed = uploadForm("b", token, "never closed");
  // Takes off the last four bytes, so the body ends in the boundary without the two dashes that
  // would close the form.
  unclosed.resize(unclosed.size() - std::string("--\r\n").size());

  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::size_t splitAt;      // the body goes out in two writes, 50 ms apart
    std::string storedBytes;  // empty with status 400
  };
  // The split case cuts three bytes into the closing delimiter: the first write ends in CR LF and
  // one dash, the second begins with the other dash. The reader cannot tell from the first write
  // whether those bytes belong to the file.
  const Case cases[] = {
      {"file holding a near-delimiter", "multipart/form-data; boundary=b0undary",
       uploadForm("b0undary", token, "x\r\n--b0undar\r\n-b0undary--"), 0, "x\r\n--b0undar\r\n-b0undary--"},
      {"quoted boundary", "multipart/form-data; boundary=\"with space:and=colon\"",
       uploadForm("with space:and=colon", token, "quoted"), 0, "quoted"},
      {"preamble, lower-case headers, unquoted name", "multipart/form-data; boundary=b",
       "preamble\r\n--b\r\ncontent-disposition: form-data; name=token\r\n\r\n" + token +
           "\r\n--b\r\ncontent-disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nlower\r\n--b--\r\n",
       0, "lower"},
      {"delimiter split between two reads", "multipart/form-data; boundary=b", standard,
       standard.rfind("\r\n--b--") + 3, bigFile},
      {"no closing delimiter", "multipart/form-data; boundary=b", unclosed, 0, ""},
      {"part without Content-Disposition", "multipart/form-data; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nanonymous\r\n--b--\r\n", 0, ""},
      {"no boundary", "multipart/form-data", standard, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case, since accepted forms add objects to the same sandbox.
    std::size_t stored = listingOf(sandbox).rows.size();
    RawConnection connection(sandbox.address());
    connection.send(uploadHead(sandbox, c.contentType, c.body.size()));
    // With splitAt 0 the whole body goes out in the first write and the second is empty.
    std::size_t split = c.splitAt ? c.splitAt : c.body.size();
    connection.send(c.body.substr(0, split));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.splitAt ? 50 : 0));
    connection.send(c.body.substr(split));
    std::string answer = connection.receive();
    if (c.storedBytes.empty()) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
      EXPECT_EQ(listingOf(sandbox).rows.size(), stored);
      // Polled because the staged file may go only after the answer has been sent.
      EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "tmp").empty(); }));
      continue;
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    // The object is named by the hash of its content, so finding exactly one under the expected
    // hash stands in for comparing the stored bytes.
    Answer listing = postListing(sandbox, "bucket=" + s.bucket + "&prefix=" + contentHashOf(c.storedBytes), s.accessKey,
                                 s.secretKey);
    nlohmann::json items = nlohmann::json::parse(listing.body)["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["fsize"], c.storedBytes.size());
  }
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
}

// The reader on its own: every way of cutting a form into two pieces gives the same parts.
TEST(MultipartReader, AnySplitGivesTheSameParts) {
  std::string file;
  // Near-delimiters only: the file never holds CRLF "--boundary" itself.
  for (int i = 0; file.size() < 5000; ++i) file += "row " + std::to_string(i) + "\r\n--boundar\r\n-boundary--\r";
  // The file ends in a CR, so CR CR LF stands before the closing delimiter. The first CR is file
  // data, and a reader that drops it or misses the delimiter after it fails.
  const std::string form = "--boundary\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nT\r\n--boundary\r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                           "Content-Type: text/plain\r\n\r\n" + file + "\r\n--boundary--\r\n";
  // The pieces: the form cut once at split, then into runs of piece bytes.
  auto check = [&](std::size_t split, std::size_t piece) {
    std::vector<std::string> names;
    std::vector<std::string> contents;
    // The header callback opens a new entry and the data callback appends to the last one, so a
    // part's header has to be reported before its bytes.
    sandbox::MultipartReader reader(
        "boundary",
        [&](const sandbox::PartHeader& part) {
          names.push_back(part.name);
          contents.emplace_back();
        },
        [&](std::string_view bytes) { contents.back().append(bytes); });
    std::string_view rest(form);
    ASSERT_TRUE(reader.feed(rest.substr(0, split)));
    // The step is clamped because remove_prefix beyond the end is undefined, whereas substr
    // shortens the last piece by itself. A failed ASSERT leaves only this lambda, and the loops
    // below go on with the next cut.
    for (rest.remove_prefix(split); !rest.empty(); rest.remove_prefix(std::min(piece, rest.size())))
      ASSERT_TRUE(reader.feed(rest.substr(0, piece)));
    ASSERT_TRUE(reader.complete());
    ASSERT_EQ(names, (std::vector<std::string>{"token", "file"}));
    EXPECT_EQ(contents[0], "T");
    EXPECT_EQ(contents[1], file);
  };
  // Moves by one byte within 200 bytes of either end, where the headers and delimiters are, and by
  // 97 through the file between them to keep the number of runs down.
  for (std::size_t split = 0; split <= form.size(); split += split < 200 || form.size() - split < 200 ? 1 : 97) {
    SCOPED_TRACE("split at " + std::to_string(split));
    check(split, form.size());
  }
  // One byte at a time cuts at every position. The closing delimiter with its leading CR LF is 14
  // bytes long, so 13 and 14 are pieces just short of it and of its exact length.
  for (std::size_t piece : {1, 5, 13, 14, 100, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    check(0, piece);
  }
}

}  // namespace
}  // namespace bucketdesk::testing
