#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"
#include "storageUtils.h"
#include "folderWatch.h"
#include "sync.h"

// The tool's commands. Failures of the request are raised as StorageError; the
// caller reports them.
namespace bucketdesk::cli {

// What list was asked for.
struct ListOptions {
  std::string prefix;                   // only keys that start with it
  std::size_t maxObjects = SIZE_MAX;    // stop after this many
  bool json = false;
  std::string delimiter;                // list by common prefixes of keys that hold it
};

// Writes the bucket's objects to out page by page as they arrive, one
// "KEY\tFSIZE\tTIME" line each, or with json one object {"items":[...]} holding each
// item as the service sent it; memory does not grow with the bucket. With a delimiter,
// each common prefix is a line "PREFIX\t-\t-" in key order among the objects, and
// the JSON adds "commonPrefixes":[...] after the items (the one part held until the
// end). An answer without an "items" array is a failure in both forms, also after
// earlier pages were written; elements that cannot be shown are counted on warnings.
void listBucket(const Settings& settings, const ListOptions& options, std::ostream& out, std::ostream& warnings);

// Uploads path and writes the service's answer to out exactly as received, then a
// newline. Both commands stop their request once a signal asks the tool to stop. With
// showProgress, the request body's progress is drawn on standard error.
void uploadFile(const Settings& settings, const std::string& path, bool showProgress, std::ostream& out);

// Uploads what paths come to (collectUploads: files under their names, folders'
// files under FOLDER/relative/path), key naming the one file when given; overwrite
// replaces keys that exist. Writes one line of the service's answer per file to out;
// to errors one "bucketdesk-cli: NAME: REASON" line per failure and, unless exactly one
// file was asked for, "uploaded N of M files". Goes on after a failure and returns
// whether every file was uploaded. Raises UsageError when key is given for a folder.
bool uploadFiles(const Settings& settings, const std::vector<std::string>& paths,
                 const std::optional<std::string>& key, bool overwrite, bool showProgress, std::ostream& out,
                 std::ostream& errors);
// Uploads what standard input (fd) holds as the object key, overwrite replacing it
// when it exists, with one line of the answer on out, or one "bucketdesk-cli: -: REASON"
// line on errors; returns whether it was uploaded. Input of more than one block
// (4 MiB) is refused before anything is sent.
bool uploadInput(const Settings& settings, int fd, const std::string& key, bool overwrite, bool showProgress,
                 std::ostream& out, std::ostream& errors);

// Writes the object key to fd (standard output) as it arrives; progress, with
// showProgress, on standard error. One line to failures when it fails; returns 1 then, else 0.
int getToOutput(const Settings& settings, const std::string& key, int fd, bool showProgress, std::ostream& failures);

// Saves each key below dest, a folder (default: the current one), at the key's safe
// path; with one key, dest that is not a folder names the file. A key ending in "/"
// is a folder: every object under it goes below dest at its path relative to it (a
// folder without objects is a failure). A NAME.part left by an earlier download is
// continued when it holds the object as it is now, otherwise started over; either is
// said on failures. Writes one line to
// failures per key that failed and returns their number. With showProgress, each
// answer's progress is drawn on standard error. A missing download address is raised.
int getObjects(const Settings& settings, const std::vector<std::string>& keys, const std::optional<std::string>& dest,
               const DownloadOptions& options, bool showProgress, std::ostream& failures);

// Deletes the keys in batches; one line to failures per key that failed; returns their number.
int deleteObjects(const Settings& settings, const std::vector<std::string>& keys, std::ostream& failures);

// Deletes every object whose key starts with prefix ("" for the whole bucket), after
// writing how many there are to messages. Asks on terminal ("y" or "yes" goes on) unless
// force; without a terminal and without force, deletes nothing. One line to messages per
// key that failed, then "deleted N of M objects". Returns whether every object counted
// was deleted (false when nothing was, on refusal).
bool deleteUnder(const Settings& settings, const std::string& prefix, bool force, std::istream* terminal,
                 std::ostream& messages);
// mv (move) or cp: source to destination, replacing an object there with overwrite.
// With recursive, source is a prefix ending in "/" and every object under it goes to
// destination followed by the rest of its key, in batches, "moved N of M objects"
// ending the run on errors. One line to errors per object that failed; returns their number.
int transferObjects(const Settings& settings, bool move, const std::string& source, const std::string& destination,
                    bool overwrite, bool recursive, std::ostream& errors);

// Writes one "KEY\tSIZE\tHASH\tTYPE\tTIME" line per key to out (TIME local, as list
// shows it), one line to failures per key that failed; returns their number.
// Writes the account's buckets to out, one a line: "* NAME" for the bucket of settings,
// "  NAME" for the others.
void listBuckets(const Settings& settings, std::ostream& out);

int statObjects(const Settings& settings, const std::vector<std::string>& keys, std::ostream& out,
                std::ostream& failures);

// Writes one signed download URL per key to out, each working for lifetime seconds;
// one line to failures per key that cannot have one; returns their number. Sends nothing.
int printUrls(const Settings& settings, const std::vector<std::string>& keys, std::int64_t lifetime,
              std::ostream& out, std::ostream& failures);

// Runs sync() with a client for the listing, a runner of settings.jobs transfers at once
// and a client for the deletions. Writes with verbose (and with a dry run) one line per
// action to out ("upload KEY", "skip KEY: same hash"), to errors one "bucketdesk-cli: sync
// KEY: REASON" line per failure and the summary; with showProgress one progress line for
// the run's transfers on standard error. Returns whether nothing failed.
bool syncFolder(const Settings& settings, const SyncOptions& options, bool verbose, bool showProgress,
                std::ostream& out, std::ostream& errors);

// Runs watchFolder() until a signal stops it (raising TransferCancelled): the lines of
// syncFolder() with every action said, skips only with verbose, the first sync's summary
// and the watch's notes on errors.
void watchSync(const Settings& settings, const WatchOptions& options, bool verbose, std::ostream& out,
               std::ostream& errors);

// Compares as syncFolder() would, transferring nothing: one line per name that differs
// to out, "+ KEY" only on the source, "- KEY" only on the destination, "* KEY" on both
// and different; to errors one line per failure and the summary. Returns the exit
// status: 0 both sides the same, 1 they differ, 2 something failed.
int checkFolder(const Settings& settings, SyncOptions options, std::ostream& out, std::ostream& errors);

// seconds since 1970 UTC as local "YYYY-MM-DD HH:MM:SS".
std::string localTimeText(std::int64_t seconds);

// key with every control character written as \xHH, so that a line stays one line.
std::string printableKey(const std::string& key);

}  // namespace bucketdesk::cli
