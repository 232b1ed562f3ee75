/*
 * Feeds literal JSON answers to the listing reader and checks what comes back or how it is
 * refused. parseListing turns an answer into rows, a marker, folder prefixes and counts of the
 * elements it passed over. listingItemTexts returns the raw text of the same elements, and
 * outlineListing gives just the marker and counts, so several tests run these over one text and
 * compare the results. The main distinction is between a well-formed element of the wrong shape,
 * which is skipped and counted, and a malformed answer, which is refused whole with StorageError.
 * The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "errors.h"
#include "expectThrow.h"
#include "listing.h"

namespace bucketdesk {
namespace {

// Rows keep the order of the answer, so "b.txt" stays ahead of "a.txt". The hash is optional and
// the position of members does not matter: the last row finds its key after a nested object whose
// own "key" must not be taken for it.
TEST(Listing, ReadsRowsInOrder) {
  Listing listing = parseListing(R"({"marker":"","items":[
      {"key":"b.txt","hash":"h","fsize":1024,"mimeType":"text/plain","putTime":14486928001234567},
      {"key":"a.txt","fsize":0,"putTime":1234567},
      {"key":"中文.png","fsize":18446744073709551615,"putTime":99999999},
      {"extra":{"nested":[1,{"key":"ignored"}]},"key":"c","fsize":7,"putTime":170000000000000000,"hash":7}]})");
  // An ASSERT rather than an EXPECT, because the lines below index into rows and would read past
  // the end if some were absent.
  ASSERT_EQ(listing.rows.size(), 4u);
  EXPECT_EQ(listing.skipped, 0u);
  EXPECT_EQ(listing.rows[0].key, "b.txt");
  EXPECT_EQ(listing.rows[0].fsize, "1024");
  EXPECT_EQ(listing.rows[0].putTime, 1448692800);
  EXPECT_EQ(listing.rows[0].hash, "h");
  EXPECT_EQ(listing.rows[1].fsize, "0");
  EXPECT_EQ(listing.rows[1].hash, "");
  EXPECT_EQ(listing.rows[1].putTime, 0);
  EXPECT_EQ(listing.rows[2].key, "中文.png");
  // This is 2^64 - 1. Sizes are compared as text, so no digit is lost to a signed integer or a
  // double on the way.
  EXPECT_EQ(listing.rows[2].fsize, "18446744073709551615");
  EXPECT_EQ(listing.rows[2].putTime, 9);
  EXPECT_EQ(listing.rows[3].key, "c");
  // Eighteen digits less seven leave eleven, a value beyond 32 bits, so the seconds need a 64-bit
  // type.
  EXPECT_EQ(listing.rows[3].putTime, 17000000000);
  EXPECT_EQ(listing.rows[3].hash, "") << "a hash that is no string is none";
}

// The last seven digits are cut off, not rounded: "12345678" leaves 1, while "1234567" has nothing
// left and gives 0. A leading minus is kept and is not counted as a digit. Text with a fraction or
// exponent gives 0 even where its value is whole, as in "1.5e+16". The 27-digit case still has 20
// digits after the cut, 12345678901234567890, which exceeds the signed 64-bit maximum.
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

// A row needs a string key, a numeric fsize and a numeric putTime; hash may be absent. Four
// elements here are no objects and six are objects with a field missing or of the wrong type,
// which makes the ten skipped. Reading goes on after each, so "last" still becomes a row.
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

// These answers share one refusal message, whether the text is no JSON at all or valid JSON of
// another shape. A complete row does not rescue the truncated answer, and an "items" below the
// root does not count as the root's.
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
    // The try block lets the message be checked as well as the type. Without a throw, ADD_FAILURE
    // records the miss and the loop goes on to the next case; an exception of another type is not
    // caught here and fails the test.
    try {
      parseListing(text);
      ADD_FAILURE() << "accepted";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find("not a JSON object with an \"items\" array"), std::string::npos) << e.what();
    }
  }
}

// An absent, null or empty marker reads as the empty string. The marker may stand before or after
// the items, its escapes are decoded, and a "marker" inside an item is left alone.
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
  // Apart from null, a marker of another type refuses the answer, with a message of its own so
  // that it can be told from a malformed answer.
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

// The limit counts elements looked at, not rows produced. The text holds five: a row, 5, two rows
// and []. A limit of 2 thus gives one row and one skipped, a limit of 4 gives three and one, and a
// limit of 9 changes nothing over 5.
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
    // The raw texts must stop at the same element as the parser, so their number equals rows and
    // skipped together.
    EXPECT_EQ(listingItemTexts(text, maxItems).size(), rows + skipped);
  }
}

// Every value of an answer is checked, also the ones the reader passes over; numbers keep
// their text, strings their escapes decoded.
TEST(Listing, ChecksValuesAsStrictlyAsTheGrammar) {
  // Wraps one element in a complete answer. The rest goes between the closing bracket of the items
  // and the closing brace of the root, so a further member has to bring its own leading comma.
  auto answer = [](std::string element, std::string rest = "") {
    return R"({"items":[)" + element + "]" + rest + "}";
  };
  // The arguments are raw JSON, so a key has to carry its own quotes. The default time of 1 has
  // fewer than eight digits and therefore shows up as 0 in the expected rows.
  auto row = [&](std::string key, std::string size, std::string time = "1") {
    return answer(R"({"key":)" + key + R"(,"fsize":)" + size + R"(,"putTime":)" + time + "}");
  };
  // Numbers are checked for range even though their text is kept: 1e400 and 400 nines overflow a
  // double and refuse the answer, while 1e-400 merely underflows and is accepted. A putTime too
  // large for 64 bits is no error either; it gives 0 seconds. For a repeated member the last one
  // decides, even when it turns a usable row into a skipped one.
  struct Case {
    const char* name;
    std::string text;
    std::string rows;  // "key|fsize|putTime" each, joined by ";"; "!" for a refused answer
    std::size_t skipped = 0;
  } cases[] = {
      {"escapes decoded", row(R"("a\"b\\c\/d\n\t\u00e9\ud83d\ude00")", "1"), "a\"b\\c/d\n\t\u00e9\U0001F600|1|0"},
      {"non-ASCII key", row("\"中文/ключ\"", "1"), "中文/ключ|1|0"},
      {"escaped member names", R"({"it\u0065ms":[{"k\u0065y":"x","fsiz\u0065":2,"putTim\u0065":30000000}]})", "x|2|3"},
      {"negative zero", row(R"("z")", "-0"), "z|0|0"},
      {"fraction kept as text", row(R"("f")", "1.50e3"), "f|1.50e3|0"},
      {"beyond 2^53 exact", row(R"("b")", "9007199254740993"), "b|9007199254740993|0"},
      {"beyond 64 bits kept as text", row(R"("u")", "18446744073709551616"), "u|18446744073709551616|0"},
      {"below -2^63 kept as text", row(R"("n")", "-9223372036854775809"), "n|-9223372036854775809|0"},
      {"underflow to zero", row(R"("t")", "1e-400"), "t|1e-400|0"},
      {"time beyond 64 bits", row(R"("big")", "1", "123456789012345678901234567"), "big|1|0"},
      {"size overflowing a double", row(R"("o")", "1e400"), "!"},
      {"integer overflowing a double", row(R"("o")", std::string(400, '9')), "!"},
      {"overflow in a skipped member", answer(R"({"key":"a","fsize":1,"putTime":1,"x":-1e999})"), "!"},
      {"overflow in a skipped element", answer("[1e999]"), "!"},
      {"leading zero", row(R"("a")", "01"), "!"},
      {"bare fraction", row(R"("a")", "1."), "!"},
      {"plus sign", row(R"("a")", "+1"), "!"},
      {"missing exponent digits", answer("{}", R"(,"x":1e+)"), "!"},
      {"double comma in a skipped array", answer("", R"(,"extra":[1,,2])"), "!"},
      {"trailing comma", answer("1,"), "!"},
      {"missing colon in a skipped object", answer("", R"(,"extra":{"a" 1})"), "!"},
      {"cut literal", answer("", R"(,"extra":tru)"), "!"},
      {"unknown escape in a skipped string", answer("", R"(,"extra":"\x")"), "!"},
      {"lone low surrogate", answer("", R"(,"extra":"\udc00")"), "!"},
      {"high surrogate without its pair", answer("", R"(,"extra":"\ud800x")"), "!"},
      {"lone surrogate in a key", row(R"("\ud800")", "1"), "!"},
      {"control character in a string", answer("", ",\"extra\":\"a\tb\""), "!"},
      {"malformed member after the fields", answer(R"({"key":"a","fsize":1,"putTime":1,"hash":[})"), "!"},
      {"text after the root", answer("") + " x", "!"},
      {"member in an array", answer(R"(5,"putTime":1)"), "!"},
      {"member in an array after a read string", answer(R"({"key":"a","fsize":1,"putTime":1},"key":"b")"), "!"},
      {"colon after a read value", answer(R"({"key":"a":"b","fsize":1,"putTime":1})"), "!"},
      {"second root", answer("") + "{}", "!"},
      {"whitespace only", "  \n", "!"},
      {"whitespace around", " \t\r\n" + answer("") + "\n ", ""},
      {"repeated member, last one counts", answer(R"({"key":1,"key":"b","fsize":1,"putTime":1})"), "b|1|0"},
      {"repeated member, last one wrong", answer(R"({"key":"b","key":1,"fsize":1,"putTime":1})"), "", 1},
      {"null size", row(R"("a")", "null"), "", 1},
      {"true time", row(R"("a")", "1", "true"), "", 1},
      {"nested values skipped", answer(R"({"m":{"a":[true,false,null,-1.5E-3,"\u0041"]},"key":"k","fsize":3,"putTime":1})"),
       "k|3|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rows == "!") {
      try {
        Listing listing = parseListing(c.text);
        ADD_FAILURE() << "accepted with " << listing.rows.size() << " rows";
      } catch (const StorageError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("not a JSON object with an \"items\" array"));
      }
      // Without this the refused text would be parsed again below, outside the try, and the
      // exception would end the test before the remaining cases.
      continue;
    }
    Listing listing = parseListing(c.text);
    std::string rows;
    for (const ListingRow& r : listing.rows)
      rows += (rows.empty() ? "" : ";") + r.key + "|" + r.fsize + "|" + std::to_string(r.putTime);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(listing.skipped, c.skipped);
  }
}

// An element's text runs from its first to its last character: the spaces inside the first object
// stay, the whitespace around elements goes, and escapes are not decoded. Brackets and braces
// inside a string must not end an element, hence the key holding "]}". The member name is still
// matched after decoding, and "items2" or a nested "items" is not mistaken for the list.
TEST(Listing, ItemTextsAreAsSent) {
  const std::string text = " { \"marker\" : \"m\" , \"it\\u0065ms\" : [ {\"key\":\"a]}\\\"\" , \"fsize\":1.50e3,\"putTime\":1} ,"
                           "\n 5 , \"s\" ,[1,[2]],null,{\"nested\":{\"items\":[9]}}\t] , \"items2\":[7] } ";
  EXPECT_THAT(listingItemTexts(text),
              ::testing::ElementsAre(R"({"key":"a]}\"" , "fsize":1.50e3,"putTime":1})", "5", R"("s")", "[1,[2]]", "null",
                                     R"({"nested":{"items":[9]}})"));
  EXPECT_EQ(parseListing(text).items(), 6u);
  // A repeated "items" replaces the earlier list instead of adding to it.
  EXPECT_THAT(listingItemTexts(R"({"items":[1],"items":[2,3]})"), ::testing::ElementsAre("2", "3"));
  // Backslashes before a quote: an even run ends the string, an odd one escapes the quote.
  EXPECT_THAT(listingItemTexts(R"({"items":["k\\","\\\"]\\",{"a\\":"\""}],"marker":"m\\"})"),
              ::testing::ElementsAre(R"("k\\")", R"("\\\"]\\")", R"({"a\\":"\""})"));
  // Both literals stand for an m and a single backslash: the raw string holds the JSON escape, the
  // expected value the C++ one.
  EXPECT_EQ(outlineListing(R"({"items":["k\\","\\\"]\\"],"marker":"m\\"})")->marker, "m\\");
  EXPECT_EQ(outlineListing(R"({"items":["k\\","\\\"]\\"],"marker":"m\\"})")->items, 2u);
  EXPECT_THAT(listingItemTexts(R"({"items":[]})"), ::testing::IsEmpty());
}

// The outline has to give the marker and item count that a full parse gives, including decoded
// escapes, a repeated marker where the last one counts, and items that yield no row.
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
  // For text it cannot outline, such as an unclosed array, string or root, the function returns an
  // empty optional, where parseListing throws.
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
  // Entries are items plus prefixes, with the skipped ones of both included: six prefix elements
  // of which two are strings give two prefixes, four skipped and six entries. Null counts as
  // absent, and prefixes are kept as sent apart from decoded escapes, so "b//" keeps both slashes.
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
  // The limit applies to the prefixes too: with no items, a limit of 2 keeps two of the three.
  EXPECT_EQ(parseListing(R"({"items":[],"commonPrefixes":["a/","b/","c/"]})", 2).commonPrefixes.size(), 2u);
}

// Nesting depth is chosen by the sender, so it must not exhaust the call stack. The first text has
// no object at its root and is refused; the second is balanced, and its 50000 nested arrays form
// one element, which is skipped.
TEST(Listing, SurvivesHostileInput) {
  std::string deep(100000, '[');
  EXPECT_THROW(parseListing(deep), StorageError);
  std::string deepItems = "{\"items\":[" + std::string(50000, '[') + std::string(50000, ']') + "]}";
  EXPECT_EQ(parseListing(deepItems).skipped, 1u);
  // The length is given because a std::string built from the bare literal would end at the NUL and
  // test a shorter text.
  EXPECT_THROW(parseListing(std::string("{\"items\":[\0]}", 13)), StorageError);
}

// A NUL byte is no JSON anywhere; nothing after it is read as if the text ended there.
TEST(Listing, RefusesNulBytes) {
  // The first text is a complete answer followed by a NUL, which a reader that stops at the NUL
  // would accept.
  for (const std::string& text : {std::string("{\"items\":[]}\0", 13), std::string("{\"items\":[]}\0{\"x\":", 19),
                                 std::string("{\"items\":[\"a\0\"]}", 17)}) {
    // PrintToString escapes the NUL, so the trace shows where it stands.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_THROW(parseListing(text), StorageError);
  }
}

// Its speed is measured against a peer in bench/parse.cpp, not here.
TEST(Listing, ParsesOneHundredThousandItems) {
  std::string text = R"({"marker":"","items":[)";
  for (int i = 0; i < 100000; ++i) {
    // The comma goes before each element but the first, since a trailing one would have the whole
    // answer refused.
    if (i) text += ',';
    text += R"({"key":"folder/object-)" + std::to_string(i) +
            R"(.bin","hash":"Fh8xVqod2MQ1mocfI4S4KpRL6D98","fsize":)" + std::to_string(i * 37) +
            R"(,"mimeType":"application/octet-stream","putTime":)" + std::to_string(17000000000000000LL + i) + "}";
  }
  text += "]}";
  Listing listing = parseListing(text);
  ASSERT_EQ(listing.rows.size(), 100000u);
  // Checking the last row, with size 99999 * 37 = 3699963, shows that the fields still belong to
  // their own element at the far end of the text.
  EXPECT_EQ(listing.rows[99999].fsize, std::to_string(99999 * 37));
}

}  // namespace
}  // namespace bucketdesk
