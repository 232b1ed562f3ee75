#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bucketdesk {

// One object of a listing answer, as the views show it.
struct ListingRow {
  std::string key;
  std::string fsize;       // the number in plain decimal digits
  std::int64_t putTime;    // seconds since 1970-01-01 UTC, truncated
};

struct Listing {
  std::vector<ListingRow> rows;  // in the order of "items"
  std::size_t skipped = 0;       // elements that are not objects or lack a usable member
};

// Parses a listing answer. Raises StorageError when the text is not a JSON object
// with an "items" array. Elements that are not objects, or lack "key" (string),
// "fsize" or "putTime" (numbers), are skipped and counted.
Listing parseListing(std::string_view answer);

// putTime's decimal text with its last 7 digits dropped, read as seconds (0 when
// nothing usable is left).
std::int64_t putTimeSeconds(std::string_view putTimeText);

}  // namespace bucketdesk
