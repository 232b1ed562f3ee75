#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A listing answer written straight into its text as the rows come, without a document
// tree: {"marker":M,"items":[{"key":K,"hash":H,"fsize":N,"mimeType":T,"putTime":N},...]}
// (with ,"commonPrefixes":[P,...] before the closing brace for a listing with a delimiter),
// byte for byte what nlohmann's dump(-1, ' ', false, replace) gives for that object.
namespace bucketdesk::sandbox {

// Appends text as a JSON string: '"', '\\' and control characters escaped (\b \f \n \r \t,
// the others as \u00xx), UTF-8 as it stands, any byte that is no part of valid UTF-8
// replaced by U+FFFD as that dump does.
void appendJsonString(std::string& out, std::string_view text);

class ListingPageWriter {
 public:
  // expectedItems reserves room once, for pages of that many rows. With commonPrefixes,
  // the answer ends in "commonPrefixes":[...] after the items (a listing with a delimiter).
  explicit ListingPageWriter(std::size_t expectedItems = 0, bool commonPrefixes = false);

  void add(std::string_view key, std::string_view hash, std::int64_t fsize, std::string_view mimeType,
           std::int64_t putTime);
  void addPrefix(std::string_view prefix);
  // The whole answer; the writer is empty afterwards.
  std::string finish(std::string_view marker);

 private:
  std::string items;  // the elements of "items", comma-separated
  bool first = true;
  bool withPrefixes;
  std::string prefixes;  // the elements of "commonPrefixes", comma-separated
};

}  // namespace bucketdesk::sandbox
