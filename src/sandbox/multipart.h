#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A multipart/form-data body (RFC 7578) split into parts as it arrives.
// cpp-httplib 0.11's own multipart reader copies and scans the body byte by byte, which
// held uploads to about 140 MB/s; this one searches with find() over a reused buffer.
namespace bucketdesk::sandbox {

struct PartHeader {
  std::string name;         // of the form field
  std::string fileName;     // empty when the part is not a file
  std::string contentType;  // empty when the part names none
};

// The boundary parameter of a multipart/form-data Content-Type, if it has one.
std::optional<std::string> multipartBoundary(const std::string& contentType);

class MultipartReader {
 public:
  using PartEvent = std::function<void(const PartHeader& part)>;
  using ContentEvent = std::function<void(std::string_view bytes)>;

  // onPart is called at each part's start, onContent with the part's bytes in order.
  MultipartReader(const std::string& boundary, PartEvent onPart, ContentEvent onContent);

  // Takes the body's next bytes; false once the body is not a valid form.
  bool feed(std::string_view bytes);
  // True once the closing delimiter has arrived.
  bool complete() const { return state == State::Done; }

 private:
  enum class State { Preamble, Delimiter, Headers, Content, Done, Failed };
  // Consumes what it can of the buffer; false when it needs more bytes.
  bool step();
  bool parseHeaders(std::string_view block);
  void consume(std::size_t count);

  std::string delimiter;  // CRLF "--" boundary
  PartEvent onPart;
  ContentEvent onContent;
  State state = State::Preamble;
  std::string buffer;  // unconsumed bytes, at most one piece plus a delimiter
  std::size_t start = 0;
};

}  // namespace bucketdesk::sandbox
