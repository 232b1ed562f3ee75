/*
 * Compares the hand-written JSON writer for listing pages with nlohmann::json as the reference.
 * Each test gives the same items and marker to writtenAnswer and treeAnswer and expects identical
 * text, first over keys that need different escaping or hold broken UTF-8, then over page shapes
 * and extreme numbers. The last check uses one writer twice.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listingPage.h"

namespace bucketdesk::sandbox {
namespace {

using Json = nlohmann::ordered_json;

struct Item {
  std::string key, hash;
  std::int64_t fsize;
  std::string mimeType;
  std::int64_t putTime;
};

// The answer as a document tree dumps it: what the writer must give byte for byte.
std::string treeAnswer(const std::vector<Item>& items, const std::string& marker) {
  Json array = Json::array();
  for (const Item& item : items)
    array.push_back({{"key", item.key},
                     {"hash", item.hash},
                     {"fsize", item.fsize},
                     {"mimeType", item.mimeType},
                     {"putTime", item.putTime}});
  // An indent of -1 gives compact output, false leaves valid non-ASCII text unescaped, and replace
  // puts U+FFFD for invalid UTF-8 where the default handler would throw. ordered_json keeps the
  // members in the order written here, so marker comes before items.
  return Json{{"marker", marker}, {"items", std::move(array)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string writtenAnswer(const std::vector<Item>& items, const std::string& marker) {
  ListingPageWriter writer(items.size());
  for (const Item& item : items) writer.add(item.key, item.hash, item.fsize, item.mimeType, item.putTime);
  return writer.finish(marker);
}

TEST(ListingPage, KeysOfEveryEscapeClassAsTheTreeWritesThem) {
  std::string everyControl;
  // Starts at NUL, which is why the characters are appended one by one to a std::string and not
  // written as a C string.
  for (char c = 0; c < 0x20; ++c) everyControl += c;
  // Literals such as "a\x7f" "b" are split because a hex escape takes in every hex digit that
  // follows, so the b would become part of the number.
  const std::pair<const char*, std::string> keys[] = {
      {"plain", "photos/2024/IMG_0001.jpg"},
      {"empty", ""},
      {"quote and backslash", "a\"b\\c\\\"d"},
      {"slash stays", "a/b//c/"},
      {"every control character", "<" + everyControl + ">"},
      {"DEL stays", "a\x7f" "b"},
      {"two-byte UTF-8", "caf\xc3\xa9"},
      {"three-byte UTF-8", "\xe4\xb8\xad\xe6\x96\x87.txt"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"lone continuation byte", "a\x80" "b"},
      {"overlong form", "\xc0\xaf" "x"},
      {"surrogate encoded", "\xed\xa0\x80" "y"},
      {"cut short at the end", "z\xe4\xb8"},
      {"cut short in the middle", "\xe4\xb8" "ab\xc3"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80" "q"},
      {"bytes never in UTF-8", "\xf5\xfe\xff"},
      {"invalid then escapes", "\xff\"\n\xc3\xa9"},
  };
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    // The key also serves as the marker below, so both places where the writer escapes text see
    // it.
    const std::vector<Item> items{{key, "Fh8xVqod2MQ1mocfI4S4KpRL6D98", 12, "text/plain", 17000000000000000}};
    EXPECT_EQ(writtenAnswer(items, key), treeAnswer(items, key));
    std::string alone;
    appendJsonString(alone, key);
    EXPECT_EQ(alone, Json(key).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(ListingPage, PagesAsTheTreeWritesThem) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  const std::pair<const char*, std::vector<Item>> pages[] = {
      {"empty", {}},
      {"one", {{"a", "h", 0, "application/octet-stream", 0}}},
      {"several", {{"a", "h1", 1, "image/jpeg", 1}, {"b\tc", "h2", most, "text/plain; charset=\"x\"", least},
                   {"\xe4\xb8\xad", "", -1, "", most}}},
  };
  for (const auto& [name, items] : pages) {
    SCOPED_TRACE(name);
    for (const std::string marker : {"", "YQ==", "a\"b"}) EXPECT_EQ(writtenAnswer(items, marker), treeAnswer(items, marker));
  }
  // Items or a separator left over from the first page would show up as a difference in the
  // second.
  ListingPageWriter writer;
  writer.add("first", "h", 1, "t", 1);
  const std::string once = writer.finish("");
  writer.add("first", "h", 1, "t", 1);
  EXPECT_EQ(writer.finish(""), once) << "a writer starts afresh after finish()";
}

}  // namespace
}  // namespace bucketdesk::sandbox
