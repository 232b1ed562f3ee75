#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "retry.h"

namespace bucketdesk {

class HttpClient;
class RequestLoop;

// One object's bytes fetched as several ranges at once, each on its own connection of one
// request loop, written at their offsets into an open file. Every answer must be a 206 of
// exactly the bytes asked for, of the same version; a range cut short is continued from
// the bytes it has.
class RangedDownload {
 public:
  struct Job {
    // A freshly signed URL of the object, asked for before each request.
    std::function<std::string()> url;
    // The Host header of the requests.
    std::string host;
    // The object's strong ETag: sent as If-Range, and every answer must carry it or none.
    std::string version;
    // The partial file, open for writing; it holds bytes [0, from) already.
    int file = -1;
    std::int64_t from = 0;
    // Spans [start, end) after from that the file holds whole already (kept by a run cut
    // short), not fetched again: in order, apart, each starting on a 4 MiB block and ending
    // on one or at size; others are fetched.
    std::vector<std::pair<std::int64_t, std::int64_t>> whole;
    // The object's size.
    std::int64_t size = 0;
    // Bytes of one range, rounded up to whole 4 MiB blocks; 0 chooses from the size and
    // the number of clients.
    std::int64_t rangeSize = 0;
    // Take the content hash of the whole file as the bytes arrive (those before from are
    // read back from the file).
    bool hashing = true;
    // The key, for messages and retries.
    std::string key;
    RetryPolicy retry;
    RetryEvent onRetry;
    // The bytes in the file so far, from included; a byte sent again is not counted twice.
    std::function<void(std::int64_t written)> onProgress;
    // The bytes from the start of the file that are in it (their ranges answered whole and
    // flushed), and the spans after them that are, each time a range is: what a run cut
    // short can keep.
    std::function<void(std::int64_t contiguous, const std::vector<std::pair<std::int64_t, std::int64_t>>& beyond)>
        onWhole;
  };

  struct Result {
    std::exception_ptr failure;  // none when every byte arrived
    // Bytes from the start of the file with none missing.
    std::int64_t contiguous = 0;
    // The content hash of the whole file, when hashing and complete.
    std::string hash;
  };
  using Done = std::function<void(const Result& result)>;

  // Starts job on loop, one range in flight on each of clients, which must be idle; they and
  // the file stay in use until done is called, once, inside loop.run(), after every request
  // of the download has ended. A failure for good of one range (or a cancel) stops the
  // others as their next bytes arrive; a loop's owner may stop the loop once failing().
  // The download runs while the handle returned is held (with the clients alive): dropped
  // before done, its requests end without their handlers and done is not called.
  static std::shared_ptr<RangedDownload> start(RequestLoop& loop, std::vector<HttpClient*> clients, Job job,
                                               Done done);

  // True from the first failure for good until done has been called.
  bool failing() const;

  ~RangedDownload();
  RangedDownload(const RangedDownload&) = delete;
  RangedDownload& operator=(const RangedDownload&) = delete;

 private:
  RangedDownload() = default;
  struct State;
  std::unique_ptr<State> state;
};

// Reads a "bytes FIRST-LAST/SIZE" Content-Range, every number given; false for any other form.
bool readContentRange(const std::string& value, std::int64_t& first, std::int64_t& last, std::int64_t& size);

// The bytes of one range that a download of size bytes from from on clients ranges would use.
std::int64_t chooseRangeSize(std::int64_t from, std::int64_t size, std::size_t clients);

}  // namespace bucketdesk
