#pragma once

#include <chrono>
#include <thread>

#include "sanitizers.h"

namespace bucketdesk::testing {

// How often waitFor() looks, and how long it looks at most unless told.
inline constexpr std::chrono::milliseconds kWaitStep{5};
inline constexpr std::chrono::seconds kWaitDeadline{10};

// Calls look() every few milliseconds until holds(value) is true or the deadline has
// passed (stretched under a sanitizer), and returns the last value looked at, so that
// the caller's own assertion on it fails with what was last seen.
template <class Look, class Holds>
auto waitFor(Look look, Holds holds, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline * kSanitizerSlowdown;
  while (true) {
    auto value = look();
    if (holds(value) || std::chrono::steady_clock::now() >= until) return value;
    std::this_thread::sleep_for(kWaitStep);
  }
}

// Calls done() every few milliseconds until it is true or the deadline has passed;
// returns its last value.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds deadline = kWaitDeadline) {
  return waitFor(done, [](bool held) { return held; }, deadline);
}

}  // namespace bucketdesk::testing
