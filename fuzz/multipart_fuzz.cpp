// The sandbox's multipart reader. The input's first line is the Content-Type; the rest
// is the body, fed in pieces whose size the second byte chooses, so that delimiters fall
// across piece edges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "multipart.h"

using bucketdesk::sandbox::MultipartReader;
using bucketdesk::sandbox::PartHeader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64 * (1 + data[1] % 16);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto end = text.find('\n');
  if (end == std::string_view::npos) return 0;
  auto boundary = bucketdesk::sandbox::multipartBoundary(std::string(text.substr(0, end)));
  if (!boundary) return 0;
  std::string_view body = text.substr(end + 1);

  std::size_t content = 0;
  MultipartReader reader(
      *boundary, [](const PartHeader&) {}, [&](std::string_view bytes) { content += bytes.size(); });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!reader.feed(body.substr(at, piece))) break;
  }
  if (content > body.size()) std::abort();  // the parts' bytes come from the body
  return 0;
}
