/*
 * Decides whether and when a failed operation is tried again, and drives the tries either in a
 * plain loop or on a request loop. Both drivers hand each failure to a Retrier, which counts the
 * transient ones, asks its policy for a wait and reports the retry before that wait begins. A
 * failure that is not transient, or that uses up the tries, reaches the caller unchanged.
 */
#include "retry.h"

#include <algorithm>
#include <memory>
#include <random>

#include "errors.h"
#include "requestLoop.h"
#include "text.h"
#include "trace.h"

namespace bucketdesk {

// Doubles from firstWait, caps, then takes off a random part of up to a quarter so that clients
// failing together spread out. With 500 ms first and 3000 ms longest, retry 4 doubles to 4000, is
// capped to 3000 and ends between 2250 and 3000.
std::chrono::milliseconds RetryPolicy::waitBefore(int retry) const {
  std::chrono::milliseconds wait = firstWait;
  // Stopping at longestWait also keeps a high retry number from overflowing the wait.
  for (int i = 1; i < retry && wait < longestWait; ++i) wait *= 2;
  wait = std::min(wait, longestWait);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<long long> cut(0, wait.count() / 4);
  return wait - std::chrono::milliseconds(cut(random));
}

bool isTransient(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& http) {
    return http.transient();
  } catch (...) {
    return false;
  }
}

std::string retryMessage(const std::string& name, std::chrono::milliseconds wait, const std::string& reason) {
  // Whole seconds as people read a countdown; a wait under a second in milliseconds.
  std::string after = wait < std::chrono::seconds(1) ? std::to_string(wait.count()) + " ms"
                                                     : std::to_string((wait.count() + 500) / 1000) + " s";
  return "retrying " + name + " in " + after + ": " + reason;
}

Retrier::Retrier(RetryPolicy policy, RetryEvent onRetry, std::string name) :
    policy(policy), onRetry(std::move(onRetry)), name(std::move(name)) {}

std::optional<std::chrono::milliseconds> Retrier::retryAfter(std::exception_ptr failure) {
  // Only transient failures are counted, and tries includes the first one: with 3, two failures
  // get a wait and the third ends it.
  if (!isTransient(failure) || ++failures >= policy.tries) return std::nullopt;
  return tell(policy.waitBefore(failures), failure);
}

// Leaves failures alone, so a restart uses up no try; it repeats the current wait, or has none
// before the first counted failure.
std::chrono::milliseconds Retrier::restartAfter(std::exception_ptr failure) {
  return tell(failures == 0 ? std::chrono::milliseconds(0) : policy.waitBefore(failures), failure);
}

std::chrono::milliseconds Retrier::tell(std::chrono::milliseconds wait, std::exception_ptr failure) {
  ++retried;
  const std::string reason = messageOf(failure);
  trace::message("retrying " + printableText(name) + ": " + reason);
  if (onRetry) onRetry(name, wait, reason);
  return wait;
}

void retrySync(Retrier& retrier, const std::function<void(int tried)>& attempt,
               const std::function<void(std::chrono::milliseconds)>& wait) {
  for (;;) {
    try {
      return attempt(retrier.retries() + 1);
    } catch (...) {
      auto next = retrier.retryAfter(std::current_exception());
      if (!next) throw;
      wait(*next);
    }
  }
}

namespace {

// One retried operation on a loop: the pending try's settle or the timer of the wait
// holds it, nothing else.
struct RetryRun : std::enable_shared_from_this<RetryRun> {
  RequestLoop& loop;
  Retrier retrier;
  std::function<void(int tried, RetrySettle settle)> attempt;
  RetrySettle done;

  RetryRun(RequestLoop& loop, Retrier retrier, std::function<void(int tried, RetrySettle)> attempt, RetrySettle done) :
      loop(loop), retrier(std::move(retrier)), attempt(std::move(attempt)), done(std::move(done)) {}

  void go() {
    auto self = shared_from_this();
    try {
      attempt(retrier.retries() + 1, [self](std::exception_ptr failure) { self->settled(failure); });
    } catch (...) {
      // A throw from attempt counts as a failed try, so attempt must either throw or settle, not
      // both.
      settled(std::current_exception());
    }
  }

  void settled(std::exception_ptr failure) {
    if (!failure) return done(nullptr);
    auto wait = retrier.retryAfter(failure);
    if (!wait) return done(failure);
    // The timer's copy of the pointer keeps the run alive through the wait.
    loop.after(*wait, [self = shared_from_this()] { self->go(); });
  }
};

}  // namespace

void retryOn(RequestLoop& loop, Retrier retrier, std::function<void(int tried, RetrySettle settle)> attempt, RetrySettle done) {
  std::make_shared<RetryRun>(loop, std::move(retrier), std::move(attempt), std::move(done))->go();
}

}  // namespace bucketdesk
