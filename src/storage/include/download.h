#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transferEvents.h"

namespace bucketdesk {

// How a download treats what is already on disk.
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

struct Account;
struct ConnectionOptions;
class RequestLoop;

// Raises SettingsError, saying where to set it, when no download address is set.
void requireDownloadUrl(const std::string& downloadUrl);

// Downloads key into relativePath (made safe with safeRelativePath()) below folder on
// loop, reporting the answer's body through the work events (mode Read, sender
// events.connection): the bytes go to NAME.part, which is synced and renamed into place
// only when their count matches what the service announced. A transient failure waits
// on the loop's timer and continues with a Range from the bytes there; an object larger
// than a block goes on in ranges, options.blocks.blockJobs at once on connections that
// events.connect makes (those past the first as events.connections lets). done gets the
// file's size or the failure: SettingsError without a download address, FileError for
// the local side, HttpError for the request (404 "no such object in the bucket (STATUS
// LINE)"); called before this returns when nothing could begin. The caller owns the
// download: it runs while the handle returned is held, which must be until done has
// returned; dropped earlier, its requests end without their handlers and done is not called.
std::shared_ptr<void> startFileDownload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                                        const TransferEvents& events, const std::string& key,
                                        const std::string& folder, const std::string& relativePath,
                                        const DownloadOptions& download, DownloadDone done);

// Downloads key to write, piece by piece as it arrives, on events.connection (its own
// loop and poll handler), with the work events as above; returns the object's size. A
// failure is tried again only before the first byte. Raises as startFileDownload() does,
// and HttpError when the answer ends short of its stated size, after the bytes so far
// went to write.
std::int64_t streamDownload(const Account& account, const ConnectionOptions& options, const TransferEvents& events,
                            const std::string& key, const std::function<void(const char*, std::size_t)>& write);

}  // namespace bucketdesk
