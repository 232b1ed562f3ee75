/*
 * Reads multipart bodies out of a form and compares them byte for byte with text put together by
 * hand. The expected text needs the form's own boundary, which is taken from its content type. The
 * other tests cover two edge cases: a form without parts has no body at all, and a file that
 * cannot be opened is refused when it is added, before any body is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "errors.h"
#include "expectThrow.h"
#include "multipartForm.h"
#include "sandboxProcess.h"

namespace bucketdesk {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::TempDir;

// The whole body, read in pieces of at most capacity bytes.
std::string readAll(MultipartForm& form, std::size_t capacity) {
  // The piece is reused, so only the n bytes of this read count; a short read leaves older bytes
  // behind them.
  std::string body, piece(capacity, '\0');
  while (std::size_t n = form.read(piece.data(), capacity)) body.append(piece, 0, n);
  return body;
}

std::string boundaryOf(const MultipartForm& form) {
  // Takes all that follows the 9 characters of "boundary=", so the boundary has to be unquoted and
  // the last parameter.
  const std::string type = form.contentType();
  return type.substr(type.find("boundary=") + 9);
}

// Every piece size gives the same body, whose last segment is the closing delimiter, and
// rewind() starts it again from its first byte.
TEST(MultipartForm, BodyReadsTheSameInPiecesOfAnySize) {
  TempDir dir;
  const std::string fileBytes(40000, 'f');
  MultipartForm form;
  form.addField("token", "tok");
  form.addFile("file", dir.write("a.bin", fileBytes));
  const std::string b = boundaryOf(form);
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\n" + fileBytes + "\r\n--" + b + "--\r\n";
  ASSERT_EQ(form.size(), static_cast<std::int64_t>(expected.size()));
  // b.size() + 4 is the length of the first delimiter line with its two dashes and line break, so
  // that first piece ends just where the headers begin.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{7}, b.size() + 4, std::size_t{32768}, expected.size() * 2}) {
    SCOPED_TRACE(capacity);
    form.rewind();
    EXPECT_TRUE(readAll(form, capacity) == expected);
    char more[4];
    EXPECT_EQ(form.read(more, sizeof more), 0u);
  }
}

TEST(MultipartForm, AFormWithoutPartsHasNoBody) {
  MultipartForm form;
  EXPECT_EQ(form.size(), 0);
  EXPECT_EQ(readAll(form, 16), "");
  // A cleared form must not keep even the closing delimiter.
  form.addField("dropped", "by clear");
  form.clear();
  EXPECT_EQ(form.size(), 0);
  EXPECT_EQ(readAll(form, 16), "");
}

struct MissingFileCase {
  const char* name;
  const char* path;  // below the temporary directory
  const char* reason;
};

TEST(MultipartForm, UnopenableFileFailsWhenAddedAndLeavesTheFormAsItWas) {
  TempDir dir;
  const MissingFileCase cases[] = {
      {"missing file", "missing.txt", "No such file or directory"},
      {"missing folder", "nowhere/missing.txt", "No such file or directory"},
      {"a folder", "folder", "not a regular file"},
  };
  dir.write("folder/inside.txt", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartForm form;
    form.addField("token", "tok");
    const std::int64_t before = form.size();
    const std::string path = dir.path() + "/" + c.path;
    EXPECT_THROW_MESSAGE(form.addFile("file", path), FileError, AllOf(HasSubstr(path), HasSubstr(c.reason)));
    EXPECT_EQ(form.size(), before);
  }
}

}  // namespace
}  // namespace bucketdesk
