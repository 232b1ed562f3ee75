/*
 * Turns the paths a user gives into a batch of files to upload, each with its key and size, plus a
 * list of what was left out and why. One Walk handles the paths in order: a file is taken
 * directly, a folder is read recursively in name order, with its filter deciding what is skipped
 * silently. Trouble with one entry is recorded as a problem and the walk goes on with the rest.
 * Keys start at the given path's own name, not at its full path.
 */
#include "uploadBatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "errors.h"
#include "fileHandle.h"
#include "keys.h"
#include "pathFilter.h"
#include "text.h"

namespace bucketdesk {
namespace {

// What a file that is neither a regular file nor a folder is, for the reason text.
std::string kindOf(mode_t mode) {
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a path given by the user stands for: its last component, or for "." and
// ".." (and paths ending in them) the name of the folder they resolve to; "" for "/".
std::string givenName(const std::string& path) {
  // For "/home/ann/.." the last component is "..", so the path is resolved to "/home" and gives
  // "home". If resolving fails, the name stays as it was.
  std::string name = lastComponent(path);
  if (name != "." && name != ".." && !name.empty()) return name;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? lastComponent(resolved.get()) : name;
}

class Walk {
 public:
  UploadBatch batch;

  void given(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat info {};
    // Follows links, so a link the user names outright is walked or uploaded as its target, unlike
    // a folder link met inside a folder.
    if (::stat(path.c_str(), &info) != 0) return problem(path, systemReason(errno));
    const std::string name = givenName(path);
    if (S_ISDIR(info.st_mode)) {
      // The folder's ignore files decide below it, matched against the path inside it.
      filter.emplace(FilterRules(), path);
      // Cuts the given folder's name off a key before the filter sees it: for "photos" it is 7,
      // and "photos/a/b.txt" is matched as "a/b.txt".
      rootKeyLength = name.empty() ? 0 : name.size() + 1;
      return folder(path, name, info);
    }
    if (!S_ISREG(info.st_mode)) return problem(path, notUploadedReason(info.st_mode, false));
    file(path, name, info);
  }

 private:
  void problem(const std::string& name, const std::string& reason) { batch.problems.push_back({name, reason}); }

  void file(const std::string& path, const std::string& key, const struct stat& info) {
    if (std::string why = keyProblem(key); !why.empty()) return problem(key, why);
    // Opened only to find out now whether the file can be read. O_NONBLOCK keeps the open from
    // hanging if a named pipe has taken the file's place since the stat.
    FileHandle readable(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!readable) return problem(key, "Cannot read the file: " + systemReason(errno));
    batch.files.push_back({path, key, static_cast<std::int64_t>(info.st_size)});
  }

  // key is the folder's own key, "" for the root of the file system.
  void folder(const std::string& path, const std::string& key, const struct stat& info) {
    // Device and inode identify a folder across all given paths, so one given twice, or also
    // inside another, is walked only the first time. This also ends loops.
    if (!walked.insert({info.st_dev, info.st_ino}).second) return;
    std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
    if (!dir) return problem(key.empty() ? path : key, "Cannot read the folder: " + systemReason(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    // The names read before the error are still walked.
    if (errno != 0) problem(key.empty() ? path : key, "Cannot read the whole folder: " + systemReason(errno));
    // Closed before the recursion, or a deep tree would hold one open descriptor per level.
    dir.reset();
    std::sort(names.begin(), names.end());

    const std::string base = path == "/" ? "" : path;
    for (const std::string& name : names) {
      const std::string childPath = base + "/" + name;
      const std::string childKey = key.empty() ? name : key + "/" + name;
      struct stat child {};
      // lstat shows a link as itself, so that a link to a folder is not descended into.
      const bool statted = ::lstat(childPath.c_str(), &child) == 0;
      try {
        if (statted && filter->excludedName(std::string_view(childKey).substr(rootKeyLength), S_ISDIR(child.st_mode)))
          continue;
      } catch (const StorageError& failure) {
        // A filter failure gives up the rest of this folder only; the folder above continues with
        // its next entry.
        problem(key.empty() ? path : key, failure.what());
        return;
      }
      if (!statted) {
        // errno is still lstat's here, since the filter is not asked about an entry without a
        // stat.
        problem(childKey, systemReason(errno));
      } else if (S_ISDIR(child.st_mode)) {
        folder(childPath, childKey, child);
      } else if (S_ISREG(child.st_mode)) {
        file(childPath, childKey, child);
      } else if (S_ISLNK(child.st_mode)) {
        link(childPath, childKey);
      } else {
        problem(childKey, notUploadedReason(child.st_mode, false));
      }
    }
  }

  // A link to a regular file is uploaded under the link's own key with the target's size; a
  // dangling link or one to anything else becomes a problem.
  void link(const std::string& path, const std::string& key) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return problem(key, "Cannot follow the link: " + systemReason(errno));
    if (S_ISREG(target.st_mode)) return file(path, key, target);
    problem(key, notUploadedReason(target.st_mode, true));
  }

  std::set<std::pair<dev_t, ino_t>> walked;
  std::optional<PathFilter> filter;  // of the folder given that is being walked
  std::size_t rootKeyLength = 0;     // its key's, "/" included
};

}  // namespace

// For a link, mode is the target's. An empty result means a regular file, which has no reason to
// be left out.
std::string notUploadedReason(mode_t mode, bool throughLink) {
  if (S_ISREG(mode)) return {};
  if (!throughLink) return "it is " + kindOf(mode) + ", not a regular file";
  if (S_ISDIR(mode)) return "it is a link to a folder, which is not followed";
  return "it is a link to " + kindOf(mode) + ", not to a regular file";
}

std::int64_t UploadBatch::totalBytes() const {
  std::int64_t total = 0;
  for (const UploadItem& item : files) total += item.size;
  return total;
}

UploadBatch collectUploads(const std::vector<std::string>& paths) {
  Walk walk;
  for (const std::string& path : paths) walk.given(path);
  // A member is not moved implicitly on return; without the move both lists would be copied.
  return std::move(walk.batch);
}

}  // namespace bucketdesk
