#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "errors.h"
#include "expectThrow.h"
#include "listing.h"

namespace bucketdesk {
namespace {

TEST(Listing, ReadsRowsInOrder) {
  Listing listing = parseListing(R"({"marker":"","items":[
      {"key":"b.txt","hash":"h","fsize":1024,"mimeType":"text/plain","putTime":14486928001234567},
      {"key":"a.txt","fsize":0,"putTime":1234567},
      {"key":"中文.png","fsize":18446744073709551615,"putTime":99999999},
      {"extra":{"nested":[1,{"key":"ignored"}]},"key":"c","fsize":7,"putTime":170000000000000000}]})");
  ASSERT_EQ(listing.rows.size(), 4u);
  EXPECT_EQ(listing.skipped, 0u);
  EXPECT_EQ(listing.rows[0].key, "b.txt");
  EXPECT_EQ(listing.rows[0].fsize, "1024");
  EXPECT_EQ(listing.rows[0].putTime, 1448692800);
  EXPECT_EQ(listing.rows[1].fsize, "0");
  EXPECT_EQ(listing.rows[1].putTime, 0);
  EXPECT_EQ(listing.rows[2].key, "中文.png");
  EXPECT_EQ(listing.rows[2].fsize, "18446744073709551615");
  EXPECT_EQ(listing.rows[2].putTime, 9);
  EXPECT_EQ(listing.rows[3].key, "c");
  EXPECT_EQ(listing.rows[3].putTime, 17000000000);
}

TEST(Listing, PutTimeDropsSevenDigits) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"", 0},          {"1234567", 0},           {"12345678", 1},
      {"14486928001234567", 1448692800},          {"-14486928001234567", -1448692800},
      {"1.5e+16", 0},   {"123456789012345678901234567", 0},  // too large for 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(putTimeSeconds(c.text), c.seconds);
  }
}

TEST(Listing, SkipsAndCountsUnusableElements) {
  Listing listing = parseListing(R"({"items":[
      {"key":"first","fsize":1,"putTime":10000000},
      "a string", 5, null, [1,2],
      {"fsize":1,"putTime":1},
      {"key":"no size","putTime":1},
      {"key":"no time","fsize":1},
      {"key":7,"fsize":1,"putTime":1},
      {"key":"size as text","fsize":"1","putTime":1},
      {"key":"time as object","fsize":1,"putTime":{}},
      {"key":"last","fsize":2,"putTime":20000000}]})");
  ASSERT_EQ(listing.rows.size(), 2u);
  EXPECT_EQ(listing.rows[0].key, "first");
  EXPECT_EQ(listing.rows[1].key, "last");
  EXPECT_EQ(listing.skipped, 10u);
}

TEST(Listing, EmptyItemsGiveNoRows) {
  Listing listing = parseListing(R"({"marker":"","items":[]})");
  EXPECT_TRUE(listing.rows.empty());
  EXPECT_EQ(listing.skipped, 0u);
}

TEST(Listing, RejectsAnswersWithoutItemsArray) {
  const std::pair<const char*, const char*> cases[] = {
      {"the failure text", "error"},
      {"empty", ""},
      {"array at the top", R"([{"key":"a","fsize":1,"putTime":1}])"},
      {"no items", R"({"marker":"x"})"},
      {"items not an array", R"({"items":{"key":"a"}})"},
      {"items a string", R"({"items":"[]"})"},
      {"truncated", R"({"items":[{"key":"a","fsize":1,"putTime":1})"},
      {"nested items only", R"({"data":{"items":[]}})"},
      {"invalid UTF-8", "{\"items\":[{\"key\":\"\xff\"}]}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    try {
      parseListing(text);
      ADD_FAILURE() << "accepted";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find("not a JSON object with an \"items\" array"), std::string::npos) << e.what();
    }
  }
}

TEST(Listing, ReadsTheMarker) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"({"items":[]})"},
      {"", R"({"marker":null,"items":[]})"},
      {"", R"({"marker":"","items":[]})"},
      {"bWFya2Vy=", R"({"items":[],"marker":"bWFya2Vy="})"},
      {"a\"b", R"({"marker":"a\"b","items":[{"marker":"inner","key":"k","fsize":1,"putTime":1}]})"},
  };
  for (const auto& [marker, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseListing(text).marker, marker);
  }
  for (const char* text : {R"({"marker":5,"items":[]})", R"({"marker":{},"items":[]})", R"({"marker":true,"items":[]})"}) {
    SCOPED_TRACE(text);
    try {
      parseListing(text);
      ADD_FAILURE() << "accepted";
    } catch (const StorageError& e) {
      EXPECT_STREQ(e.what(), "The listing answer's \"marker\" is not a string");
    }
  }
}

TEST(Listing, TakesAtMostMaxItems) {
  const char* text = R"({"items":[{"key":"a","fsize":1,"putTime":1},5,{"key":"b","fsize":1,"putTime":1},)"
                     R"({"key":"c","fsize":1,"putTime":1},[]]})";
  const std::tuple<std::size_t, std::size_t, std::size_t> cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {4, 3, 1},
                                                                     {5, 3, 2}, {9, 3, 2}};
  for (const auto& [maxItems, rows, skipped] : cases) {
    SCOPED_TRACE(maxItems);
    Listing listing = parseListing(text, maxItems);
    EXPECT_EQ(listing.rows.size(), rows);
    EXPECT_EQ(listing.skipped, skipped);
    EXPECT_EQ(listingItemTexts(text, maxItems).size(), rows + skipped);
  }
}

TEST(Listing, ItemTextsAreAsSent) {
  const std::string text = " { \"marker\" : \"m\" , \"it\\u0065ms\" : [ {\"key\":\"a]}\\\"\" , \"fsize\":1.50e3,\"putTime\":1} ,"
                           "\n 5 , \"s\" ,[1,[2]],null,{\"nested\":{\"items\":[9]}}\t] , \"items2\":[7] } ";
  EXPECT_THAT(listingItemTexts(text),
              ::testing::ElementsAre(R"({"key":"a]}\"" , "fsize":1.50e3,"putTime":1})", "5", R"("s")", "[1,[2]]", "null",
                                     R"({"nested":{"items":[9]}})"));
  EXPECT_EQ(parseListing(text).items(), 6u);
  EXPECT_THAT(listingItemTexts(R"({"items":[1],"items":[2,3]})"), ::testing::ElementsAre("2", "3"));
  // Backslashes before a quote: an even run ends the string, an odd one escapes the quote.
  EXPECT_THAT(listingItemTexts(R"({"items":["k\\","\\\"]\\",{"a\\":"\""}],"marker":"m\\"})"),
              ::testing::ElementsAre(R"("k\\")", R"("\\\"]\\")", R"({"a\\":"\""})"));
  EXPECT_EQ(outlineListing(R"({"items":["k\\","\\\"]\\"],"marker":"m\\"})")->marker, "m\\");
  EXPECT_EQ(outlineListing(R"({"items":["k\\","\\\"]\\"],"marker":"m\\"})")->items, 2u);
  EXPECT_THAT(listingItemTexts(R"({"items":[]})"), ::testing::IsEmpty());
}

TEST(Listing, OutlineAgreesWithTheParser) {
  const char* answers[] = {
      R"({"marker":"M1","items":[{"key":"a","fsize":1,"putTime":1},5]})",
      R"({"items":[],"marker":""})",
      R"({"items":[{"key":"a","fsize":1,"putTime":1}]})",
      R"( { "items" : [ [ ] , { } ] , "marker" : "x\/y" , "marker" : "z" } )",
      R"({"marker":null,"items":[null]})",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    const Listing listing = parseListing(answer);
    const std::optional<ListingOutline> outline = outlineListing(answer);
    ASSERT_TRUE(outline);
    EXPECT_EQ(outline->marker, listing.marker);
    EXPECT_EQ(outline->items, listing.items());
  }
  for (const char* text : {"", "error", "[1]", R"({"items":[)", R"({"items":["unended)", R"({"marker":"m")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(outlineListing(text));
  }
}

// A listing with a delimiter: folders as "commonPrefixes" beside the items.
TEST(Listing, ReadsCommonPrefixes) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> prefixes;
    std::size_t skippedPrefixes;
    std::size_t entries;
  };
  const Case cases[] = {
      {"absent", R"({"items":[{"key":"a","fsize":1,"putTime":1}]})", {}, 0, 1},
      {"null", R"({"commonPrefixes":null,"items":[]})", {}, 0, 0},
      {"empty", R"({"items":[],"commonPrefixes":[]})", {}, 0, 0},
      {"before and after the items", R"({"commonPrefixes":["a/","b//"],"items":[{"key":"c","fsize":1,"putTime":1}]})",
       {"a/", "b//"}, 0, 3},
      {"non-ASCII and escaped", R"({"items":[],"commonPrefixes":["Fotos/Ärger/","\u00e9t\u00e9/","a\"b/"]})",
       {"Fotos/Ärger/", "été/", "a\"b/"}, 0, 3},
      {"elements that are no text", R"({"items":[],"commonPrefixes":["a/",5,null,{"p":"x/"},["y/"],"z/"]})",
       {"a/", "z/"}, 4, 6},
      {"a repeated member replaces the earlier one", R"({"commonPrefixes":["a/"],"items":[],"commonPrefixes":["b/"]})",
       {"b/"}, 0, 1},
      {"items' own members of that name are no folders", R"({"items":[{"key":"k","fsize":1,"putTime":1,"commonPrefixes":["x/"]}]})",
       {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listing listing = parseListing(c.text);
    EXPECT_EQ(listing.commonPrefixes, c.prefixes);
    EXPECT_EQ(listing.skippedPrefixes, c.skippedPrefixes);
    EXPECT_EQ(listing.entries(), c.entries);
    const std::optional<ListingOutline> outline = outlineListing(c.text);
    ASSERT_TRUE(outline);
    EXPECT_EQ(outline->entries(), listing.entries());
  }
  for (const char* text : {R"({"items":[],"commonPrefixes":"a/"})", R"({"items":[],"commonPrefixes":{"a":"/"}})",
                           R"({"items":[],"commonPrefixes":7})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW_MESSAGE(parseListing(text), StorageError, "The listing answer's \"commonPrefixes\" is not an array");
  }
  EXPECT_EQ(parseListing(R"({"items":[],"commonPrefixes":["a/","b/","c/"]})", 2).commonPrefixes.size(), 2u);
}

TEST(Listing, SurvivesHostileInput) {
  std::string deep(100000, '[');
  EXPECT_THROW(parseListing(deep), StorageError);
  std::string deepItems = "{\"items\":[" + std::string(50000, '[') + std::string(50000, ']') + "]}";
  EXPECT_EQ(parseListing(deepItems).skipped, 1u);
  EXPECT_THROW(parseListing(std::string("{\"items\":[\0]}", 13)), StorageError);
}

// Its speed is measured against a peer in bench/parse.cpp, not here.
TEST(Listing, ParsesOneHundredThousandItems) {
  std::string text = R"({"marker":"","items":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ',';
    text += R"({"key":"folder/object-)" + std::to_string(i) +
            R"(.bin","hash":"Fh8xVqod2MQ1mocfI4S4KpRL6D98","fsize":)" + std::to_string(i * 37) +
            R"(,"mimeType":"application/octet-stream","putTime":)" + std::to_string(17000000000000000LL + i) + "}";
  }
  text += "]}";
  Listing listing = parseListing(text);
  ASSERT_EQ(listing.rows.size(), 100000u);
  EXPECT_EQ(listing.rows[99999].fsize, std::to_string(99999 * 37));
}

}  // namespace
}  // namespace bucketdesk
