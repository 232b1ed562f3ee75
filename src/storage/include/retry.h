#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace bucketdesk {

class RequestLoop;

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

// The tries of one operation. After each failed try it says whether to go again and after
// what wait (the policy's, counted from the first again once bytes moved), and tells
// onRetry and the trace of each retry. The caller waits: idhttp's wait, or a loop's timer.
class Retrier {
 public:
  explicit Retrier(RetryPolicy policy = {}, RetryEvent onRetry = {}, std::string name = {});

  // After a failed try: the wait before the next one, or nothing when failure is for good
  // (not transient, see isTransient()) or the policy's tries are spent.
  std::optional<std::chrono::milliseconds> retryAfter(std::exception_ptr failure);
  // After a try that the caller mends itself (a block whose context was refused starts
  // over): no try is counted, and the next goes at once unless failures stand since the
  // last progress. Told as a retry all the same.
  std::chrono::milliseconds restartAfter(std::exception_ptr failure);
  // Bytes moved: the failures before no longer count against the tries.
  void progressed() { failures = 0; }

  // Failed tries since the start or the last progress.
  int failuresInRow() const { return failures; }
  // Retries told so far.
  int retries() const { return retried; }

 private:
  std::chrono::milliseconds tell(std::chrono::milliseconds wait, std::exception_ptr failure);

  RetryPolicy policy;
  RetryEvent onRetry;
  std::string name;
  int failures = 0;
  int retried = 0;
};

// Calls attempt (with the number of the try, from 1) until it returns, or raises what it raised last once retrier takes that
// as final; wait(w) passes the wait between tries.
void retrySync(Retrier& retrier, const std::function<void(int tried)>& attempt,
               const std::function<void(std::chrono::milliseconds)>& wait);

// The same on loop: attempt ends each try with settle, and a retry waits on the loop's
// timer; done is called once with the last failure, or none. The run owns itself until
// done has returned.
using RetrySettle = std::function<void(std::exception_ptr failure)>;
void retryOn(RequestLoop& loop, Retrier retrier, std::function<void(int tried, RetrySettle settle)> attempt, RetrySettle done);

}  // namespace bucketdesk
