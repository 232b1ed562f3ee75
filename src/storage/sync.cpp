// sync(): the folder walk and the bucket listing merged in key order, in lock step.

#include "sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "contentHash.h"
#include "errors.h"
#include "fileHandle.h"
#include "listing.h"
#include "requestLoop.h"
#include "safePath.h"
#include "storageUtils.h"
#include "transfers.h"
#include "uploadBatch.h"
#include "text.h"

namespace bucketdesk {

// One folder being walked: its names, each folder's with "/" after it, in byte order.
struct FolderWalk::Level {
  FileHandle dir;
  std::string key;   // the prefix and the folder's path below the root, "/" ending it unless empty
  std::string path;  // the folder's path, "/" ending it
  std::string names;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // offset and length in names
  std::size_t at = 0;
};

FolderWalk::FolderWalk(const std::string& folder, std::string prefix, bool checkKeys, PathFilter* filter)
    : checkKeys(checkKeys), filter(filter), prefixLength(prefix.size()) {
  const std::string root = folder.empty() ? "." : folder;
  FileHandle dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw FileError("Cannot open the folder \"" + root + "\": " + systemReason(errno));
  enter(std::move(dir), std::move(prefix), root.ends_with('/') ? root : root + "/");
  if (!current.problem.empty()) throw FileError("Cannot read the folder \"" + root + "\": " + current.problem);
}

FolderWalk::~FolderWalk() = default;

void FolderWalk::enter(FileHandle dir, std::string key, std::string path) {
  Level level{std::move(dir), std::move(key), std::move(path), {}, {}, 0};
  current.problem.clear();
  // The stream owns a copy of the descriptor; the level keeps its own for the names inside.
  const int copy = ::dup(level.dir.get());
  std::unique_ptr<DIR, CloseDir> stream(copy >= 0 ? ::fdopendir(copy) : nullptr);
  if (!stream) {
    current.problem = systemReason(errno);
    if (copy >= 0) ::close(copy);
    return;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      folder = ::fstatat(level.dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    level.entries.emplace_back(static_cast<std::uint32_t>(level.names.size()),
                               static_cast<std::uint32_t>(name.size() + (folder ? 1 : 0)));
    level.names += name;
    if (folder) level.names += '/';
    errno = 0;
  }
  if (errno != 0) {
    current.problem = "Cannot read the whole folder: " + systemReason(errno);
    return;
  }
  if (filter && filter->active()) {
    try {
      const std::string_view below = std::string_view(level.key).substr(prefixLength);
      std::string path;
      std::erase_if(level.entries, [&](const auto& entry) {
        std::string_view name = std::string_view(level.names).substr(entry.first, entry.second);
        const bool folder = name.ends_with('/');
        if (folder) name.remove_suffix(1);
        path.assign(below).append(name);
        return filter->excludedName(path, folder);
      });
    } catch (const StorageError& failure) {
      current.problem = failure.what();
      return;
    }
  }
  const std::string& names = level.names;
  std::sort(level.entries.begin(), level.entries.end(), [&names](const auto& a, const auto& b) {
    return std::string_view(names).substr(a.first, a.second) < std::string_view(names).substr(b.first, b.second);
  });
  levels.push_back(std::move(level));
}

const LocalEntry* FolderWalk::next() {
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.at == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const auto [offset, length] = level.entries[level.at++];
    const std::string name = level.names.substr(offset, length);
    current = LocalEntry{level.key + name, level.path + name, 0, 0, {}};
    if (name.ends_with('/')) {
      const std::string bare = name.substr(0, name.size() - 1);
      FileHandle sub(::openat(level.dir.get(), bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        current.problem = "Cannot read the folder: " + systemReason(errno);
        return &current;
      }
      std::string key = current.key, path = current.path;
      enter(std::move(sub), std::move(key), std::move(path));
      if (!current.problem.empty()) {
        current.problem = "Cannot read the folder: " + current.problem;
        return &current;
      }
      continue;
    }
    struct stat info {};
    if (::fstatat(level.dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      current.problem = systemReason(errno);
    } else if (S_ISLNK(info.st_mode)) {
      if (::fstatat(level.dir.get(), name.c_str(), &info, 0) != 0)
        current.problem = "Cannot follow the link: " + systemReason(errno);
      else
        current.problem = notUploadedReason(info.st_mode, true);
    } else if (S_ISDIR(info.st_mode)) {
      current.problem = "it became a folder while its folder was read";
    } else {
      current.problem = notUploadedReason(info.st_mode, false);
    }
    if (current.problem.empty() && checkKeys) current.problem = keyProblem(current.key);
    current.size = static_cast<std::int64_t>(info.st_size);
    current.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return &current;
  }
  return nullptr;
}

std::string groupedNumber(std::size_t number) {
  const std::string digits = std::to_string(number);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string syncSummary(const SyncCounts& counts, const SyncOptions& options) {
  const bool up = options.direction == SyncDirection::Up;
  if (options.dryRun)
    return "sync (dry run): " + groupedNumber(counts.transferred) + (up ? " to upload, " : " to download, ") +
           groupedNumber(counts.unchanged) + " unchanged, " + groupedNumber(counts.deleted) + " to delete, " +
           groupedNumber(counts.failed) + " failed";
  return "sync: " + groupedNumber(counts.transferred) + (up ? " uploaded, " : " downloaded, ") +
         groupedNumber(counts.unchanged) + " unchanged, " + groupedNumber(counts.deleted) + " deleted, " +
         groupedNumber(counts.failed) + " failed";
}

namespace {

// Keys waiting for their deletion until everything else is done, kept in an unnamed
// temporary file so that memory stays flat however many there are.
class PendingDeletes {
 public:
  void add(const std::string& key) {
    if (!file) {
      file.reset(std::tmpfile());
      if (!file) throw FileError("Cannot make a temporary file for the deletions: " + systemReason(errno));
    }
    const std::uint32_t length = static_cast<std::uint32_t>(key.size());
    if (std::fwrite(&length, sizeof length, 1, file.get()) != 1 ||
        std::fwrite(key.data(), 1, key.size(), file.get()) != key.size())
      throw FileError("Cannot write the temporary file of the deletions: " + systemReason(errno));
    ++count;
  }
  std::size_t size() const { return count; }

  // Calls each with every key in the order added.
  template <typename Handler>
  void forEach(Handler&& each) {
    if (!file) return;
    if (std::fflush(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
      throw FileError("Cannot read the temporary file of the deletions: " + systemReason(errno));
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t length = 0;
      if (std::fread(&length, sizeof length, 1, file.get()) != 1)
        throw FileError("Cannot read the temporary file of the deletions");
      key.resize(length);
      if (std::fread(key.data(), 1, length, file.get()) != length)
        throw FileError("Cannot read the temporary file of the deletions");
      each(key);
    }
  }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file;
  std::size_t count = 0;
};

std::optional<std::int64_t> sizeOf(const ListingRow& row) {
  std::int64_t size = 0;
  const char* end = row.fsize.data() + row.fsize.size();
  auto [stop, error] = std::from_chars(row.fsize.data(), end, size);
  if (error != std::errc() || stop != end || row.fsize.empty()) return std::nullopt;
  return size;
}

// Transfers decided but not yet carried out, at most (about 0.4 KiB each): the runner
// works through them once there are this many, so that memory stays flat however many
// names differ. The merge waits meanwhile, and the last transfers of each turn run with
// slots idle, so a turn is long.
constexpr std::size_t kWaitingTransfers = 8192;

class Sync {
 public:
  Sync(TransferRunner* runner, TStorageClient& deleter, const SyncOptions& options, const SyncReport& report)
      : runner(runner), deleter(deleter), options(options), report(report), up(options.direction == SyncDirection::Up) {}

  SyncCounts counts;

  // The name is only on the source.
  void sourceOnly(const LocalEntry* local, const ListingRow* remote) {
    if (up) return send(*local, nullptr);
    receive(*remote, false);
  }

  // The name is only on the destination.
  void destinationOnly(const LocalEntry* local, const ListingRow* remote) {
    if (!options.deleteExtra) return;
    // What cannot be read on this side is not deleted, nor is anything else then.
    if (!up && !local->problem.empty()) return fail(local->key, local->problem);
    deletes.add(up ? remote->key : local->key);
  }

  void both(const LocalEntry& local, const ListingRow& remote) {
    if (!local.problem.empty()) return fail(local.key, local.problem);
    if (!up && !receivable(remote)) return;
    const std::optional<std::int64_t> remoteSize = sizeOf(remote);
    std::string reason;
    if (remoteSize && *remoteSize == local.size) {
      // The listing's time is in whole seconds: a file changed within the second of
      // its upload counts as newer, so that its hash decides.
      const std::int64_t localSeconds = local.modifiedNs / 1'000'000'000;
      const bool sourceNewer = up ? localSeconds >= remote.putTime : remote.putTime > localSeconds;
      if (!options.checksum && !sourceNewer) return skip(local.key, "same size, not newer");
      try {
        if (!remote.hash.empty() && contentHashOfFile(local.path, options.hashThreads) == remote.hash)
          return skip(local.key, "same hash");
      } catch (const StorageError& failure) {
        return fail(local.key, failure.what());
      }
    }
    if (up) send(local, &remote);
    else receive(remote, true);
  }

  // Items of the listing that could not be read: names whose state is unknown.
  void unreadable(std::size_t items) {
    if (items == 0) return;
    counts.failed += items;
    if (report.failure) report.failure("", "the listing held " + groupedNumber(items) + " unreadable item" + (items == 1 ? "" : "s"));
  }

  // Carries out every transfer decided so far.
  void drain() {
    waiting = 0;
    if (runner) runner->run();
  }

  // The listing is over and every transfer done: the deletions, if everything else went well.
  void finish() {
    if (deletes.size() == 0) return;
    if (options.check) return deletes.forEach([this](const std::string& key) { remove(key); });
    if (counts.failed > 0) {
      counts.deletesRefused = "nothing was deleted, since " + groupedNumber(counts.failed) +
                              (counts.failed == 1 ? " name" : " names") + " failed";
      return;
    }
    if (deletes.size() > options.maxDelete && !options.force) {
      counts.deletesRefused = groupedNumber(deletes.size()) + " deletions are more than the limit of " +
                              groupedNumber(options.maxDelete) +
                              "; nothing was deleted (raise --max-delete or add --force)";
      counts.failed += deletes.size();
      return;
    }
    deletes.forEach([this](const std::string& key) { remove(key); });
  }

 private:
  void fail(const std::string& key, const std::string& reason) {
    ++counts.failed;
    if (report.failure) report.failure(key, reason);
  }
  void skip(const std::string& key, const std::string& reason) {
    ++counts.unchanged;
    if (report.step) report.step({SyncAction::Skip, key, {}, 0, reason});
  }

  // remote is the object that the upload replaces, if any.
  void send(const LocalEntry& local, const ListingRow* remote) {
    if (!local.problem.empty()) return fail(local.key, local.problem);
    if (report.step) report.step({SyncAction::Upload, local.key, local.path, local.size, {}, remote != nullptr});
    if (options.dryRun) {
      ++counts.transferred;
      return;
    }
    // A key the listing did not have is inserted, as a folder upload does; one that
    // appeared since is replaced all the same.
    queue(upload(local.path, local.key, local.size, remote != nullptr));
  }

  TransferJob upload(const std::string& path, const std::string& key, std::int64_t size, bool replace) {
    return uploadJob(path, key, size, replace, [this, path, key, size, replace](const TransferEnd& end) {
      if (end.outcome == TransferOutcome::Conflict && !replace) return add(upload(path, key, size, true));
      transferred(key, end);
    });
  }

  // Counts the outcome of the transfer of key; a stop ends the run as stopped.
  void transferred(const std::string& key, const TransferEnd& end) {
    if (end.outcome == TransferOutcome::Done) ++counts.transferred;
    else if (end.outcome != TransferOutcome::Stopped) fail(key, end.message);
  }

  void add(TransferJob job) {
    if (!runner) throw StorageError("the sync has no runner for its transfers");
    ++waiting;
    runner->add(std::move(job));
  }

  // Adds job, and works through what waits once that is enough.
  void queue(TransferJob job) {
    add(std::move(job));
    if (waiting >= kWaitingTransfers) drain();
  }

  // Whether the object has a place of its own in the folder; a key with empty, "." or
  // ".." parts would land where another key does.
  bool receivable(const ListingRow& remote) {
    const std::string relative = remote.key.substr(options.prefix.size());
    if (safeRelativePath(relative) == relative) return true;
    if (relative.empty() || relative.ends_with('/')) {
      // An object that marks a folder; the folder exists by the files inside it.
      skip(remote.key, "marks a folder");
      return false;
    }
    fail(remote.key, "the key has empty, \".\" or \"..\" parts, so it has no path of its own in a folder");
    return false;
  }

  void receive(const ListingRow& remote, bool replaces) {
    if (!receivable(remote)) return;
    const std::string relative = remote.key.substr(options.prefix.size());
    const std::optional<std::int64_t> size = sizeOf(remote);
    if (report.step) report.step({SyncAction::Download, remote.key, {}, size.value_or(0), {}, replaces});
    if (options.dryRun) {
      ++counts.transferred;
      return;
    }
    DownloadOptions download;
    download.replace = true;
    download.keepPartial = false;
    download.modifiedTime = remote.putTime;
    download.expectedHash = remote.hash;
    queue(downloadJob(remote.key, options.folder, relative, download, size.value_or(-1),
                      [this, key = remote.key](const TransferEnd& end) { transferred(key, end); }));
  }

  void remove(const std::string& key) {
    if (report.step) report.step({SyncAction::Delete, key, {}, 0, {}});
    if (!options.dryRun) {
      try {
        if (up) deleter.deleteFile(options.bucket, key);
        else removeLocal(key);
      } catch (const TransferCancelled&) {
        throw;
      } catch (const StorageError& failure) {
        return fail(key, messageWithReason(failure));
      }
    }
    ++counts.deleted;
  }

  // Removes the file of key below the folder without following any link on the way.
  void removeLocal(const std::string& key) {
    if (!folder) folder.emplace(options.folder);
    SafeFolder::Place place = folder->place(key.substr(options.prefix.size()), false);
    if (place.folder && ::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0 && errno != ENOENT)
      throw FileError("Cannot delete \"" + place.shown + "\": " + systemReason(errno));
  }

  TransferRunner* runner;
  TStorageClient& deleter;
  const SyncOptions& options;
  const SyncReport& report;
  const bool up;
  std::size_t waiting = 0;  // transfers added to the runner since it last ran
  PendingDeletes deletes;
  std::optional<SafeFolder> folder;
};

}  // namespace

SyncCounts sync(TStorageClient& listing, TransferRunner* runner, TStorageClient& deletes, SyncOptions options,
                const SyncReport& report) {
  if (!options.prefix.empty() && !options.prefix.ends_with('/')) options.prefix += '/';
  if (options.check) options.dryRun = options.deleteExtra = options.force = true;
  const bool up = options.direction == SyncDirection::Up;
  if (!up && options.dryRun) {
    struct stat info {};
    // A folder that a dry run would make does not exist yet: it holds nothing.
    if (::stat(options.folder.c_str(), &info) != 0 && errno == ENOENT) options.folder.clear();
  } else if (!up && ::mkdir(options.folder.c_str(), 0777) != 0 && errno != EEXIST) {
    throw FileError("Cannot make the folder \"" + options.folder + "\": " + systemReason(errno));
  }
  // The walk and the listing each follow their own chain of ignore files.
  PathFilter walkFilter(options.filters, options.folder, options.ignoreFiles && !options.folder.empty());
  PathFilter keyFilter(options.filters, options.folder, options.ignoreFiles && !options.folder.empty());
  std::optional<FolderWalk> walk;
  if (up || !options.folder.empty()) walk.emplace(options.folder, options.prefix, up, &walkFilter);
  Sync merge(runner, deletes, options, report);
  const LocalEntry* local = walk ? walk->next() : nullptr;
  std::string previous;
  bool first = true;
  auto onPage = [&](ListingPage& page) {
    merge.unreadable(page.listing.skipped);
    for (const ListingRow& row : page.listing.rows) {
      // The merge relies on the order: a key out of it would be taken for one that is missing.
      if ((!first && row.key <= previous) || !row.key.starts_with(options.prefix))
        throw StorageError("The listing is not in key order at \"" + printableText(row.key) +
                           "\"; the sync was stopped and nothing was deleted");
      first = false;
      previous = row.key;
      for (; local && local->key < row.key; local = walk->next())
        up ? merge.sourceOnly(local, nullptr) : merge.destinationOnly(local, nullptr);
      if (keyFilter.excludedKey(std::string_view(row.key).substr(options.prefix.size()))) continue;
      if (local && local->key == row.key) {
        merge.both(*local, row);
        local = walk->next();
      } else {
        up ? merge.destinationOnly(nullptr, &row) : merge.sourceOnly(nullptr, &row);
      }
    }
  };
  try {
    listing.listAll(options.bucket, options.prefix, SIZE_MAX, onPage, options.readAhead);
    for (; local; local = walk->next()) up ? merge.sourceOnly(local, nullptr) : merge.destinationOnly(local, nullptr);
  } catch (...) {
    // What was decided before the failure is still carried out (a stop ends it at once):
    // the runner holds no job of this merge once it returns.
    try {
      merge.drain();
    } catch (...) {
    }
    throw;
  }
  merge.drain();
  merge.finish();
  return merge.counts;
}

}  // namespace bucketdesk
