#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace bucketdesk::testing {

// The calling thread's id, for readyWaitOf().
inline pid_t currentThreadId() { return ::gettid(); }

// How long a thread of this process has waited, ready to run, for a core since it started
// (the second field of its schedstat); zero where the kernel keeps no such count. A delay
// less the ready wait over it is what the thread's own work and waits made of it, without
// the time other programs held the cores of a loaded machine.
inline std::chrono::nanoseconds readyWaitOf(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  long long onCore = 0, waiting = 0;
  if (!(stat >> onCore >> waiting)) return {};
  return std::chrono::nanoseconds(waiting);
}

// A wall-clock delay less the ready wait over it (readyAt and readyThen: readyWaitOf() at
// its start and end), never below zero.
template <typename Duration>
Duration ownPartOf(Duration delay, std::chrono::nanoseconds readyAt, std::chrono::nanoseconds readyThen) {
  const auto own = delay - std::chrono::duration_cast<Duration>(readyThen - readyAt);
  return own < Duration::zero() ? Duration::zero() : own;
}

}  // namespace bucketdesk::testing
