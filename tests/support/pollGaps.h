#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The gaps between a loop's OnPoll calls while it works. The loop calls it at least every
// 50 ms, but a loaded machine now and then keeps a process off its core for longer than
// that, so a test asks that nearly every gap keeps the bound (a poll timeout that is too
// long breaks most of them) and that none is as long as a wait of the program's own. A
// run judged so lasts long enough for kJudged gaps at the bound, so that a loop polling
// at three times the bound fails on most of them.
class PollGaps {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kJudged = 20;

  // Counts a call; go says what the handler returns.
  std::function<bool()> handler(std::function<bool()> go = [] { return true; }) {
    return [this, go] {
      tick();
      return go();
    };
  }
  void tick() {
    const Clock::time_point now = Clock::now();
    gaps.push_back(now - last);
    last = now;
  }

  int calls() const { return static_cast<int>(gaps.size()); }
  Clock::duration longest() const {
    return gaps.empty() ? Clock::duration{} : *std::max_element(gaps.begin(), gaps.end());
  }
  // Gaps longer than bound.
  std::size_t over(Clock::duration bound) const {
    return static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [&](auto gap) { return gap > bound; }));
  }
  // How many of them the machine's scheduling may account for: one in ten, at least three
  // (a short run under a loaded suite has few gaps, and a poll timeout that is too long
  // still breaks most of them).
  std::size_t scheduling() const { return std::max<std::size_t>(3, gaps.size() / 10); }
  // Every gap in milliseconds, for a failure's message.
  std::string text() const {
    std::string all;
    for (Clock::duration gap : gaps)
      all += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) + " ";
    return all;
  }

 private:
  Clock::time_point last = Clock::now();
  std::vector<Clock::duration> gaps;
};

// Enough gaps to judge, nearly every one within bound, and none beyond the longest a
// descheduled process shows.
#define EXPECT_POLLED_EVERY(gaps, bound)                                                        \
  do {                                                                                          \
    EXPECT_GE((gaps).calls(), PollGaps::kJudged) << "gaps (ms): " << (gaps).text();             \
    EXPECT_LE((gaps).over(bound), (gaps).scheduling()) << "gaps (ms): " << (gaps).text();       \
    EXPECT_LE((gaps).longest(), std::chrono::milliseconds(500)) << "gaps (ms): " << (gaps).text(); \
  } while (0)
