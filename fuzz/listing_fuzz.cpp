// The listing parser on any answer text: rows or a StorageError, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors.h"
#include "listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    bucketdesk::Listing listing = bucketdesk::parseListing(text);
    for (const auto& row : listing.rows)
      if (row.fsize.empty()) std::abort();  // a row always shows a size
  } catch (const bucketdesk::StorageError&) {
  }
  bucketdesk::putTimeSeconds(text);
  return 0;
}
