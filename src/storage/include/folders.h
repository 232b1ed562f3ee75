#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "listing.h"
#include "storageUtils.h"

// A bucket seen by its "/" levels: folders are the common prefixes of a listing with
// "/" as delimiter, and a folder's objects are every key that starts with it.
namespace bucketdesk {

// The delimiter of folders.
inline constexpr const char* kFolderDelimiter = "/";

// path as a folder prefix: with one trailing "/", unless it is empty (the top).
std::string folderPrefix(const std::string& path);

// The folder above prefix ("a/b/" gives "a/", "a/" gives ""); "" for the top.
std::string parentFolder(const std::string& prefix);

// One entry of a listing with a delimiter: an object (row) or a folder (name only).
struct FolderEntry {
  std::string key;  // the object's key, or the folder's common prefix
  bool folder = false;
  const ListingRow* row = nullptr;  // the object's row in the listing it came from
};

// The page's common prefixes and rows merged in key order (bytewise); each array is
// taken in the order sent. The rows are referred to, not copied.
std::vector<FolderEntry> entriesInKeyOrder(const Listing& listing);

// Hands every object whose key starts with prefix to onObject, page after page, as
// the pages arrive; raises as TStorageClient::listAll() does.
void forEachObjectUnder(TStorageClient& client, const std::string& bucket, const std::string& prefix,
                        const std::function<void(const ListingRow&)>& onObject);

// How many objects have keys that start with prefix.
std::size_t countObjectsUnder(TStorageClient& client, const std::string& bucket, const std::string& prefix);

// key's path below the folder prefix, made safe with safeRelativePath(); empty when
// nothing is left (the folder's own key) and for a key ending in "/", which marks a
// folder and holds no file.
std::string pathBelow(const std::string& key, const std::string& prefix);

}  // namespace bucketdesk
