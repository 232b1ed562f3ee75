// The token bucket that caps the bytes per second of a run's transfers.

#include "rateLimit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "settings.h"

namespace bucketdesk {
namespace {

constexpr double kBurstSeconds = 0.05;
// The bucket holds at least this much, so that one read of a connection (16 KiB) fits.
constexpr double kSmallestBurst = 16 * 1024;

std::int64_t parseRate(std::string_view text, const std::string& whole) {
  if (text.empty()) return 0;
  double number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (error != std::errc() || stop == text.data() || number < 0)
    throw std::invalid_argument("\"" + whole + "\" is not a rate: write bytes per second as 512K, 4M or 4M:1M");
  std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  if (unit.ends_with("/s")) unit.remove_suffix(2);
  double factor = 1;
  if (unit == "K" || unit == "k" || unit == "KiB") factor = 1024;
  else if (unit == "M" || unit == "m" || unit == "MiB") factor = 1024.0 * 1024;
  else if (unit == "G" || unit == "g" || unit == "GiB") factor = 1024.0 * 1024 * 1024;
  else if (!unit.empty() && unit != "B" && unit != "b")
    throw std::invalid_argument("\"" + whole + "\" has an unknown unit \"" + std::string(unit) +
                                "\": use K, M or G (1024 bytes, 1024 K, 1024 M per second)");
  const double bytes = std::round(number * factor);
  if (bytes > 1e15) throw std::invalid_argument("\"" + whole + "\" is too large a rate");
  if (bytes < 1 && number > 0) throw std::invalid_argument("\"" + whole + "\" is less than a byte per second");
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

RateLimit::RateLimit(std::int64_t bytesPerSecond)
    : rate(std::max<std::int64_t>(bytesPerSecond, 1)),
      tokens(0),
      burst(std::max(kSmallestBurst, static_cast<double>(rate) * kBurstSeconds)),
      filled(Clock::now()) {
  tokens = burst;
}

void RateLimit::refill() {
  const Clock::time_point now = Clock::now();
  tokens = std::min(burst, tokens + std::chrono::duration<double>(now - filled).count() * static_cast<double>(rate));
  filled = now;
}

std::size_t RateLimit::take(std::size_t wanted, bool whole) {
  refill();
  if (tokens < 1 || wanted == 0) return 0;
  const std::size_t given = whole ? wanted : std::min(wanted, static_cast<std::size_t>(tokens));
  tokens -= static_cast<double>(given);
  return given;
}

RateLimit::Clock::duration RateLimit::untilAvailable() {
  refill();
  if (tokens >= 1) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((1 - tokens) / static_cast<double>(rate)));
}

std::pair<std::int64_t, std::int64_t> parseRates(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    const std::int64_t both = parseRate(text, text);
    return {both, both};
  }
  return {parseRate(std::string_view(text).substr(0, colon), text),
          parseRate(std::string_view(text).substr(colon + 1), text)};
}

RateLimits rateLimits(std::pair<std::int64_t, std::int64_t> rates) {
  RateLimits limits;
  if (rates.first > 0) limits.send = std::make_shared<RateLimit>(rates.first);
  if (rates.second > 0) limits.receive = std::make_shared<RateLimit>(rates.second);
  return limits;
}

RateLimits rateLimits(const Settings& settings) { return rateLimits({settings.sendRate, settings.receiveRate}); }

std::string ratesSetting(std::pair<std::int64_t, std::int64_t> rates) {
  auto one = [](std::int64_t rate) {
    const char* units = "KMG";
    int unit = -1;
    while (unit < 2 && rate > 0 && rate % 1024 == 0) rate /= 1024, ++unit;
    return std::to_string(rate) + (unit < 0 ? "" : std::string(1, units[unit]));
  };
  if (rates.first <= 0 && rates.second <= 0) return "";
  return rates.first == rates.second ? one(rates.first) : one(std::max<std::int64_t>(rates.first, 0)) + ":" +
                                                              one(std::max<std::int64_t>(rates.second, 0));
}

std::string rateText(std::int64_t bytesPerSecond) {
  const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  double value = static_cast<double>(bytesPerSecond);
  int unit = 0;
  while (value >= 1024 && unit < 3) value /= 1024, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace bucketdesk
