#include "listing.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "errors.h"

namespace bucketdesk {
namespace {

using Json = nlohmann::json;

namespace sj = simdjson::ondemand;

const std::string kNotAListing = "The listing answer is not a JSON object with an \"items\" array";

[[noreturn]] void invalidJson(std::size_t position) {
  throw StorageError(kNotAListing + " (invalid JSON at byte " + std::to_string(position) + ")");
}

// Checks JSON values exactly as strictly as the grammar (RFC 8259) has them, for the parts
// of an answer that the reader skips: the structural pass alone would let a malformed
// value there through. The text's UTF-8 is checked before. Containers nest to any depth.
class StrictValueCheck {
 public:
  StrictValueCheck(std::string_view whole, std::string_view value)
      : start(whole.data()), at(value.data()), end(value.data() + value.size()) {}

  // Raises StorageError naming the first byte that breaks the grammar.
  void run() {
    // A string without escapes: its quotes, UTF-8 and characters were checked with the text.
    if (end - at >= 2 && *at == '"' && end[-1] == '"' && !std::memchr(at, '\\', static_cast<std::size_t>(end - at)))
      return;
    std::vector<char> open;  // '{' or '[' of each container around the next value
    while (true) {
      bool closedAtOnce = false;
      space();
      if (at == end) fail();
      if (*at == '{' || *at == '[') {
        const char bracket = *at++;
        space();
        if (at < end && *at == (bracket == '{' ? '}' : ']')) {
          ++at;
          closedAtOnce = true;
        } else {
          open.push_back(bracket);
          if (bracket == '{') member();
          continue;
        }
      }
      if (!closedAtOnce) scalar();
      // After a value: commas, closing brackets, or the end.
      while (true) {
        space();
        if (open.empty()) {
          if (at != end) fail();
          return;
        }
        if (at == end) fail();
        if (*at == ',') {
          ++at;
          if (open.back() == '{') member();
          break;
        }
        if (*at != (open.back() == '{' ? '}' : ']')) fail();
        ++at;
        open.pop_back();
      }
    }
  }

 private:
  [[noreturn]] void fail() const { invalidJson(static_cast<std::size_t>(at - start)); }

  void space() {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
  }
  // A member's name and colon; its value follows.
  void member() {
    space();
    if (at == end || *at != '"') fail();
    string();
    space();
    if (at == end || *at != ':') fail();
    ++at;
  }
  void scalar() {
    const char c = *at;
    if (c == '"') string();
    else if (c == '-' || (c >= '0' && c <= '9')) number();
    else if (!literal("true") && !literal("false") && !literal("null")) fail();
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - at) < word.size() || std::string_view(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  static bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  unsigned hex4() {
    if (end - at < 4) fail();
    unsigned value = 0;
    for (int i = 0; i < 4; ++i, ++at) {
      if (!isHex(*at)) fail();
      value = value * 16 + static_cast<unsigned>(*at <= '9' ? *at - '0' : (*at | 0x20) - 'a' + 10);
    }
    return value;
  }
  void string() {
    ++at;
    while (true) {
      while (at < end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) ++at;
      if (at == end || static_cast<unsigned char>(*at) < 0x20) fail();
      if (*at++ == '"') return;
      if (at == end) fail();
      const char escape = *at++;
      if (escape == 'u') {
        const unsigned unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end - at < 2 || at[0] != '\\' || at[1] != 'u') fail();
          at += 2;
          const unsigned low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail();
        }
      } else if (escape != '"' && escape != '\\' && escape != '/' && escape != 'b' && escape != 'f' && escape != 'n' &&
                 escape != 'r' && escape != 't') {
        --at;
        fail();
      }
    }
  }
  void digits() {
    if (at == end || *at < '0' || *at > '9') fail();
    while (at < end && *at >= '0' && *at <= '9') ++at;
  }
  void number() {
    const char* first = at;
    bool integer = true;
    if (*at == '-') ++at;
    if (at < end && *at == '0') ++at;
    else digits();
    if (at < end && *at == '.') {
      ++at;
      digits();
      integer = false;
    }
    if (at < end && (*at == 'e' || *at == 'E')) {
      ++at;
      if (at < end && (*at == '+' || *at == '-')) ++at;
      digits();
      integer = false;
    }
    // Up to 18 digits always fit 64 bits; longer numbers and fractions are read in full.
    if ((!integer || at - first > 18) &&
        !numberIsFinite(std::string_view(first, static_cast<std::size_t>(at - first)), integer)) {
      at = first;
      fail();
    }
  }

  // A number of valid grammar that a double holds without overflow (an integer of 64
  // bits always does); the reader refuses the others.
  static bool numberIsFinite(std::string_view text, bool integer) {
    if (integer) {
      std::uint64_t unsignedValue = 0;
      std::int64_t signedValue = 0;
      const char* last = text.data() + text.size();
      if (std::from_chars(text.data(), last, unsignedValue).ec == std::errc()) return true;
      if (std::from_chars(text.data(), last, signedValue).ec == std::errc()) return true;
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(text);
    return std::isfinite(strtod_l(copy.c_str(), nullptr, cLocale));
  }

 private:
  const char* start;
  const char* at;
  const char* end;
};

// A number's text as the rows keep it: integers in plain decimal digits (so "-0" is "0"),
// any other number as it stands. Raises StorageError for a malformed or overflowing one.
std::string numberText(std::string_view whole, std::string_view token) {
  // Most are short plain integers.
  const bool plain = !token.empty() && token.size() <= 18 && (token[0] != '0' || token.size() == 1) &&
                     std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (plain) return std::string(token);
  StrictValueCheck(whole, token).run();
  if (token == "-0") return "0";
  return std::string(token);
}

// Reads a listing answer with simdjson's on-demand parser: the structure that matters
// (the root object, "marker", the elements of "items" and their three members, the strings
// of "commonPrefixes") is walked,
// every other value is checked by StrictValueCheck and passed over.
class ListingReader {
 public:
  ListingReader(std::string_view answer, std::size_t maxItems) : answer(answer), maxItems(maxItems) {}

  Listing read() {
    Buffers& buffers = threadBuffers();
    buffers.text.assign(answer.data(), answer.size());
    buffers.text.append(simdjson::SIMDJSON_PADDING, '\0');
    sj::document document;
    check(buffers.parser.iterate(buffers.text.data(), answer.size(), buffers.text.size()).get(document));
    sj::json_type type{};
    check(document.type().get(type));
    if (type != sj::json_type::object) {
      // A malformed text says so before its root's type does.
      StrictValueCheck(answer, answer).run();
      throw StorageError(kNotAListing + " (not an object)");
    }
    sj::object root;
    check(document.get_object().get(root));
    for (auto result : root) {
      sj::field field;
      check(std::move(result).get(field));
      const std::string_view name = nameOf(field);
      sj::value value = field.value();
      if (name == "items") readItems(value);
      else if (name == "marker") readMarker(value);
      else if (name == "commonPrefixes") readPrefixes(value);
      else skip(value);
    }
    const char* rest = nullptr;
    if (!document.current_location().get(rest)) invalidJson(offset(rest));
    buffers.release();
    if (items == Items::Absent) throw StorageError(kNotAListing + " (no \"items\")");
    if (items == Items::NotArray) throw StorageError(kNotAListing + " (\"items\" is not an array)");
    if (!markerIsText) throw StorageError("The listing answer's \"marker\" is not a string");
    if (!prefixesAreArray) throw StorageError("The listing answer's \"commonPrefixes\" is not an array");
    return std::move(listing);
  }

 private:
  enum class Items { Absent, Array, NotArray };
  enum class Kind { Number, String, Null, Other };
  struct Field {
    enum class State { Missing, Good, WrongType } state = State::Missing;
    std::string text;
  };

  // One parser and padded copy per thread, kept between pages; a large one is let go.
  struct Buffers {
    sj::parser parser;
    std::string text;
    void release() {
      constexpr std::size_t kKept = 4 << 20;
      if (text.capacity() > kKept) {
        text = std::string();
        parser = sj::parser();
      }
    }
  };
  static Buffers& threadBuffers() {
    thread_local Buffers buffers;
    return buffers;
  }

  std::size_t offset(const char* location) const {
    const char* base = threadBuffers().text.data();
    return location >= base && location <= base + answer.size() ? static_cast<std::size_t>(location - base)
                                                                 : answer.size();
  }
  // The position for a failure the parser reports.
  void check(simdjson::error_code error) {
    if (error == simdjson::SUCCESS) return;
    invalidJson(answer.size());
  }

  sj::json_type typeOf(sj::value& value) {
    sj::json_type type{};
    check(value.type().get(type));
    return type;
  }

  // A scalar's text without the spaces after it. The parser would pass over a colon after
  // it (taking the scalar for a member's name), so that is refused here.
  std::string_view scalarToken(sj::value& value) {
    std::string_view token = value.raw_json_token();
    if (token.data()[token.size()] == ':') invalidJson(offset(token.data() + token.size()));
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
      token.remove_suffix(1);
    return token;
  }

  // A member's name; most have no escapes and are read where they stand.
  std::string_view nameOf(sj::field& field) {
    const char* raw = field.key().raw();
    const char* at = raw;
    while (*at != '"' && *at != '\\') ++at;  // the text's closing quote is known to follow
    if (*at == '"') return std::string_view(raw, static_cast<std::size_t>(at - raw));
    std::string_view decoded;
    check(field.unescaped_key().get(decoded));
    return decoded;
  }

  // A string value, its escapes decoded; one without escapes is read where it stands.
  std::string_view stringOf(sj::value& value) {
    std::string_view token = scalarToken(value);
    token = token.substr(1, token.size() - 2);
    if (!std::memchr(token.data(), '\\', token.size())) return token;
    std::string_view decoded;
    check(value.get_string().get(decoded));
    return decoded;
  }

  // The value's text in the padded copy, checked and passed over.
  void skip(sj::value& value) {
    std::string_view text;
    switch (typeOf(value)) {
      case sj::json_type::object: {
        sj::object object;
        check(value.get_object().get(object));
        check(object.raw_json().get(text));
        break;
      }
      case sj::json_type::array: {
        sj::array array;
        check(value.get_array().get(array));
        check(array.raw_json().get(text));
        break;
      }
      default:
        text = scalarToken(value);
    }
    StrictValueCheck(threadBuffers().text, text).run();
  }

  void readItems(sj::value& value) {
    if (typeOf(value) != sj::json_type::array) {
      items = Items::NotArray;
      skip(value);
      return;
    }
    // A repeated "items" replaces the earlier one.
    items = Items::Array;
    listing.rows.clear();
    listing.skipped = 0;
    std::size_t seen = 0;
    sj::array array;
    check(value.get_array().get(array));
    for (auto result : array) {
      sj::value element;
      check(std::move(result).get(element));
      if (seen++ >= maxItems) skip(element);
      else if (typeOf(element) != sj::json_type::object) {
        skip(element);
        ++listing.skipped;
      } else {
        readElement(element);
      }
    }
  }

  void readElement(sj::value& value) {
    Field keyField, sizeField, timeField, hashField;
    sj::object object;
    check(value.get_object().get(object));
    for (auto result : object) {
      sj::field member;
      check(std::move(result).get(member));
      const std::string_view name = nameOf(member);
      Field* target = name == "key"       ? &keyField
                      : name == "fsize"   ? &sizeField
                      : name == "putTime" ? &timeField
                      : name == "hash"    ? &hashField
                                          : nullptr;
      sj::value memberValue = member.value();
      if (!target) {
        skip(memberValue);
        continue;
      }
      const bool wantsText = target == &keyField || target == &hashField;
      const sj::json_type type = typeOf(memberValue);
      bool good = false;
      if (type == sj::json_type::string && wantsText) {
        target->text.assign(stringOf(memberValue));
        good = true;
      } else if (type == sj::json_type::number && !wantsText) {
        target->text = numberText(threadBuffers().text, scalarToken(memberValue));
        good = true;
      } else {
        skip(memberValue);
        target->text.clear();
      }
      target->state = good ? Field::State::Good : Field::State::WrongType;
    }
    auto isGood = [](const Field& f) { return f.state == Field::State::Good; };
    if (isGood(keyField) && isGood(sizeField) && isGood(timeField))
      listing.rows.push_back({std::move(keyField.text), std::move(sizeField.text), putTimeSeconds(timeField.text),
                              isGood(hashField) ? std::move(hashField.text) : std::string()});
    else
      ++listing.skipped;
  }

  // "commonPrefixes": an array of strings (others skipped and counted), or null for none.
  void readPrefixes(sj::value& value) {
    const sj::json_type type = typeOf(value);
    listing.commonPrefixes.clear();
    listing.skippedPrefixes = 0;
    prefixesAreArray = type == sj::json_type::array || type == sj::json_type::null;
    if (type != sj::json_type::array) {
      skip(value);
      return;
    }
    std::size_t seen = 0;
    sj::array array;
    check(value.get_array().get(array));
    for (auto result : array) {
      sj::value element;
      check(std::move(result).get(element));
      if (seen++ < maxItems && typeOf(element) == sj::json_type::string) {
        listing.commonPrefixes.emplace_back(stringOf(element));
        continue;
      }
      skip(element);
      if (seen <= maxItems) ++listing.skippedPrefixes;
    }
  }

  void readMarker(sj::value& value) {
    const sj::json_type type = typeOf(value);
    markerIsText = type == sj::json_type::string || type == sj::json_type::null;
    if (type == sj::json_type::string) {
      listing.marker.assign(stringOf(value));
    } else {
      listing.marker.clear();
      skip(value);
    }
  }

  std::string_view answer;
  std::size_t maxItems;
  Listing listing;
  Items items = Items::Absent;
  bool markerIsText = true;      // a string or null
  bool prefixesAreArray = true;  // "commonPrefixes" absent, null or an array
};

// Walks a JSON text value by value without decoding it. It relies on the text being
// JSON; where it is not, it raises StorageError or gives a wrong split, never reads
// beyond the text.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text(text) {}

  char peek() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at < text.size() ? text[at] : '\0';
  }
  void expect(char c) {
    if (peek() != c) fail();
    ++at;
  }
  // One value, returned as it stands.
  std::string_view value() {
    const char first = peek();
    const std::size_t start = at;
    if (first == '"') {
      skipString();
    } else if (first == '{' || first == '[') {
      skipContainer();
    } else {
      while (at < text.size() && !isDelimiter(text[at])) ++at;
      if (at == start) fail();
    }
    return text.substr(start, at - start);
  }
  // A string value, decoded.
  std::string string() {
    if (peek() != '"') fail();
    std::string_view quoted = value();
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    try {
      return Json::parse(quoted).get<std::string>();
    } catch (const Json::exception&) {
      fail();
    }
  }

  [[noreturn]] static void fail() { throw StorageError(kNotAListing); }

 private:
  static bool isDelimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  // Strings hold most of a listing's bytes, so their end is looked for with memchr.
  void skipString() {
    const std::size_t first = ++at;
    while (true) {
      const void* found = at < text.size() ? std::memchr(text.data() + at, '"', text.size() - at) : nullptr;
      if (!found) fail();
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      std::size_t backslashes = 0;
      while (quote - backslashes > first && text[quote - backslashes - 1] == '\\') ++backslashes;
      at = quote + 1;
      if (backslashes % 2 == 0) return;
    }
  }
  void skipContainer() {
    int depth = 0;
    do {
      if (at >= text.size()) fail();
      const char c = text[at];
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') --depth;
      ++at;
    } while (depth > 0);
  }

  std::string_view text;
  std::size_t at = 0;
};

// The elements of the array that scanner stands at, counted and, when texts is given,
// the first maxItems of them kept.
std::size_t scanArray(JsonScanner& scanner, std::size_t maxItems, std::vector<std::string_view>* texts) {
  std::size_t count = 0;
  if (texts) texts->clear();
  scanner.expect('[');
  while (scanner.peek() != ']') {
    std::string_view item = scanner.value();
    if (texts && count < maxItems) texts->push_back(item);
    ++count;
    if (scanner.peek() != ',') break;
    scanner.expect(',');
  }
  scanner.expect(']');
  return count;
}

// Walks the root object: the last "marker" string into marker, the elements of the last
// "items" array counted and, when texts is given, the first maxItems of them kept; the
// elements of the last "commonPrefixes" array (when it is one) counted into prefixes.
// Returns the number of elements of "items".
std::size_t scanListing(std::string_view answer, std::size_t maxItems, std::vector<std::string_view>* texts,
                        std::string& marker, std::size_t* prefixes = nullptr) {
  JsonScanner scanner(answer);
  std::size_t count = 0;
  scanner.expect('{');
  while (scanner.peek() == '"') {
    const std::string name = scanner.string();
    scanner.expect(':');
    if (name == "items") {
      count = scanArray(scanner, maxItems, texts);
    } else if (name == "commonPrefixes" && prefixes) {
      *prefixes = scanner.peek() == '[' ? scanArray(scanner, 0, nullptr) : (scanner.value(), 0);
    } else if (name == "marker") {
      marker = scanner.peek() == '"' ? scanner.string() : (scanner.value(), std::string());
    } else {
      scanner.value();
    }
    if (scanner.peek() != ',') break;
    scanner.expect(',');
  }
  scanner.expect('}');
  return count;
}

}  // namespace

std::vector<std::string_view> listingItemTexts(std::string_view answer, std::size_t maxItems) {
  std::vector<std::string_view> items;
  std::string marker;
  scanListing(answer, maxItems, &items, marker);
  return items;
}

std::optional<ListingOutline> outlineListing(std::string_view answer) {
  ListingOutline outline;
  try {
    outline.items = scanListing(answer, 0, nullptr, outline.marker, &outline.commonPrefixes);
  } catch (const StorageError&) {
    return std::nullopt;
  }
  return outline;
}

std::int64_t putTimeSeconds(std::string_view putTimeText) {
  if (putTimeText.size() <= 7) return 0;
  std::string_view seconds = putTimeText.substr(0, putTimeText.size() - 7);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  if (error != std::errc() || end != seconds.data() + seconds.size()) return 0;
  return value;
}

Listing parseListing(std::string_view answer, std::size_t maxItems) {
  if (answer.empty()) throw EmptyListingAnswer(kNotAListing + " (the answer is empty)");
  return ListingReader(answer, maxItems).read();
}

}  // namespace bucketdesk
