#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fileHandle.h"

namespace bucketdesk {

// key as a relative path: its "/"-separated components without the empty, "." and ".."
// ones, so that leading "/" go too; empty when nothing is left.
std::string safeRelativePath(const std::string& key);

// A folder below which files are placed without following any link: each directory
// under it is opened from its parent's descriptor with O_NOFOLLOW (and made when
// missing), so nothing lands outside it, whatever the names or the links inside it.
class SafeFolder {
 public:
  // Opens path itself following links, since the user chose it. Raises FileError.
  explicit SafeFolder(const std::string& path);

  // The open directory that holds a relative path's last component, and that name.
  struct Place {
    FileHandle folder;
    std::string name;
    std::string shown;  // the folder's path and the relative path, for messages
    // The folders made for it, each with its parent open, outermost first.
    std::vector<std::pair<FileHandle, std::string>> made;
  };
  // relativePath goes through safeRelativePath() first. Missing directories are made,
  // or without create leave the place's folder empty. Raises FileError when nothing is
  // left of the path, or when a directory on the way is a link, not a folder, or cannot
  // be made.
  Place place(const std::string& relativePath, bool create = true) const;

  const std::string& path() const { return root; }

 private:
  std::string root;
  FileHandle fd;
};

}  // namespace bucketdesk
