/*
 * Builds the text of a listing answer piece by piece. The writer gathers rows and prefixes as JSON
 * in two separate strings, since both can still grow until the page ends, and finish() joins them
 * behind the marker, which it is given last. Every string value goes through appendJsonString(),
 * which copies whole runs of ordinary bytes at once.
 */
#include "listingPage.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "text.h"

namespace bucketdesk::sandbox {
namespace {

// The bytes that a JSON string cannot hold as they stand, and the first bytes of UTF-8's
// longer sequences: everything but printable ASCII other than '"' and '\\'.
struct SpecialBytes {
  bool special[256] = {};
  constexpr SpecialBytes() {
    for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr SpecialBytes kSpecial;

void appendNumber(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Remembered so that a bad byte found late can undo what was written. text must not view out,
  // whose buffer may move.
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // where the bytes not yet appended begin
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (!kSpecial.special[c]) {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, at);
      if (length == 0) {
        // The replacement's exact rules stay the library's: this rare text is its to write.
        out.resize(start);
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      at += length;
      continue;
    }
    // For a"b the quote at 1 first flushes a, then plain moves to 2, and b follows after the loop.
    out.append(text.data() + plain, at - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    plain = ++at;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

ListingPageWriter::ListingPageWriter(std::size_t expectedItems, bool commonPrefixes) : withPrefixes(commonPrefixes) {
  items.reserve(expectedItems * 160);
}

void ListingPageWriter::addPrefix(std::string_view prefix) {
  // Even an empty prefix leaves two quotes here, so the emptiness test places the commas
  // correctly.
  if (!prefixes.empty()) prefixes += ',';
  appendJsonString(prefixes, prefix);
}

void ListingPageWriter::add(std::string_view key, std::string_view hash, std::int64_t fsize, std::string_view mimeType,
                            std::int64_t putTime) {
  items += first ? "{\"key\":" : ",{\"key\":";
  first = false;
  appendJsonString(items, key);
  items += ",\"hash\":";
  appendJsonString(items, hash);
  items += ",\"fsize\":";
  appendNumber(items, fsize);
  items += ",\"mimeType\":";
  appendJsonString(items, mimeType);
  items += ",\"putTime\":";
  appendNumber(items, putTime);
  items += '}';
}

std::string ListingPageWriter::finish(std::string_view marker) {
  std::string head = "{\"marker\":";
  appendJsonString(head, marker);
  head += ",\"items\":[";
  // One insertion shifts the rows once, however many there are.
  items.insert(0, head);
  items += ']';
  if (withPrefixes) {
    items += ",\"commonPrefixes\":[";
    items += prefixes;
    items += ']';
  }
  items += '}';
  prefixes.clear();
  first = true;
  std::string answer = std::move(items);
  // A moved-from string has unspecified content, so it is emptied explicitly for the next page.
  items.clear();
  return answer;
}

}  // namespace bucketdesk::sandbox
