#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bucketdesk {

// How download() treats what is already on disk.
struct DownloadOptions {
  // Replace an existing file; otherwise one is a failure and stays untouched.
  bool replace = false;
  // Continue an existing NAME.part with a Range request instead of starting afresh.
  bool resume = false;
  // Continue a NAME.part found there as resume does, but start afresh where resume
  // would refuse it (not a plain file of the user's with one name).
  bool resumeFound = false;
  // After a failure, keep NAME.part so that a later resume continues it.
  bool keepPartial = true;
  // Told once the service has answered, when a NAME.part of found (above 0) bytes was
  // there: continued when its bytes go on, false when it starts over (the object has
  // changed since, or the version of its bytes is unknown).
  std::function<void(bool continued, std::int64_t found)> onPartFound;
  // Seconds since 1970 UTC given to the file as its modification time before it takes its name.
  std::optional<std::int64_t> modifiedTime;
  // The object's content hash, when known: the bytes received must have it, or the
  // download fails with ContentMismatchError and leaves no file.
  std::string expectedHash;
};

}  // namespace bucketdesk
