// The HTTP client's reading of status lines and headers, one line at a time as libcurl
// hands them over, and the redirect check on whatever Location arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors.h"
#include "httpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bucketdesk::AnswerHead head;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    const bool wasComplete = head.headersComplete;
    bool started = head.readHeaderLine(line);
    if (started && (head.headersComplete || head.interim)) std::abort();
    if (!wasComplete && head.headersComplete && head.status >= 300 && head.status <= 399 && !head.location.empty()) {
      try {
        bucketdesk::redirectRefusal("http://127.0.0.1:9400", head.location);
      } catch (const bucketdesk::HttpError&) {
      }
    }
  }
  return 0;
}
