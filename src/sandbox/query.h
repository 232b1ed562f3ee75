#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A request target's query and the listing's parameters in it, independent of how the
// request arrived.
namespace bucketdesk::sandbox {

// Percent-decodes; in a query "+" is a blank too. A "%" without two hex digits stays.
std::string decoded(std::string_view text, bool query);

// The decoded value of the query parameter name in target, if present (the first one).
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);

// "limit": 1 to 1000, 1000 when absent. Raises RequestError (400) otherwise.
std::size_t listingLimit(std::string_view target);

// A marker is the Base64 of the last key given; it means nothing else.
std::string markerFor(const std::string& key);

// The key after which "marker" continues, "" without one. Raises RequestError (400)
// for a marker that this service cannot have given.
std::string listingAfter(std::string_view target);

}  // namespace bucketdesk::sandbox
