#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "httpClient.h"
#include "retry.h"

namespace bucketdesk {

class ConnectionBound;

// What a transfer unit (a named upload, a block upload, a download) works with beside its
// account and connection options: its connections and whom it tells. A plain value; the
// owner of the connections and handlers keeps them alive until the unit's done returned.
struct TransferEvents {
  // The transfer's own connection, which the run counts as the file's: its single
  // requests go on it, and the work events name it as their sender.
  HttpClient* connection = nullptr;
  // Makes each further connection a transfer opens (a block upload's blocks, a download's
  // ranges), configured as the options say.
  std::function<std::unique_ptr<HttpClient>()> connect;
  // The run's bound, under which the connections past the first are taken; none: every
  // one the options ask for.
  ConnectionBound* connections = nullptr;
  // The transfer's bytes: the file's, never a form's fields or a list of blocks.
  WorkBeginEvent onWorkBegin;
  WorkEvent onWork;
  WorkEndEvent onWorkEnd;
  RetryEvent onRetry;
  // A remark on key for the user ("resuming: N of M blocks already sent").
  std::function<void(const std::string& key, const std::string& text)> onNote;
};

// The outcome of an upload: the service's answer, or the failure (the answer then empty).
using UploadDone = std::function<void(std::string answer, std::exception_ptr failure)>;
// The outcome of a download: the file's size, or the failure (the size then 0).
using DownloadDone = std::function<void(std::int64_t size, std::exception_ptr failure)>;

// Lets the timers and handlers of a unit that may outlive it (a retry's wait on the loop)
// see that it has gone: a unit holds one, and wraps such a handler with guard().
class Lifetime {
 public:
  // f, called only while the holder of this lifetime exists.
  template <typename F>
  auto guard(F f) const {
    return [watch = std::weak_ptr<const char>(alive), f = std::move(f)](auto&&... args) mutable {
      if (!watch.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const char> alive = std::make_shared<const char>('\0');
};

}  // namespace bucketdesk
