#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace bucketdesk {

// One object of a listing answer, as the views show it.
struct ListingRow {
  std::string key;
  std::string fsize;       // the number in plain decimal digits
  std::int64_t putTime;    // seconds since 1970-01-01 UTC, truncated
  std::string hash;        // the service's content hash; empty when the answer gave none
};

struct Listing {
  std::vector<ListingRow> rows;  // in the order of "items"
  std::size_t skipped = 0;       // elements that are not objects or lack a usable member
  std::string marker;            // where the next page starts; empty when no more follow
  // A listing with a delimiter: the distinct leading parts of the keys that hold it
  // after the prefix, each ending in the delimiter, in the order of "commonPrefixes".
  std::vector<std::string> commonPrefixes;
  std::size_t skippedPrefixes = 0;  // elements of "commonPrefixes" that are not strings

  // The elements of "items" that were read: rows and skipped ones.
  std::size_t items() const { return rows.size() + skipped; }
  // What a page's limit counts: the elements of "items" and of "commonPrefixes".
  std::size_t entries() const { return items() + commonPrefixes.size() + skippedPrefixes; }
};

// What parseListing() raises for an answer without any text.
class EmptyListingAnswer : public StorageError {
 public:
  using StorageError::StorageError;
};

// Parses a listing answer. Raises StorageError when the text is not a JSON object
// with an "items" array, when its "marker" is neither a string nor null, or when a
// "commonPrefixes" member is neither an array nor null. Elements that are not objects,
// or lack "key" (string), "fsize" or "putTime" (numbers), are skipped and counted, and
// so are elements of "commonPrefixes" that are not strings; a "hash" that is not a
// string is read as none. Elements of either array after its first maxItems are ignored.
Listing parseListing(std::string_view answer, std::size_t maxItems = SIZE_MAX);

// The first maxItems elements of the answer's "items" array, each exactly as the text
// holds it. The answer must be one that parseListing() accepts.
std::vector<std::string_view> listingItemTexts(std::string_view answer, std::size_t maxItems = SIZE_MAX);

// What a quick look at a listing answer finds without reading its items.
struct ListingOutline {
  std::string marker;
  std::size_t items = 0;           // the elements of "items"
  std::size_t commonPrefixes = 0;  // the elements of "commonPrefixes"

  std::size_t entries() const { return items + commonPrefixes; }
};

// The answer's marker and number of items and common prefixes, found faster than parseListing() reads them;
// nothing when the text plainly is no listing answer. For every answer that
// parseListing() accepts, the two agree.
std::optional<ListingOutline> outlineListing(std::string_view answer);

// One answer of a paged listing: the text as received and what parseListing() read.
struct ListingPage {
  std::string answer;
  Listing listing;
};

// putTime's decimal text with its last 7 digits dropped, read as seconds (0 when
// nothing usable is left).
std::int64_t putTimeSeconds(std::string_view putTimeText);

}  // namespace bucketdesk
