#include "listing.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

#include "errors.h"

namespace bucketdesk {
namespace {

using Json = nlohmann::json;

// Reads a listing answer as a stream of parse events, without building a document:
// only the three members of each element of the root's "items" are kept, and the
// strings of its "commonPrefixes".
class ListingReader : public nlohmann::json_sax<Json> {
 public:
  // Depths: 1 inside the root object, 2 inside "items", 3 inside one element.
  enum class Items { Absent, Array, NotArray };

  explicit ListingReader(std::size_t maxItems) : maxItems(maxItems) {}

  Listing listing;
  Items items = Items::Absent;
  bool rootIsObject = false;
  bool markerIsText = true;    // a string or null
  bool prefixesAreArray = true;  // "commonPrefixes" absent, null or an array
  std::string syntaxError;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  bool number_integer(number_integer_t value) override { return scalar(Kind::Number, decimal(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Kind::Number, decimal(value)); }
  bool number_float(number_float_t, const string_t& text) override { return scalar(Kind::Number, text); }
  bool string(string_t& value) override { return scalar(Kind::String, std::move(value)); }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

  bool start_object(std::size_t) override {
    if (depth == 0) rootIsObject = true;
    else if (depth == 2 && inItems && takeElement()) startElement();
    else container();
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    if (depth == 2 && inElement) finishElement();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1 && rootKey == "items") {
      items = Items::Array;
      inItems = true;
      // A repeated "items" replaces the earlier one.
      listing.rows.clear();
      listing.skipped = 0;
      itemsSeen = 0;
    } else if (depth == 1 && rootKey == "commonPrefixes") {
      inPrefixes = true;
      prefixesAreArray = true;
      listing.commonPrefixes.clear();
      listing.skippedPrefixes = 0;
      prefixesSeen = 0;
    } else {
      container();
    }
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    if (depth == 1) inItems = inPrefixes = false;
    return true;
  }
  bool key(string_t& name) override {
    if (depth == 1) rootKey = name;
    else if (depth == 3 && inElement) target = fieldNamed(name);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    syntaxError = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  enum class Kind { Number, String, Null, Other };
  struct Field {
    enum class State { Missing, Good, WrongType } state = State::Missing;
    std::string text;
  };

  template <typename Integer>
  static std::string decimal(Integer value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
  }

  Field* fieldNamed(const std::string& name) {
    if (name == "key") return &keyField;
    if (name == "fsize") return &sizeField;
    if (name == "putTime") return &timeField;
    return nullptr;
  }

  // Counts one more element of "items"; false once maxItems have been taken.
  bool takeElement() { return itemsSeen++ < maxItems; }
  // The same for "commonPrefixes".
  bool takePrefix() { return prefixesSeen++ < maxItems; }

  // A value that is an object or array where a scalar stands.
  void container() {
    if (depth == 1 && rootKey == "items") items = Items::NotArray;
    else if (depth == 1 && rootKey == "marker") markerIsText = false;
    else if (depth == 1 && rootKey == "commonPrefixes") prefixesAreArray = false;
    else if (depth == 2 && inItems && takeElement()) ++listing.skipped;
    else if (depth == 2 && inPrefixes && takePrefix()) ++listing.skippedPrefixes;
    else if (depth == 3 && inElement && target) assign(Kind::Other, {});
  }

  bool scalar(Kind kind, std::string text) {
    if (depth == 0) rootIsObject = false;
    else if (depth == 1 && rootKey == "items") items = Items::NotArray;
    else if (depth == 1 && rootKey == "marker") setMarker(kind, std::move(text));
    else if (depth == 1 && rootKey == "commonPrefixes") setNoPrefixes(kind);
    else if (depth == 2 && inItems && takeElement()) ++listing.skipped;
    else if (depth == 2 && inPrefixes && takePrefix()) addPrefix(kind, std::move(text));
    else if (depth == 3 && inElement && target) assign(kind, std::move(text));
    return true;
  }

  void setMarker(Kind kind, std::string text) {
    markerIsText = kind == Kind::String || kind == Kind::Null;
    listing.marker = kind == Kind::String ? std::move(text) : std::string();
  }

  // A scalar "commonPrefixes": null stands for none.
  void setNoPrefixes(Kind kind) {
    prefixesAreArray = kind == Kind::Null;
    listing.commonPrefixes.clear();
    listing.skippedPrefixes = 0;
  }

  void addPrefix(Kind kind, std::string text) {
    if (kind == Kind::String) listing.commonPrefixes.push_back(std::move(text));
    else ++listing.skippedPrefixes;
  }

  void assign(Kind kind, std::string text) {
    bool good = target == &keyField ? kind == Kind::String : kind == Kind::Number;
    target->state = good ? Field::State::Good : Field::State::WrongType;
    target->text = std::move(text);
    target = nullptr;
  }

  void startElement() {
    inElement = true;
    keyField = sizeField = timeField = Field{};
    target = nullptr;
  }

  void finishElement() {
    inElement = false;
    auto good = [](const Field& f) { return f.state == Field::State::Good; };
    if (good(keyField) && good(sizeField) && good(timeField))
      listing.rows.push_back({std::move(keyField.text), std::move(sizeField.text), putTimeSeconds(timeField.text)});
    else
      ++listing.skipped;
  }

  std::size_t maxItems;
  std::size_t itemsSeen = 0;
  std::size_t prefixesSeen = 0;
  int depth = 0;
  std::string rootKey;
  bool inItems = false;
  bool inPrefixes = false;
  bool inElement = false;
  Field keyField, sizeField, timeField;
  Field* target = nullptr;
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

  [[noreturn]] static void fail() { throw StorageError("The listing answer is not a JSON object with an \"items\" array"); }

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
  ListingReader reader(maxItems);
  const std::string expected = "The listing answer is not a JSON object with an \"items\" array";
  if (answer.empty()) throw EmptyListingAnswer(expected + " (the answer is empty)");
  if (!Json::sax_parse(answer.begin(), answer.end(), &reader)) throw StorageError(expected + " (" + reader.syntaxError + ")");
  if (!reader.rootIsObject) throw StorageError(expected + " (not an object)");
  if (reader.items == ListingReader::Items::Absent) throw StorageError(expected + " (no \"items\")");
  if (reader.items == ListingReader::Items::NotArray) throw StorageError(expected + " (\"items\" is not an array)");
  if (!reader.markerIsText) throw StorageError("The listing answer's \"marker\" is not a string");
  if (!reader.prefixesAreArray) throw StorageError("The listing answer's \"commonPrefixes\" is not an array");
  return std::move(reader.listing);
}

}  // namespace bucketdesk
