#pragma once

#include <cstddef>
#include <map>
#include <string>

// The listing's query parameters, independent of the HTTP front.
namespace bucketdesk::sandbox {

// A query's parameters, percent-decoded, in the order received.
using QueryParams = std::multimap<std::string, std::string>;

// "limit": 1 to 1000, 1000 when absent. Raises RequestError (400) otherwise.
std::size_t listingLimit(const QueryParams& params);

// A marker is the Base64 of the last key given; it means nothing else.
std::string markerFor(const std::string& key);

// The key after which "marker" continues, "" without one. Raises RequestError (400)
// for a marker that this service cannot have given.
std::string listingAfter(const QueryParams& params);

}  // namespace bucketdesk::sandbox
