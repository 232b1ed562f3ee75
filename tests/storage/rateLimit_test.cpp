/*
 * Checks how transfer rates are read from text, written back as a setting and shown to people, and
 * how the limiter paces bytes. The text tests are tables of exact values, while the limiter runs
 * against the real clock, so its timing is checked with bounds.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "rateLimit.h"

namespace bucketdesk::testing {
namespace {

// One value sets both directions; a colon splits send from receive, and a side left empty is 0.
// Units are powers of 1024, so "1.5M" is 1572864, written 3 << 19.
TEST(ParseRatesTest, ReadsEachForm) {
  struct Case {
    const char* text;
    std::int64_t send, receive;
  } cases[] = {
      {"512K", 512 << 10, 512 << 10}, {"4M", 4 << 20, 4 << 20},     {"1G", 1 << 30, 1 << 30},
      {"1000", 1000, 1000},           {"1.5M", 3 << 19, 3 << 19},   {"4M:1M", 4 << 20, 1 << 20},
      {"0:1M", 0, 1 << 20},           {":1M", 0, 1 << 20},          {"4M:", 4 << 20, 0},
      {"0", 0, 0},                    {"2MiB/s", 2 << 20, 2 << 20}, {"64k", 64 << 10, 64 << 10},
  };
  for (const Case& row : cases) {
    const auto [send, receive] = parseRates(row.text);
    EXPECT_EQ(send, row.send) << row.text;
    EXPECT_EQ(receive, row.receive) << row.text;
  }
  // "0.1" is less than one whole byte and is refused, although a plain "0" is accepted.
  for (const char* wrong : {"fast", "4X", "-1M", "4M:1M:2M", "0.1"}) {
    EXPECT_THROW(parseRates(wrong), std::invalid_argument) << wrong;
  }
}

// The setting's text of each pair of rates, and parseRates() reads it back.
TEST(RatesSettingTest, WritesWhatParseRatesReadsBack) {
  // The text keeps whole numbers: 3 << 19 becomes "1536K", not "1.5M".
  struct Case {
    std::int64_t send, receive;
    const char* text;
  } cases[] = {
      {0, 0, ""},           {512 << 10, 512 << 10, "512K"}, {4 << 20, 1 << 20, "4M:1M"},
      {0, 1 << 20, "0:1M"}, {1 << 30, 0, "1G:0"},            {1000, 1000, "1000"},
      {3 << 19, 3 << 19, "1536K"}, {5LL << 40, 1, "5120G:1"},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(ratesSetting({row.send, row.receive}), row.text);
    EXPECT_EQ(parseRates(row.text), std::make_pair(row.send, row.receive)) << row.text;
  }
}

TEST(RateLimitTest, GivesTheRateAndNoMore) {
  constexpr std::int64_t kRate = 4 << 20;
  RateLimit limit(kRate);
  const auto start = RateLimit::Clock::now();
  std::int64_t given = 0;
  while (RateLimit::Clock::now() - start < std::chrono::milliseconds(300)) {
    if (const std::size_t now = limit.take(65536, false); now > 0) given += static_cast<std::int64_t>(now);
    else std::this_thread::sleep_for(limit.untilAvailable());
  }
  // Measured again after the loop, because the last sleep may run past 300 ms.
  const double seconds = std::chrono::duration<double>(RateLimit::Clock::now() - start).count();
  // The burst (a twentieth of a second) comes on top of the rate.
  EXPECT_LE(given, static_cast<std::int64_t>(kRate * (seconds + 0.05)) + 1);
  EXPECT_GE(given, static_cast<std::int64_t>(kRate * seconds * 0.9));
}

TEST(RateLimitTest, AWholePieceRunsIntoDebtThatTheNextWaitsOut) {
  RateLimit limit(1 << 20);
  // A twentieth of a second covers about 52 KB of this 1 MiB, leaving roughly 0.95 s of debt.
  EXPECT_EQ(limit.take(1 << 20, true), std::size_t{1} << 20) << "taken whole while the bucket held bytes";
  EXPECT_EQ(limit.take(1, true), 0u);
  EXPECT_GT(limit.untilAvailable(), std::chrono::milliseconds(800));
}

TEST(RateTextTest, SaysTheRateInBinaryUnits) {
  EXPECT_EQ(rateText(4 << 20), "4 MiB/s");
  EXPECT_EQ(rateText(512 << 10), "512 KiB/s");
  EXPECT_EQ(rateText(1000), "1000 B/s");
  EXPECT_EQ(rateText(3 << 19), "1.5 MiB/s");
}

}  // namespace
}  // namespace bucketdesk::testing
