#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace bucketdesk {

// How a transfer meets a transient failure: it is tried again after a wait that starts
// at firstWait and doubles, at most longestWait, each cut by a random part of up to a
// quarter so that many clients do not come back at the same moment.
struct RetryPolicy {
  int tries = 5;  // tries in all, the first included; 1 tries once
  std::chrono::milliseconds firstWait{1000};
  std::chrono::milliseconds longestWait{30000};

  // The wait before retry number `retry` (1 for the first one).
  std::chrono::milliseconds waitBefore(int retry) const;
};

// True for a failure worth trying again: HttpError::transient(). A failure of the local
// file, a refusal (4xx other than 429) and a cancel are not.
bool isTransient(std::exception_ptr failure);

// Told of each retry before its wait: what is retried (a key), the wait and the failure's
// text. The tool prints it, the window counts it.
using RetryEvent = std::function<void(const std::string& name, std::chrono::milliseconds wait, const std::string& reason)>;

// "retrying NAME in 2 s: REASON"
std::string retryMessage(const std::string& name, std::chrono::milliseconds wait, const std::string& reason);

}  // namespace bucketdesk
