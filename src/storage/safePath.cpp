/*
 * Turns an object key into a place below a root folder without letting the key lead out of it. The
 * key is split into plain names, then place walks them from the root's descriptor, one openat per
 * folder, and returns the last folder's handle with the file name. Links among those folders are
 * refused, while the root itself may be a link.
 */
#include "safePath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"

namespace bucketdesk {
namespace {

std::vector<std::string> components(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes the end, so the part after the last slash is taken too; an empty key gives
  // one empty part, which is dropped.
  while (start <= key.size()) {
    std::size_t slash = key.find('/', start);
    if (slash == std::string::npos) slash = key.size();
    std::string part = key.substr(start, slash - start);
    // A ".." is dropped, not resolved: "a//b/../c" gives a, b, c.
    if (!part.empty() && part != "." && part != "..") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::string safeRelativePath(const std::string& key) {
  std::string path;
  for (const std::string& part : components(key)) path += (path.empty() ? "" : "/") + part;
  return path;
}

// fd is opened from root, so root has to be initialised before it.
SafeFolder::SafeFolder(const std::string& path)
    : root(path.empty() ? "." : path), fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd) throw FileError("Cannot open the folder \"" + root + "\": " + std::strerror(errno));
}

SafeFolder::Place SafeFolder::place(const std::string& relativePath, bool create) const {
  std::vector<std::string> parts = components(relativePath);
  if (parts.empty()) throw FileError("\"" + relativePath + "\" leaves no file name to save under");
  Place place;
  place.shown = root + (root.ends_with('/') ? "" : "/") + safeRelativePath(relativePath);
  place.name = parts.back();
  parts.pop_back();
  // The walk replaces its handle at each step, so it starts on a duplicate and leaves fd open for
  // later calls.
  FileHandle current(::dup(fd.get()));
  if (!current) throw FileError("Cannot open the folder \"" + root + "\": " + std::strerror(errno));
  std::string reached = root;
  for (const std::string& part : parts) {
    reached += "/" + part;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileHandle next(::openat(current.get(), part.c_str(), flags));
    // Without create, a folder that does not exist is no error: the place comes back with its name
    // and shown path but no folder handle.
    if (!next && errno == ENOENT && !create) return place;
    if (!next && errno == ENOENT) {
      // EEXIST means that something else made the entry in the meantime, so it is opened below but
      // not recorded in made.
      if (::mkdirat(current.get(), part.c_str(), 0777) == 0)
        place.made.emplace_back(FileHandle(::dup(current.get())), part);
      else if (errno != EEXIST)
        throw FileError("Cannot make the folder \"" + reached + "\": " + std::strerror(errno));
      // The same flags apply again, so a link that took the name is still refused.
      next = FileHandle(::openat(current.get(), part.c_str(), flags));
    }
    if (!next) {
      // O_NOFOLLOW reports a link as ELOOP, O_DIRECTORY a file as ENOTDIR.
      if (errno == ELOOP || errno == ENOTDIR)
        throw FileError("Cannot save under \"" + reached + "\": it is a link or not a folder");
      throw FileError("Cannot open the folder \"" + reached + "\": " + std::strerror(errno));
    }
    current = std::move(next);
  }
  place.folder = std::move(current);
  return place;
}

}  // namespace bucketdesk
