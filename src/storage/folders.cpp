/*
 * Derives folders from flat object keys by string work on their prefixes, and visits or counts the
 * objects under a prefix page by page, without gathering the rows here.
 */
#include "folders.h"

#include "safePath.h"

namespace bucketdesk {

std::string folderPrefix(const std::string& path) {
  // Empty stays empty, since adding the delimiter would turn the top level into a prefix of its
  // own.
  if (path.empty() || path.ends_with(kFolderDelimiter)) return path;
  return path + kFolderDelimiter;
}

std::string parentFolder(const std::string& prefix) {
  if (prefix.empty()) return {};
  // The last "/" before the one that ends prefix.
  std::size_t end = prefix.ends_with('/') ? prefix.size() - 1 : prefix.size();
  // For "a/b/" end is 3, the search from index 2 finds 1, and "a/" results; "a/" gives "". A lone
  // "/" makes end 0, where end - 1 would wrap around.
  std::size_t slash = end == 0 ? std::string::npos : prefix.rfind('/', end - 1);
  return slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
}

std::vector<FolderEntry> entriesInKeyOrder(const Listing& listing) {
  std::vector<FolderEntry> entries;
  entries.reserve(listing.rows.size() + listing.commonPrefixes.size());
  auto row = listing.rows.begin();
  auto folder = listing.commonPrefixes.begin();
  while (row != listing.rows.end() || folder != listing.commonPrefixes.end()) {
    // This merge relies on both lists being sorted already; on a tie the folder goes first.
    if (folder == listing.commonPrefixes.end() || (row != listing.rows.end() && row->key < *folder)) {
      // The entry points into listing, which must outlive the result.
      entries.push_back({row->key, false, &*row});
      ++row;
    } else {
      entries.push_back({*folder, true, nullptr});
      ++folder;
    }
  }
  return entries;
}

void forEachObjectUnder(TStorageClient& client, const std::string& bucket, const std::string& prefix,
                        const std::function<void(const ListingRow&)>& onObject) {
  client.listAll(bucket, prefix, SIZE_MAX, [&](ListingPage& page) {
    for (const ListingRow& row : page.listing.rows) onObject(row);
  });
}

std::size_t countObjectsUnder(TStorageClient& client, const std::string& bucket, const std::string& prefix) {
  std::size_t count = 0;
  client.listAll(bucket, prefix, SIZE_MAX, [&](ListingPage& page) { count += page.listing.rows.size(); });
  return count;
}

std::string pathBelow(const std::string& key, const std::string& prefix) {
  if (!key.starts_with(prefix) || key.ends_with(kFolderDelimiter)) return {};
  return safeRelativePath(key.substr(prefix.size()));
}

}  // namespace bucketdesk
