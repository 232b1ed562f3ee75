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

  // The elements of "items" that were read: rows and skipped ones.
  std::size_t items() const { return rows.size() + skipped; }
};

// What parseListing() raises for an answer without any text.
class EmptyListingAnswer : public StorageError {
 public:
  using StorageError::StorageError;
};

// Parses a listing answer. Raises StorageError when the text is not a JSON object
// with an "items" array, or when its "marker" is neither a string nor null. Elements
// that are not objects, or lack "key" (string), "fsize" or "putTime" (numbers), are
// skipped and counted; a "hash" that is not a string is read as none. Elements after the first maxItems are ignored.
Listing parseListing(std::string_view answer, std::size_t maxItems = SIZE_MAX);

// The first maxItems elements of the answer's "items" array, each exactly as the text
// holds it. The answer must be one that parseListing() accepts.
std::vector<std::string_view> listingItemTexts(std::string_view answer, std::size_t maxItems = SIZE_MAX);

// What a quick look at a listing answer finds without reading its items.
struct ListingOutline {
  std::string marker;
  std::size_t items = 0;  // the elements of "items"
};

// The answer's marker and number of items, found faster than parseListing() reads them;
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
