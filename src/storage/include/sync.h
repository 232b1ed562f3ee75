#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileHandle.h"
#include "pathFilter.h"

namespace bucketdesk {

class TStorageClient;
class TransferRunner;

// A file met by a folder walk, or something in its place that cannot be synced.
struct LocalEntry {
  std::string key;           // the prefix, then the path below the folder with "/" between parts
  std::string path;          // the file's path, for reading
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // modification time in nanoseconds since 1970 UTC
  std::string problem;       // why it cannot be synced (a socket, an unreadable folder, ...); empty for a file
};

// The files below a folder in key order, that is by the bytes of their keys, the order
// in which the service lists: a folder "a" comes after a file "a.txt" since its keys
// go on with "/". Only one folder's names per level of depth are held at a time.
// Links are treated as the folder upload treats them: followed to a regular file, a
// problem otherwise; an unreadable folder is a problem at the place of its contents.
class FolderWalk {
 public:
  // Opens folder, following a link since the user named it; raises FileError.
  // checkKeys makes names that cannot be keys (keyProblem) problems. Names that filter
  // (when given; it must outlive the walk) excludes are left out, folders unwalked; an
  // ignore file that cannot be read is a problem at its folder's place.
  FolderWalk(const std::string& folder, std::string prefix, bool checkKeys, PathFilter* filter = nullptr);
  ~FolderWalk();
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // The next entry in key order, or nullptr after the last; valid until the next call.
  const LocalEntry* next();

 private:
  struct Level;
  void enter(FileHandle dir, std::string key, std::string path);
  std::vector<Level> levels;
  LocalEntry current;
  bool checkKeys;
  PathFilter* filter;
  std::size_t prefixLength;
};

enum class SyncDirection {
  Up,    // the folder into the bucket prefix
  Down,  // the bucket prefix into the folder
};

// What a sync is asked to do.
struct SyncOptions {
  SyncDirection direction = SyncDirection::Up;
  std::string bucket;
  std::string folder;
  // Keys are the prefix followed by each file's path below the folder; a prefix that
  // does not end with "/" gets one (sync() adds it), "" is the whole bucket.
  std::string prefix;
  bool deleteExtra = false;         // remove what exists only on the destination
  std::size_t maxDelete = 1000;     // more deletions than this are refused without force
  bool force = false;
  bool dryRun = false;              // report every step, carry none out
  bool checksum = false;            // compare content hashes whenever the sizes match
  // Names below the folder (and keys below the prefix) that take no part: the rules,
  // then with ignoreFiles the folder's .bucketdeskignore files. Neither sent nor deleted.
  FilterRules filters;
  bool ignoreFiles = true;
  unsigned hashThreads = 0;         // for hashing one file; 0: as many as there are cores
  // The listing's next page is asked for on a thread of its own while the merge works;
  // the listing client's handlers then run on that thread. Off for a caller whose poll
  // handler must run on its own thread (the window's).
  bool readAhead = true;
  // Compares only: every name that differs is reported as its transfer or deletion
  // would be (every name only on the destination as a deletion), and nothing is done.
  bool check = false;
};

enum class SyncAction { Upload, Download, Delete, Skip, Move };

// One decision of a sync, reported before it is carried out.
struct SyncStep {
  SyncAction action = SyncAction::Skip;
  std::string key;
  std::string path;     // the local file, when there is one
  std::int64_t size = 0;
  std::string reason;   // why a skip was decided ("same hash")
  bool replaces = false;  // a transfer that replaces what the destination holds
  std::string destination;  // the key a move puts the object at
};

struct SyncCounts {
  std::size_t transferred = 0;  // uploaded or downloaded
  std::size_t unchanged = 0;
  std::size_t deleted = 0;
  std::size_t failed = 0;
  // Why the deletions were not carried out, when they were not; empty otherwise.
  std::string deletesRefused;
};

// What a sync tells as it goes; each handler may be empty.
struct SyncReport {
  std::function<void(const SyncStep& step)> step;
  // A key (or a local name) that failed, and why.
  std::function<void(const std::string& key, const std::string& reason)> failure;
};

// Merges the folder walk and the listing of the prefix in key order, one name at a
// time, and makes the destination like the source: what exists only on the source, or
// differs, is sent (replacing the destination's), what is the same is skipped, and with
// deleteExtra what exists only on the destination is removed once everything else
// succeeded, never more than maxDelete without force. Differs means another size or,
// when the sizes match, another content hash if checksum is set or the source is the
// newer side; otherwise the sizes decide. A file received is given the object's upload
// time as its modification time. listing makes the listing requests (see readAhead);
// runner carries out the uploads and downloads, as many at once as it runs; the merge
// decides a bounded number of them, then waits while the runner works through them, so
// memory stays flat. A dry run needs none. deletes makes the deletions. Failures of single names are counted and reported; a
// listing that fails, or is not in key order, is raised, and TransferCancelled when a
// poll handler stopped a request.
SyncCounts sync(TStorageClient& listing, TransferRunner* runner, TStorageClient& deletes, SyncOptions options,
                const SyncReport& report = {});

// "sync: 12 uploaded, 3,412 unchanged, 0 deleted, 0 failed", "downloaded" going down;
// with dryRun the counts say what would be done.
std::string syncSummary(const SyncCounts& counts, const SyncOptions& options);

// The number with a "," between each group of three digits.
std::string groupedNumber(std::size_t number);

}  // namespace bucketdesk
