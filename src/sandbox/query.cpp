/*
 * Reads a listing's parameters out of a request target and turns keys into page markers and back.
 * Lookups go through queryParameter(), which splits the raw text before decoding its pieces, so an
 * escaped '&' or '=' stays part of a value. Absent parameters get a default; unusable ones raise a
 * RequestError with status 400.
 */
#include "query.h"

#include <algorithm>
#include <cctype>

#include "crypto.h"
#include "requestError.h"

namespace bucketdesk::sandbox {
namespace {

constexpr std::size_t kMaxLimit = 1000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decoded(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits behind it is kept literally: "%41" gives "A", while "%4" and
    // "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += query && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::optional<std::string> queryParameter(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto equals = pair.find('=');
    // The first match wins. A name without '=' yields an empty string, not nullopt; later '='
    // signs belong to the value.
    if (decoded(pair.substr(0, equals), true) == name)
      return equals == std::string_view::npos ? std::string() : decoded(pair.substr(equals + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::size_t listingLimit(std::string_view target) {
  auto text = queryParameter(target, "limit");
  if (!text) return kMaxLimit;
  // At most four digits keep stoul() in range; other text becomes 0, which the check below
  // refuses.
  bool digits = !text->empty() && text->size() <= 4 &&
                std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); });
  std::size_t limit = digits ? std::stoul(*text) : 0;
  if (limit < 1 || limit > kMaxLimit) throw RequestError(400, "limit is a whole number from 1 to 1000");
  return limit;
}

std::string markerFor(const std::string& key) { return crypto::base64UrlSafe(key); }

std::string listingAfter(std::string_view target) {
  std::string marker = queryParameter(target, "marker").value_or("");
  // An empty marker counts as an absent one.
  if (marker.empty()) return "";
  auto key = crypto::base64Decode(marker);
  if (!key) throw RequestError(400, "the marker is not one this service gave");
  return *key;
}

}  // namespace bucketdesk::sandbox
