#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace bucketdesk {

// A token bucket: bytes per second for everything that takes from it together, with a
// burst of a twentieth of a second, so that the rate is smooth within each second.
// One thread only (a request loop's).
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimit(std::int64_t bytesPerSecond);

  // How many of wanted bytes may go now: up to what the bucket holds, or with whole all
  // of them once it holds any (a piece that cannot be split runs the bucket into debt,
  // which the next ones wait out). 0 means wait (untilAvailable).
  std::size_t take(std::size_t wanted, bool whole);
  // Returns bytes taken that did not go after all (a body whose bytes were not ready).
  void giveBack(std::size_t unused) { tokens += static_cast<double>(unused); }
  // How long until take() gives anything.
  Clock::duration untilAvailable();
  std::int64_t bytesPerSecond() const { return rate; }

 private:
  void refill();
  std::int64_t rate;
  double tokens;
  double burst;
  Clock::time_point filled;
};

// The limits of one run: sending and receiving counted apart; nullptr for no limit.
struct RateLimits {
  std::shared_ptr<RateLimit> send;
  std::shared_ptr<RateLimit> receive;
};

// Bytes per second of "4M:1M" (sending, then receiving), "512K", "4M", "1G" or a number
// of bytes, "K" being 1024; one rate stands for both. 0 or "" is no limit, on either
// side of ":" for that side. Raises std::invalid_argument with a message that says
// what is wrong.
std::pair<std::int64_t, std::int64_t> parseRates(const std::string& text);

struct Settings;

// The setting's text of a pair of rates, which parseRates() reads back: "4M:1M", "512K"
// for the same rate both ways, "0:1M"; "" for no limit at all.
std::string ratesSetting(std::pair<std::int64_t, std::int64_t> rates);

// Limits made from parseRates()'s pair, or from the setting bwlimit.
RateLimits rateLimits(std::pair<std::int64_t, std::int64_t> rates);
RateLimits rateLimits(const Settings& settings);

// "4 MiB/s", "512 KiB/s", "1000 B/s"
std::string rateText(std::int64_t bytesPerSecond);

}  // namespace bucketdesk
