#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bucketdesk {

// A file to upload and the object key it is uploaded as.
struct UploadItem {
  std::string path;
  std::string key;
  std::int64_t size = 0;
};

// Something that was asked for but cannot be uploaded. name is the key it would have
// had, or for a path given by the user that cannot be read at all, that path.
struct UploadProblem {
  std::string name;
  std::string reason;
};

// What a set of files and folders comes to: the files in upload order and the things
// that cannot be uploaded, each of which counts as a file not uploaded.
struct UploadBatch {
  std::vector<UploadItem> files;
  std::vector<UploadProblem> problems;

  std::int64_t totalBytes() const;
  // Files and problems together: the number of files the user asked for.
  std::size_t count() const { return files.size() + problems.size(); }
};

// Walks paths in order. A file becomes the key of its last path component, a folder's
// files "FOLDER/relative/path" with "/" between the parts, each folder in name order.
// A path given here is followed when it is a symbolic link; inside a folder a link is
// followed only to a regular file, so no loop is ever entered and no folder is walked
// twice. Unreadable files and folders, sockets, pipes, devices, broken links and names
// that cannot be keys become problems; nothing here raises.
UploadBatch collectUploads(const std::vector<std::string>& paths);

// Why a folder's entry of this mode is not uploaded ("it is a named pipe, not a regular
// file"), or "" for a regular file. For a link, mode is its target's and throughLink set.
std::string notUploadedReason(mode_t mode, bool throughLink);

}  // namespace bucketdesk
