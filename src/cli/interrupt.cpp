#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace bucketdesk::cli {
namespace {

// Written by the handler, read by the requests' poll on whichever thread runs them: a
// lock-free atomic is safe for both.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void noteSignal(int signal) { received.store(signal, std::memory_order_relaxed); }

std::atomic<bool> walkAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void noteWalk(int) { walkAsked.store(true, std::memory_order_relaxed); }

}  // namespace

void watchInterrupts() {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() { return received.load(std::memory_order_relaxed); }

bool keepRunning() { return interruptSignal() == 0; }

void watchWalkRequests() {
  struct sigaction action {};
  action.sa_handler = noteWalk;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
}

bool walkAgainAsked() { return walkAsked.exchange(false, std::memory_order_relaxed); }

}  // namespace bucketdesk::cli
