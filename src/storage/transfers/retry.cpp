/*
 * Computes the randomised, doubling wait before a retry, decides from the exception's type whether
 * a failure merits one, and words the notice.
 */
#include "retry.h"

#include <algorithm>
#include <random>

#include "errors.h"

namespace bucketdesk {

std::chrono::milliseconds RetryPolicy::waitBefore(int retry) const {
  std::chrono::milliseconds wait = firstWait;
  // Retry 1 keeps firstWait; stopping at longestWait keeps a high retry count from overflowing the
  // doubling.
  for (int i = 1; i < retry && wait < longestWait; ++i) wait *= 2;
  wait = std::min(wait, longestWait);
  thread_local std::minstd_rand random{std::random_device{}()};
  // Takes off up to a quarter, so transfers that failed together spread out: 8000 ms becomes 6000
  // to 8000.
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
    // Anything but an HttpError counts as lasting.
    return false;
  }
}

std::string retryMessage(const std::string& name, std::chrono::milliseconds wait, const std::string& reason) {
  // Whole seconds as people read a countdown; a wait under a second in milliseconds.
  std::string after = wait < std::chrono::seconds(1) ? std::to_string(wait.count()) + " ms"
                                                     : std::to_string((wait.count() + 500) / 1000) + " s";
  return "retrying " + name + " in " + after + ": " + reason;
}

}  // namespace bucketdesk
