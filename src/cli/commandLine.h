#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bucketdesk::cli {

enum class Command { Help, Version, List, Ls, Upload, Get, Delete, Move, Copy, Sync, Check, Stat, Url, Buckets };

// How a filter option of sync and check names its patterns.
enum class FilterKind { Exclude, Include, ExcludeFrom };

// What one run of the tool was asked to do.
struct Invocation {
  Command command = Command::Help;
  std::string helpCommand;                // COMMAND --help, help COMMAND; "" for the overview
  std::optional<std::string> configFile;  // --config FILE
  std::optional<std::string> profile;     // --profile NAME
  std::optional<std::string> bucket;      // --bucket NAME
  bool json = false;                      // list --json
  std::string prefix;                     // list --prefix P, delete --prefix P, ls [PREFIX]
  std::optional<std::string> delimiter;   // list --delimiter D
  std::optional<std::size_t> maxObjects;  // list --max N
  std::vector<std::string> files;         // upload [FILE...]
  std::optional<std::string> key;         // upload FILE --key NAME
  bool overwrite = false;                 // upload FILE... --overwrite, get, mv, cp --overwrite
  std::vector<std::string> keys;          // get KEY..., delete KEY..., stat KEY..., url KEY...
  std::optional<std::int64_t> expires;    // url --expires DURATION, in seconds
  std::optional<std::string> output;      // get -o DEST
  bool resume = false;                    // get --resume
  bool prefixGiven = false;               // delete --prefix P
  bool all = false;                       // delete --all
  std::string source, destination;        // mv SRC DEST, cp SRC DEST, sync and check SOURCE DEST
  bool recursive = false;                 // mv, cp --recursive
  bool deleteExtra = false;               // sync --delete
  std::optional<std::size_t> maxDelete;   // sync --max-delete N
  bool force = false;                     // sync --force, delete --prefix P --force
  bool dryRun = false;                    // sync --dry-run
  bool checksum = false;                  // sync and check --checksum
  // sync and check --exclude P, --include P, --exclude-from FILE, in their order
  std::vector<std::pair<FilterKind, std::string>> filters;
  bool verbose = false;                   // sync -v
  bool watch = false;                     // sync --watch
  std::optional<std::chrono::milliseconds> settle;  // sync --watch --settle SECONDS
  std::optional<int> blockJobs;           // --block-jobs N
  std::optional<int> jobs;                // --jobs N
  std::optional<int> retries;             // --retries N
  // upload, get and sync --bwlimit RATE: bytes per second sent and received, 0 no cap
  std::optional<std::pair<std::int64_t, std::int64_t>> rates;
};

// A command line the tool cannot run; the message says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options may stand before or after the command; "--" ends them. Raises UsageError.
Invocation parseCommandLine(int argc, const char* const* argv);

// The --help text: the commands with a line each and the global options, or with a
// command's name that command's usage, options and an example.
std::string usage(const std::string& command = {});

// The commands, in the order the help shows them.
std::vector<std::string> commandNames();

}  // namespace bucketdesk::cli
