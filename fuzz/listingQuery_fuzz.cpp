// The sandbox's listing query: the input as the query of a request target, its limit and
// its marker. A marker the service gave always leads back to its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "query.h"
#include "requestError.h"

namespace sandbox = bucketdesk::sandbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string target = "/list?" + text;
  for (const char* name : {"bucket", "prefix", "limit", "marker"}) sandbox::queryParameter(target, name);
  try {
    std::size_t limit = sandbox::listingLimit(target);
    if (limit < 1 || limit > 1000) std::abort();
  } catch (const sandbox::RequestError& error) {
    if (error.status != 400) std::abort();
  }
  try {
    sandbox::listingAfter(target);
  } catch (const sandbox::RequestError& error) {
    if (error.status != 400) std::abort();
  }
  if (!text.empty() && sandbox::listingAfter("/list?bucket=b&marker=" + sandbox::markerFor(text)) != text) std::abort();
  return 0;
}
