// watchFolder(): a first sync, then the folder's changes as inotify tells them.

#include "folderWatch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bucketOps.h"
#include "errors.h"
#include "fileHandle.h"
#include "folders.h"
#include "requestLoop.h"
#include "storageUtils.h"
#include "text.h"
#include "transfers.h"
#include "uploadBatch.h"

namespace bucketdesk {
namespace {

using Clock = std::chrono::steady_clock;

// What a watched folder reports: names made, written, deleted and renamed in it.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr int kTickMs = 50;

// The first half of a rename, until its second half (the same cookie) comes.
struct MovedFrom {
  std::uint32_t cookie;
  std::string path;
  bool folder;
};

class Watcher {
 public:
  Watcher(TStorageClient& listing, TransferRunner& runner, TStorageClient& ops, const WatchOptions& options,
          const WatchReport& report, const std::function<bool()>& keepGoing)
      : listing(listing), runner(runner), ops(ops), options(options), report(report), keepGoing(keepGoing) {
    const std::string& folder = options.sync.folder;
    root = folder.empty() ? "./" : folder.ends_with('/') ? folder : folder + "/";
    prefix = options.sync.prefix;
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  }

  void run() {
    inotify = FileHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) throw FileError("Cannot follow the changes of \"" + root + "\" (inotify): " + systemReason(errno));
    // Watched before the first sync, so that no change during it goes unseen.
    watchTree("", false);
    const SyncCounts counts = sync(listing, &runner, ops, options.sync, report.sync);
    if (report.synced) report.synced(counts);
    say("watching " + groupedNumber(folders.size()) + (folders.size() == 1 ? " folder" : " folders") +
        ", sending a file once it has been quiet for " + std::to_string(options.settle.count()) + " ms");
    Clock::time_point walked = Clock::now();
    pending.clear();
    for (;;) {
      if (!keepGoing()) throw TransferCancelled();
      pollfd ready{inotify.get(), POLLIN, 0};
      ::poll(&ready, 1, kTickMs);
      readEvents();
      if (options.walkAgain && options.walkAgain()) rewalkReason = "asked to";
      if (limitReached && Clock::now() - walked >= options.rewalkEvery)
        rewalkReason = "some folders are beyond the limit of watches";
      if (!rewalkReason.empty()) {
        walkAgain();
        walked = Clock::now();
        continue;
      }
      sendSettled();
    }
  }

 private:
  // A change of a file not yet sent: when it was last seen, and whether the file is gone.
  struct Change {
    Clock::time_point last;
    bool gone = false;
  };

  void say(const std::string& text) {
    if (report.note) report.note(text);
  }
  void fail(const std::string& key, const std::string& reason) {
    if (report.sync.failure) report.sync.failure(key, reason);
  }
  void step(SyncAction action, const std::string& key, std::string destination = {}) {
    if (!keepGoing()) throw TransferCancelled();
    SyncStep told{action, key, {}, 0, {}};
    told.destination = std::move(destination);
    if (report.sync.step) report.sync.step(told);
  }

  bool excluded(const std::string& path, bool folder) { return filter && filter->excludedKey(path, folder); }

  // Watches the folder at relative ("" the root, else "a/b/") and every folder below it
  // that the filters leave in; with collect, each file found counts as changed.
  void watchTree(const std::string& relative, bool collect) {
    PathFilter walkFilter(options.sync.filters, options.sync.folder, options.sync.ignoreFiles);
    std::vector<std::string> stack{relative};
    while (!stack.empty()) {
      const std::string at = std::move(stack.back());
      stack.pop_back();
      const std::string path = root + at;
      const int watch = ::inotify_add_watch(inotify.get(), path.c_str(), kFolderEvents);
      if (watch < 0) {
        if (errno == ENOSPC && !limitReached)
          say("the system's limit of watches (fs.inotify.max_user_watches) is reached: the whole folder is synced "
              "again every " + std::to_string(options.rewalkEvery.count() / 1000) + " s");
        if (errno == ENOSPC) limitReached = true;
        else if (errno != ENOENT && errno != ENOTDIR) fail(prefix + at, "Cannot watch the folder: " + systemReason(errno));
        continue;
      }
      folders[watch] = at;
      std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
      if (!dir) continue;
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          folder = ::lstat((path + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        try {
          if (walkFilter.excludedName(at + name, folder)) continue;
        } catch (const StorageError& failure) {
          fail(prefix + at, failure.what());
          break;
        }
        if (folder) stack.push_back(at + name + "/");
        else if (collect) changed(at + name, false);
      }
    }
  }

  void changed(const std::string& path, bool gone) { pending[path] = {Clock::now(), gone}; }

  void readEvents() {
    // A fresh filter for each batch of events, so that a changed ignore file counts.
    filter.emplace(options.sync.filters, options.sync.folder, options.sync.ignoreFiles);
    // All that queued up is read first (at most the system's queue): after an overflow
    // none of it counts, since a whole sync covers it.
    std::string events;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) throw FileError("Cannot read the folder's changes (inotify): " + systemReason(errno));
      events.append(buffer, static_cast<std::size_t>(got));
    }
    auto forEachEvent = [&events](const auto& handle) {
      for (std::size_t at = 0; at + sizeof(inotify_event) <= events.size();) {
        inotify_event head{};
        std::memcpy(&head, events.data() + at, sizeof head);
        handle(head, std::string(events.data() + at + sizeof head, head.len).c_str());
        at += sizeof head + head.len;
      }
    };
    forEachEvent([this](const inotify_event& head, const char*) {
      if (head.mask & IN_Q_OVERFLOW)
        rewalkReason = "more changes came than the system keeps for a watch (fs.inotify.max_queued_events)";
    });
    if (!rewalkReason.empty()) return;
    std::vector<MovedFrom> movedFrom;
    forEachEvent([&](const inotify_event& head, const char* name) {
      try {
        take(head, name, movedFrom);
      } catch (const TransferCancelled&) {
        throw;
      } catch (const StorageError& failure) {
        fail("", failure.what());
      }
    });
    // Renamed to outside the folder: gone from it.
    for (const MovedFrom& gone : movedFrom) left(gone.path, gone.folder);
  }

  // One event; name is the name in the watched folder it concerns.
  void take(const inotify_event& event, const char* name, std::vector<MovedFrom>& movedFrom) {
    if (event.mask & IN_IGNORED) {
      folders.erase(event.wd);
      return;
    }
    const auto watched = folders.find(event.wd);
    if (watched == folders.end() || event.len == 0) return;
    const std::string path = watched->second + name;
    const bool folder = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_MOVED_FROM) {
      movedFrom.push_back({event.cookie, path, folder});
    } else if (event.mask & IN_MOVED_TO) {
      auto from = std::find_if(movedFrom.begin(), movedFrom.end(),
                               [&](const MovedFrom& m) { return m.cookie == event.cookie; });
      if (from == movedFrom.end()) return arrived(path, folder);
      const std::string old = from->path;
      movedFrom.erase(from);
      renamed(old, path, folder);
    } else if (folder) {
      if (event.mask & IN_CREATE) arrived(path, true);
    } else if (!excluded(path, false)) {
      changed(path, (event.mask & IN_DELETE) != 0);
    }
  }

  // A name that appeared: a file to send, or a folder to watch with every file in it.
  void arrived(const std::string& path, bool folder) {
    if (excluded(path, folder)) return;
    if (folder) watchTree(path + "/", true);
    else changed(path, false);
  }

  // A name that left the folder.
  void left(const std::string& path, bool folder) {
    if (excluded(path, folder)) return;
    if (!folder) return changed(path, true);
    // Its objects go only with deleteExtra, through the limits of a whole sync.
    if (options.sync.deleteExtra) rewalkReason = "the folder \"" + path + "\" was moved away";
  }

  void renamed(const std::string& from, const std::string& to, bool folder) {
    const bool fromLeft = excluded(from, folder), toLeft = excluded(to, folder);
    if (fromLeft && toLeft) return;
    if (fromLeft) return arrived(to, folder);
    if (toLeft) return left(from, folder);
    if (!folder) {
      // What was waiting to be sent goes under the new name; the rename replaces what waited there.
      const bool waiting = pending.erase(from) > 0;
      pending.erase(to);
      if (!moveObject(prefix + from, prefix + to) || waiting) changed(to, false);
      return;
    }
    const std::string oldFolder = from + "/", newFolder = to + "/";
    for (auto& [watch, path] : folders)
      if (path.starts_with(oldFolder)) path = newFolder + path.substr(oldFolder.size());
    std::vector<std::pair<std::string, Change>> moved;
    for (auto it = pending.lower_bound(oldFolder); it != pending.end() && it->first.starts_with(oldFolder);) {
      moved.emplace_back(newFolder + it->first.substr(oldFolder.size()), it->second);
      it = pending.erase(it);
    }
    for (auto& [path, change] : moved) pending[path] = change;
    moveFolder(prefix + oldFolder, prefix + newFolder);
  }

  // Moves the object; false when there was none to move (or the move failed).
  bool moveObject(const std::string& from, const std::string& to) {
    step(SyncAction::Move, from, to);
    try {
      runOp(ops, options.sync.bucket, {BucketOp::Kind::Move, from, to, true});
      return true;
    } catch (const TransferCancelled&) {
      throw;
    } catch (const StorageError& failure) {
      if (statusOf(std::current_exception()) != kNoSuchKeyStatus) fail(from, messageWithReason(failure));
      return false;
    }
  }

  // Moves every object below the folder prefix from to the folder prefix to.
  void moveFolder(const std::string& from, const std::string& to) {
    std::vector<BucketOp> moves;
    auto moveAll = [&] {
      if (moves.empty()) return;
      const std::vector<OpResult> results = runBatch(ops, options.sync.bucket, moves);
      for (std::size_t i = 0; i < results.size(); ++i)
        if (!results[i].done() && results[i].code != kNoSuchKeyStatus) fail(moves[i].key, results[i].error);
      moves.clear();
    };
    // The marker names the last key given, so the moves do not shift the listing.
    forEachObjectUnder(listing, options.sync.bucket, from, [&](const ListingRow& row) {
      const std::string destination = to + row.key.substr(from.size());
      step(SyncAction::Move, row.key, destination);
      moves.push_back({BucketOp::Kind::Move, row.key, destination, true});
      if (moves.size() == kMaxBatchOps) moveAll();
    });
    moveAll();
  }

  // Sends every change that has been quiet for the settle time, as one batch.
  void sendSettled() {
    const Clock::time_point now = Clock::now();
    std::vector<std::string> gone;
    bool sending = false;
    for (auto it = pending.begin(); it != pending.end();) {
      if (now - it->second.last < options.settle) {
        ++it;
        continue;
      }
      const std::string path = it->first;
      it = pending.erase(it);
      const std::string key = prefix + path, file = root + path;
      struct stat info {};
      if (::stat(file.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) fail(key, systemReason(errno));
        else if (options.sync.deleteExtra) gone.push_back(key);
        continue;
      }
      if (S_ISDIR(info.st_mode)) continue;
      std::string problem = notUploadedReason(info.st_mode, false);
      if (problem.empty()) problem = keyProblem(key);
      if (!problem.empty()) {
        fail(key, problem);
        continue;
      }
      step(SyncAction::Upload, key);
      sending = true;
      runner.add(uploadJob(file, key, static_cast<std::int64_t>(info.st_size), true, [this, key](const TransferEnd& end) {
        if (end.outcome != TransferOutcome::Done && end.outcome != TransferOutcome::Stopped) fail(key, end.message);
      }));
    }
    if (sending) runner.run();
    deleteAll(gone);
  }

  void deleteAll(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    if (keys.size() > options.sync.maxDelete && !options.sync.force) {
      fail("", groupedNumber(keys.size()) + " deletions are more than the limit of " +
                   groupedNumber(options.sync.maxDelete) + "; nothing was deleted (raise --max-delete or add --force)");
      return;
    }
    for (std::size_t start = 0; start < keys.size(); start += kMaxBatchOps) {
      std::vector<BucketOp> deletes;
      for (std::size_t i = start; i < std::min(keys.size(), start + kMaxBatchOps); ++i) {
        step(SyncAction::Delete, keys[i]);
        deletes.push_back({BucketOp::Kind::Delete, keys[i], {}, false});
      }
      const std::vector<OpResult> results = runBatch(ops, options.sync.bucket, deletes);
      for (std::size_t i = 0; i < results.size(); ++i)
        if (!results[i].done() && results[i].code != kNoSuchKeyStatus) fail(deletes[i].key, results[i].error);
    }
  }

  // A whole sync, after which every folder is watched again.
  void walkAgain() {
    say("walking the whole folder again: " + rewalkReason);
    rewalkReason.clear();
    pending.clear();
    // Every folder anew: the watches of folders gone since may have left no word.
    folders.clear();
    watchTree("", false);
    const SyncCounts counts = sync(listing, &runner, ops, options.sync, report.sync);
    say(syncSummary(counts, options.sync));
  }

  TStorageClient& listing;
  TransferRunner& runner;
  TStorageClient& ops;
  const WatchOptions& options;
  const WatchReport& report;
  const std::function<bool()>& keepGoing;
  std::string root;    // the folder, "/" ending it
  std::string prefix;  // "/" ending it unless empty
  FileHandle inotify;
  std::unordered_map<int, std::string> folders;  // each watch's folder below the root, "/" ending it
  std::map<std::string, Change> pending;         // paths below the root
  std::optional<PathFilter> filter;              // of the events being read
  bool limitReached = false;
  std::string rewalkReason;  // why a whole sync is due; empty when none is
};

}  // namespace

void watchFolder(TStorageClient& listing, TransferRunner& runner, TStorageClient& ops, const WatchOptions& options,
                 const WatchReport& report, const std::function<bool()>& keepGoing) {
  if (options.sync.direction != SyncDirection::Up) throw StorageError("a watch syncs a folder into the bucket only");
  Watcher(listing, runner, ops, options, report, keepGoing).run();
}

}  // namespace bucketdesk
