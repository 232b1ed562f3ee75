// The listing parser on any answer text: rows or a StorageError, nothing else; while the
// earlier reader remains, both must read every text alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "errors.h"
#include "listing.h"

namespace {

std::optional<bucketdesk::Listing> read(bucketdesk::Listing (*reader)(std::string_view, std::size_t),
                                        std::string_view text, std::size_t maxItems) {
  try {
    return reader(text, maxItems);
  } catch (const bucketdesk::StorageError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t maxItems = size > 0 ? data[0] % 8 : SIZE_MAX;
  auto fast = read(&bucketdesk::parseListing, text, maxItems);
  auto sax = read(&bucketdesk::parseListingWithSax, text, maxItems);
  // The earlier reader takes a NUL byte for the end of the text; no JSON holds one.
  if (text.find('\0') != std::string_view::npos) {
    if (fast) std::abort();
    return 0;
  }
  if (fast.has_value() != sax.has_value()) std::abort();
  if (fast) {
    if (fast->marker != sax->marker || fast->skipped != sax->skipped || fast->rows.size() != sax->rows.size())
      std::abort();
    for (std::size_t i = 0; i < fast->rows.size(); ++i) {
      const auto& a = fast->rows[i];
      const auto& b = sax->rows[i];
      if (a.key != b.key || a.fsize != b.fsize || a.putTime != b.putTime) std::abort();
      if (a.fsize.empty()) std::abort();  // a row always shows a size
    }
  }
  bucketdesk::putTimeSeconds(text);
  return 0;
}
