#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "sync.h"

namespace bucketdesk {

class TStorageClient;
class TransferRunner;

// What a watch is asked to do.
struct WatchOptions {
  SyncOptions sync;  // going up: the folder into the prefix
  // A file is sent once it has been quiet this long; what settled together goes as one batch.
  std::chrono::milliseconds settle{2000};
  // While some folder cannot be watched (the system's limit of watches), the whole
  // folder is synced again this often.
  std::chrono::milliseconds rewalkEvery{60000};
  // Asked as often as keepGoing; true brings a whole sync again (the tool's SIGHUP).
  std::function<bool()> walkAgain;
};

// What a watch tells besides the sync's steps and failures, each handler may be empty.
struct WatchReport {
  SyncReport sync;
  // The first sync's counts, once it is over.
  std::function<void(const SyncCounts& counts)> synced;
  // A line about the watch itself: how many folders it follows, a walk again and why.
  std::function<void(const std::string& note)> note;
};

// Makes the prefix like the folder (sync()), then keeps it so: follows the folder with
// inotify, every folder below it (new ones as they appear) that the filters leave in,
// and sends a file once it has been quiet for settle. A rename inside the folder becomes
// a move of the object (of every object below a folder renamed), not an upload and a
// deletion; with deleteExtra a deleted file's object is deleted. An overflow of the
// event queue, or a folder beyond the watch limit, brings a whole sync again. Steps
// are reported as sync() reports them (SyncAction::Move for a move). Memory holds one
// entry per folder watched and the changes not yet settled, never the listing. Runs
// until keepGoing (asked at least every 50 ms) returns false, then raises
// TransferCancelled; raises as sync() does when a whole sync fails.
void watchFolder(TStorageClient& listing, TransferRunner& runner, TStorageClient& ops, const WatchOptions& options,
                 const WatchReport& report, const std::function<bool()>& keepGoing);

}  // namespace bucketdesk
