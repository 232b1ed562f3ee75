// The sandbox's listing query: the query text as cpp-httplib splits and decodes it, then
// the limit and the marker. A marker the service gave always leads back to its key.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "listingQuery.h"
#include "requestError.h"

namespace sandbox = bucketdesk::sandbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  sandbox::QueryParams params;
  httplib::detail::parse_query_text(query, params);
  try {
    std::size_t limit = sandbox::listingLimit(params);
    if (limit < 1 || limit > 1000) std::abort();
  } catch (const sandbox::RequestError& error) {
    if (error.status != 400) std::abort();
  }
  try {
    sandbox::listingAfter(params);
  } catch (const sandbox::RequestError& error) {
    if (error.status != 400) std::abort();
  }
  sandbox::QueryParams given{{"marker", sandbox::markerFor(query)}};
  if (sandbox::listingAfter(given) != query && !query.empty()) std::abort();
  return 0;
}
