/*
 * Reads a listing's page size and starting key from its query, and makes the marker from which the
 * next page's query finds its way back to that key.
 */
#include "listingQuery.h"

#include <algorithm>
#include <cctype>

#include "crypto.h"
#include "requestError.h"

namespace bucketdesk::sandbox {
namespace {

constexpr std::size_t kMaxLimit = 1000;

// The first value of name, "" when absent.
std::string firstValue(const QueryParams& params, const std::string& name) {
  auto found = params.find(name);
  return found == params.end() ? "" : found->second;
}

}  // namespace

std::size_t listingLimit(const QueryParams& params) {
  if (params.find("limit") == params.end()) return kMaxLimit;
  std::string text = firstValue(params, "limit");
  // Four digits at most keep stoul from overflowing. "0" and "1001" fail the range check below, as
  // does the 0 that "", "-5" or "10a" becomes.
  bool digits = !text.empty() && text.size() <= 4 &&
                std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  std::size_t limit = digits ? std::stoul(text) : 0;
  if (limit < 1 || limit > kMaxLimit) throw RequestError(400, "limit is a whole number from 1 to 1000");
  return limit;
}

std::string markerFor(const std::string& key) { return crypto::base64UrlSafe(key); }

std::string listingAfter(const QueryParams& params) {
  std::string marker = firstValue(params, "marker");
  if (marker.empty()) return "";
  // Whether the key still exists is not checked.
  auto key = crypto::base64Decode(marker);
  if (!key) throw RequestError(400, "the marker is not one this service gave");
  return *key;
}

}  // namespace bucketdesk::sandbox
