/*
 * Splits a form body into parts while it arrives in pieces of any size. multipartBoundary() takes
 * the boundary from the Content-Type header and MultipartReader is built with it; each feed() then
 * adds bytes to the buffer and runs step() through the states until more are needed, calling
 * onPart and onContent on the way. A failure is final. feed() also returns true for a body that
 * merely stops early, so complete() has to be asked after the last piece.
 */
#include "multipart.h"

#include <strings.h>

#include <utility>
#include <vector>

namespace bucketdesk::sandbox {
namespace {

constexpr std::size_t kMaxHeaderBlock = 16 << 10;
constexpr std::size_t kMaxBoundary = 200;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "type; key=value; key="quoted \" value"": the type, then the parameters in order.
struct HeaderValue {
  // Points into the parsed text, which must outlive it; parameters are copies, since escapes are
  // taken out of them.
  std::string_view type;
  std::vector<std::pair<std::string, std::string>> parameters;

  std::string parameter(std::string_view key) const {
    for (const auto& [name, value] : parameters)
      if (sameWord(name, key)) return value;
    return "";
  }
};

HeaderValue parseHeaderValue(std::string_view text) {
  HeaderValue result;
  auto semicolon = text.find(';');
  result.type = trimmed(text.substr(0, semicolon));
  std::size_t at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  while (at < text.size()) {
    auto equals = text.find('=', at);
    if (equals == std::string_view::npos) break;
    std::string key(trimmed(text.substr(at, equals - at)));
    std::string value;
    at = equals + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at < text.size() && text[at] == '"') {
      // A semicolon inside quotes is part of the value and a backslash gives the next character as
      // it is: "a;b\"c" is read as a;b"c.
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at];
      }
      at = text.find(';', at);
    } else {
      auto end = text.find(';', at);
      value = trimmed(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      at = end;
    }
    result.parameters.emplace_back(std::move(key), std::move(value));
    // Tested before ++at, which would wrap npos to 0 and read the text again from its start.
    if (at == std::string_view::npos) break;
    ++at;
  }
  return result;
}

}  // namespace

std::optional<std::string> multipartBoundary(const std::string& contentType) {
  HeaderValue value = parseHeaderValue(contentType);
  if (!sameWord(value.type, "multipart/form-data")) return std::nullopt;
  std::string boundary = value.parameter("boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(const std::string& boundary, PartEvent onPart, ContentEvent onContent)
    : delimiter("\r\n--" + boundary), onPart(std::move(onPart)), onContent(std::move(onContent)) {
  // The first delimiter may open the body without a line break before it.
  buffer = "\r\n";
}

bool MultipartReader::feed(std::string_view bytes) {
  // After the closing delimiter comes only an epilogue, which means nothing.
  if (state == State::Done || state == State::Failed) return state == State::Done;
  // Inside a part, with no more buffered than a delimiter's possible start, the new bytes
  // are searched where they lie and passed on without a copy; only what may begin a
  // delimiter (or the delimiter and what follows it) is buffered.
  if (state == State::Content && buffer.size() - start < delimiter.size() && bytes.size() >= delimiter.size()) {
    // For a delimiter of 6 bytes this is a tail of up to 5 and the first 5 new bytes. A delimiter
    // found across them leaves everything to the buffered path below.
    std::string joint = buffer.substr(start);
    std::size_t tail = joint.size();
    joint.append(bytes.substr(0, delimiter.size() - 1));
    // Every delimiter that starts in the tail ends within joint.
    if (joint.find(delimiter) == std::string::npos) {
      if (tail > 0) onContent(std::string_view(joint).substr(0, tail));
      buffer.clear();
      start = 0;
      auto at = bytes.find(delimiter);
      std::size_t safe = at != std::string_view::npos ? at : bytes.size() - (delimiter.size() - 1);
      if (safe > 0) onContent(bytes.substr(0, safe));
      bytes.remove_prefix(safe);
    }
  }
  buffer.erase(0, start);
  start = 0;
  buffer.append(bytes);
  while (step()) {
  }
  return state != State::Failed;
}

// Only moves start: the bytes are erased once per feed(), so a piece with many small parts is not
// shifted for each of them.
void MultipartReader::consume(std::size_t count) { start += count; }

bool MultipartReader::step() {
  std::string_view view(buffer.data() + start, buffer.size() - start);
  // Bytes that cannot begin a delimiter are safe to pass on.
  std::size_t safe = view.size() >= delimiter.size() ? view.size() - (delimiter.size() - 1) : 0;
  switch (state) {
    case State::Preamble: {
      auto at = view.find(delimiter);
      if (at == std::string_view::npos) {
        // The last delimiter.size() - 1 bytes stay, since a delimiter may begin there and end in
        // the next piece: of 100 bytes with a 6-byte delimiter, 95 go.
        consume(safe);
        return false;
      }
      consume(at + delimiter.size());
      state = State::Delimiter;
      return true;
    }
    case State::Delimiter: {
      // "--" closes the form; a line break, after optional padding, opens the next part.
      std::size_t padding = 0;
      while (padding < view.size() && (view[padding] == ' ' || view[padding] == '\t')) ++padding;
      if (view.size() < padding + 2) return false;
      std::string_view next = view.substr(padding, 2);
      consume(padding + 2);
      // Anything else, such as a longer word that merely begins with the boundary, fails the form.
      state = next == "--" ? State::Done : next == "\r\n" ? State::Headers : State::Failed;
      return state == State::Headers;
    }
    case State::Headers: {
      // A part without headers: the line break before them went with the delimiter, so the search
      // below would not see this one as their end. parseHeaders() refuses it for want of a
      // Content-Disposition.
      if (view.substr(0, 2) == "\r\n") {
        consume(2);
        state = parseHeaders("") ? State::Content : State::Failed;
        return state == State::Content;
      }
      auto end = view.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // Bounds what a header block without an end can pile up in the buffer.
        if (view.size() > kMaxHeaderBlock) state = State::Failed;
        return false;
      }
      bool parsed = parseHeaders(view.substr(0, end));
      consume(end + 4);
      state = parsed ? State::Content : State::Failed;
      return parsed;
    }
    case State::Content: {
      auto at = view.find(delimiter);
      if (at == std::string_view::npos) {
        if (safe > 0) onContent(view.substr(0, safe));
        consume(safe);
        return false;
      }
      // An empty part gets its onPart but no onContent.
      if (at > 0) onContent(view.substr(0, at));
      consume(at + delimiter.size());
      state = State::Delimiter;
      return true;
    }
    case State::Done:
    case State::Failed:
      return false;
  }
  return false;
}

bool MultipartReader::parseHeaders(std::string_view block) {
  PartHeader part;
  bool disposition = false;
  while (!block.empty()) {
    auto end = block.find("\r\n");
    // The blank line was cut off with its line break, so the last line has none: end is npos and
    // substr takes the rest.
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    if (sameWord(name, "Content-Disposition")) {
      HeaderValue parsed = parseHeaderValue(value);
      if (!sameWord(parsed.type, "form-data")) return false;
      part.name = parsed.parameter("name");
      part.fileName = parsed.parameter("filename");
      disposition = true;
    } else if (sameWord(name, "Content-Type")) {
      part.contentType = value;
    }
  }
  // onPart runs only after the whole block has passed, and before any content of the part.
  if (!disposition) return false;
  onPart(part);
  return true;
}

}  // namespace bucketdesk::sandbox
