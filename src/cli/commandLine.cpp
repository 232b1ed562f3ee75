#include "commandLine.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace bucketdesk::cli {

namespace {

// The value of "--name VALUE" or "--name=VALUE"; advances i past a separate value.
std::string optionValue(const std::string& arg, const std::string& name, int argc, const char* const* argv, int& i,
                        const char* what) {
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  if (++i == argc) throw UsageError("option " + name + " needs " + what);
  return argv[i];
}

std::size_t objectCount(const std::string& text, const std::string& option = "--max") {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw UsageError("option " + option + " needs a whole number of objects, not '" + text + "'");
  return value;
}

// A whole number from 1 to 64 for option.
int smallCount(const std::string& text, const std::string& option) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 64)
    throw UsageError("option " + option + " needs a whole number from 1 to 64, not '" + text + "'");
  return value;
}

}  // namespace

Invocation parseCommandLine(int argc, const char* const* argv) {
  Invocation invocation;
  bool help = false, version = false, optionsEnded = false;
  std::string listOption;  // the last option that only list (and ls) take
  std::string syncOption;  // the last option that only sync takes
  std::string compareOption;  // the last option that only sync and check take
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (arg == "--json") {
      invocation.json = true;
    } else if (arg == "--prefix" || arg.starts_with("--prefix=")) {
      invocation.prefix = optionValue(arg, "--prefix", argc, argv, i, "a key prefix");
      invocation.prefixGiven = true;
    } else if (arg == "--delimiter" || arg.starts_with("--delimiter=")) {
      invocation.delimiter = optionValue(arg, "--delimiter", argc, argv, i, "a delimiter");
      if (invocation.delimiter->empty()) throw UsageError("option --delimiter needs a delimiter of one or more characters");
    } else if (arg == "--force") {
      // Both sync and delete --prefix take it.
      invocation.force = true;
    } else if (arg == "--all") {
      invocation.all = true;
    } else if (arg == "--max" || arg.starts_with("--max=")) {
      invocation.maxObjects = objectCount(optionValue(arg, "--max", argc, argv, i, "a number of objects"));
      listOption = "--max";
    } else if (arg == "--delete" || arg == "--dry-run") {
      (arg == "--delete" ? invocation.deleteExtra : invocation.dryRun) = true;
      syncOption = arg;
    } else if (arg == "--checksum") {
      invocation.checksum = true;
      compareOption = arg;
    } else if (arg == "--exclude" || arg.starts_with("--exclude=") || arg == "--include" ||
               arg.starts_with("--include=")) {
      const bool include = arg.starts_with("--include");
      const std::string name = include ? "--include" : "--exclude";
      std::string pattern = optionValue(arg, name, argc, argv, i, "a pattern");
      if (pattern.empty()) throw UsageError("option " + name + " needs a pattern that is not empty");
      invocation.filters.emplace_back(include ? FilterKind::Include : FilterKind::Exclude, std::move(pattern));
      compareOption = name;
    } else if (arg == "--exclude-from" || arg.starts_with("--exclude-from=")) {
      invocation.filters.emplace_back(FilterKind::ExcludeFrom,
                                      optionValue(arg, "--exclude-from", argc, argv, i, "a file of patterns"));
      compareOption = "--exclude-from";
    } else if (arg == "--max-delete" || arg.starts_with("--max-delete=")) {
      invocation.maxDelete =
          objectCount(optionValue(arg, "--max-delete", argc, argv, i, "a number of objects"), "--max-delete");
      syncOption = "--max-delete";
    } else if (arg == "-v" || arg == "--verbose") {
      invocation.verbose = true;
      syncOption = arg;
    } else if (arg == "--overwrite") {
      invocation.overwrite = true;
    } else if (arg == "--recursive" || arg == "-r") {
      invocation.recursive = true;
    } else if (arg == "--resume") {
      invocation.resume = true;
    } else if (arg == "-o") {
      if (++i == argc) throw UsageError("option -o needs a file or folder");
      invocation.output = argv[i];
    } else if (arg == "--key") {
      if (++i == argc) throw UsageError("option --key needs a name");
      invocation.key = argv[i];
    } else if (arg.starts_with("--key=")) {
      invocation.key = arg.substr(6);
    } else if (arg == "--block-jobs" || arg.starts_with("--block-jobs=")) {
      invocation.blockJobs = smallCount(optionValue(arg, "--block-jobs", argc, argv, i, "a number"), "--block-jobs");
    } else if (arg == "--jobs" || arg.starts_with("--jobs=")) {
      invocation.jobs = smallCount(optionValue(arg, "--jobs", argc, argv, i, "a number"), "--jobs");
    } else if (arg == "--retries" || arg.starts_with("--retries=")) {
      invocation.retries = smallCount(optionValue(arg, "--retries", argc, argv, i, "a number"), "--retries");
    } else if (arg == "--config") {
      if (++i == argc) throw UsageError("option --config needs a file");
      invocation.configFile = argv[i];
    } else if (arg.starts_with("--config=")) {
      invocation.configFile = arg.substr(9);
    } else if (arg == "--bucket" || arg.starts_with("--bucket=")) {
      invocation.bucket = optionValue(arg, "--bucket", argc, argv, i, "a bucket's name");
      if (invocation.bucket->empty()) throw UsageError("option --bucket needs a bucket's name");
    } else if (arg == "--profile" || arg.starts_with("--profile=")) {
      invocation.profile = optionValue(arg, "--profile", argc, argv, i, "a profile's name");
      if (invocation.profile->empty()) throw UsageError("option --profile needs a profile's name");
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  if (help) return invocation;
  if (version) {
    invocation.command = Command::Version;
    return invocation;
  }
  if (operands.empty()) throw UsageError("no command given");

  const std::string& name = operands.front();
  if (name == "help") return invocation;
  std::size_t allowed = 1;
  const bool prefixGiven = invocation.prefixGiven;
  if (name == "list") {
    invocation.command = Command::List;
  } else if (name == "buckets") {
    invocation.command = Command::Buckets;
  } else if (name == "ls") {
    invocation.command = Command::Ls;
    if (prefixGiven) throw UsageError("ls takes its PREFIX as an argument, not --prefix");
    allowed = 2;
    if (operands.size() > 1) invocation.prefix = operands[1];
  } else if (name == "upload") {
    invocation.command = Command::Upload;
    allowed = operands.size();
    invocation.files.assign(operands.begin() + 1, operands.end());
  } else if (name == "get" || name == "delete" || name == "stat") {
    invocation.command = name == "get" ? Command::Get : name == "delete" ? Command::Delete : Command::Stat;
    invocation.keys.assign(operands.begin() + 1, operands.end());
    const bool whole = invocation.command == Command::Delete && (prefixGiven || invocation.all);
    if (whole && !invocation.keys.empty()) throw UsageError("delete takes KEYs or --prefix P, not both");
    if (invocation.keys.empty() && !whole) throw UsageError(name + " needs at least one KEY");
    allowed = operands.size();
  } else if (name == "mv" || name == "cp") {
    invocation.command = name == "mv" ? Command::Move : Command::Copy;
    if (operands.size() < 3) throw UsageError(name + " needs SRC and DEST");
    invocation.source = operands[1];
    invocation.destination = operands[2];
    allowed = 3;
    if (invocation.recursive && !invocation.source.ends_with('/'))
      throw UsageError("option --recursive needs a SRC that ends with \"/\"");
  } else if (name == "sync" || name == "check") {
    invocation.command = name == "sync" ? Command::Sync : Command::Check;
    if (operands.size() < 3) throw UsageError(name + " needs a SOURCE and a DEST");
    invocation.source = operands[1];
    invocation.destination = operands[2];
    if (invocation.source.starts_with(':') == invocation.destination.starts_with(':'))
      throw UsageError(name + " needs one local folder and one bucket prefix written :PREFIX");
    allowed = 3;
  } else {
    throw UsageError("unknown command '" + name + "'");
  }
  if (operands.size() > allowed) throw UsageError("unexpected argument '" + operands[allowed] + "'");
  if (invocation.json) listOption = "--json";
  const bool lists = invocation.command == Command::List || invocation.command == Command::Ls;
  const bool deletes = invocation.command == Command::Delete;
  if (!listOption.empty() && !lists) throw UsageError("option " + listOption + " applies to list and ls only");
  if (invocation.delimiter && invocation.command != Command::List)
    throw UsageError("option --delimiter applies to list only");
  if (prefixGiven && invocation.command != Command::List && !deletes)
    throw UsageError("option --prefix applies to list and delete only");
  if (invocation.all && !deletes) throw UsageError("option --all applies to delete only");
  if (invocation.force && !deletes && invocation.command != Command::Sync)
    throw UsageError("option --force applies to delete and sync only");
  if (deletes && invocation.force && !prefixGiven && !invocation.all)
    throw UsageError("option --force applies to delete --prefix P and delete --all only");
  if (deletes && invocation.all && prefixGiven && !invocation.prefix.empty())
    throw UsageError("delete --all deletes every object; leave out --prefix");
  if (deletes && prefixGiven && invocation.prefix.empty() && !invocation.all)
    throw UsageError("delete --prefix needs a prefix that is not empty; --all deletes every object");
  const bool upload = invocation.command == Command::Upload;
  const bool get = invocation.command == Command::Get;
  if (invocation.key && !upload) throw UsageError("option --key applies to upload only");
  const bool transfer = invocation.command == Command::Move || invocation.command == Command::Copy;
  if (invocation.overwrite && !upload && !get && !transfer)
    throw UsageError("option --overwrite applies to upload, get, mv and cp only");
  if (invocation.recursive && !transfer) throw UsageError("option --recursive applies to mv and cp only");
  if (upload && std::find(invocation.files.begin(), invocation.files.end(), "-") != invocation.files.end() &&
      (invocation.files.size() != 1 || !invocation.key))
    throw UsageError("upload - (standard input) takes no other FILE and needs --key NAME");
  if (invocation.key && invocation.files.size() != 1) throw UsageError("option --key takes one file only");
  if (invocation.overwrite && upload && invocation.files.empty())
    throw UsageError("option --overwrite needs a FILE (the upload_file setting is always named by its content)");
  if (invocation.output && !get) throw UsageError("option -o applies to get only");
  if (invocation.resume && !get) throw UsageError("option --resume applies to get only");
  if (invocation.output == "-" && (invocation.keys.size() != 1 || invocation.resume || invocation.overwrite))
    throw UsageError("-o - (standard output) takes one KEY, without --resume or --overwrite");
  if (!syncOption.empty() && invocation.command != Command::Sync)
    throw UsageError("option " + syncOption + " applies to sync only");
  if (!compareOption.empty() && invocation.command != Command::Sync && invocation.command != Command::Check)
    throw UsageError("option " + compareOption + " applies to sync and check only");
  return invocation;
}

std::string usage() {
  return R"(Usage: bucketdesk-cli [--config FILE] [--profile NAME] [--bucket NAME] COMMAND
       bucketdesk-cli --help | -h | help
       bucketdesk-cli --version | -V

Commands:
  list [--prefix P] [--delimiter D] [--max N] [--json]
                  One line per object of the bucket: KEY, size in bytes and upload
                  time (local, YYYY-MM-DD HH:MM:SS), separated by tabs, printed page
                  by page as the service answers. Control characters in a key are
                  shown as \xHH. --prefix lists only keys that start with P; --max
                  stops after N lines. With --delimiter, keys that hold D after P
                  are shown once per common prefix (up to and including that first
                  D) as the line PREFIX, a tab, "-", a tab, "-", in key order among
                  the objects. With --json, one object {"items":[...]} holding every
                  item exactly as the service sent it, and with --delimiter also
                  "commonPrefixes":[...]. An answer without an "items" array fails in
                  both forms; a failure after some rows were printed still exits
                  with status 1.
  ls [PREFIX] [--max N] [--json]
                  One level of the bucket below the folder PREFIX (a "/" is added
                  unless it ends in one; none: the top): list --prefix PREFIX/
                  --delimiter /.
  upload [FILE...] [--key NAME] [--overwrite]
                  Uploads each FILE under its last path component, and each folder's
                  files as FOLDER/relative/path, printing one line of the service's
                  answer per file. A key that exists already is refused unless
                  --overwrite replaces it; --key NAME names a single FILE. Goes on after
                  a failed file; for more than one file, "uploaded N of M files" ends
                  the run on standard error. Without FILE, uploads the upload_file
                  setting, named by its content, and prints the answer exactly as
                  received. FILE - reads standard input and needs --key NAME (over
                  4 MiB it is kept in an unnamed file in $TMPDIR and sent in blocks,
                  without resume). A FILE over 4 MiB goes up in blocks, several at once;
                  the blocks sent are kept under $XDG_STATE_HOME/bucketdesk/uploads,
                  so that a stopped or failed upload of the same file to the same
                  key sends only the rest ("resuming: N of M blocks already sent").
                  Shows progress when standard error is a terminal.
  get KEY... [-o DEST] [--overwrite] [--resume] [--block-jobs N]
                  Downloads each KEY below the folder DEST (default: the current
                  folder) at the key's path, without its empty, "." and ".." parts;
                  with one KEY, DEST may also name the file. A KEY ending in "/" is
                  a folder: every object under it is saved below DEST at its path
                  relative to that folder. An existing file is left alone unless
                  --overwrite is given. The bytes arrive in NAME.part, which becomes
                  NAME once complete; a NAME.part left by a broken download is
                  continued when it holds the object as it is now (and started over
                  otherwise), --resume insists on continuing it. An object over
                  4 MiB comes as up to --block-jobs ranges at once after its first
                  block. -o - writes the one KEY to standard output. Shows progress
                  when standard error is a terminal.
  delete KEY... | --prefix P [--force] | --all [--force]
                  Deletes each KEY from the bucket, up to 1000 in one request. With
                  --prefix, every object whose key starts with P (with --all: every
                  object of the bucket), after saying how many and asking on a
                  terminal; without a terminal --force is needed.
  mv SRC DEST [--overwrite] [--recursive]
  cp SRC DEST [--overwrite] [--recursive]
                  Moves (renames) or copies the object SRC to the key DEST. A DEST
                  that exists is left alone unless --overwrite replaces it. With
                  --recursive (-r), SRC ends with "/" and every object whose key starts
                  with it goes below DEST with the rest of its key, up to 1000 in
                  one request; "moved N of M objects" (or "copied") ends the run.
  buckets [--bucket NAME]
                  The buckets of the account, one a line, as the service lists them
                  (POST /buckets on manage_host); the one the settings (or --bucket)
                  name is marked "* NAME", the others "  NAME". The settings need the
                  keys only, no bucket.
  stat KEY...     One line per KEY: the key, its size in bytes, its content hash,
                  its media type and its upload time (local), separated by tabs.
  sync SOURCE DEST [--delete [--max-delete N] [--force]] [--dry-run] [--checksum] [-v]
       [--exclude P] [--include P] [--exclude-from FILE]
                  Makes DEST like SOURCE, where one is a local folder and the other
                  a bucket prefix written :PREFIX (":" alone is the whole bucket; a
                  prefix gets a "/" at its end). Up (sync DIR :photos/), each file
                  below DIR is uploaded as photos/PATH when the key is missing or
                  differs; down (sync :photos/ DIR), each object is downloaded the
                  same way, and takes its upload time as its modification time.
                  Differs: another size or, when the sizes match and the source is
                  newer (or with --checksum, always), another content hash.
                  --delete removes what exists only on DEST, once everything else
                  succeeded, and at most N (default 1,000) unless --force.
                  --dry-run prints what would be done and changes nothing. With -v
                  (--verbose, and with --dry-run) one line per action on standard output:
                  "upload KEY", "download KEY", "delete KEY", "skip KEY: same hash".
                  A summary ends the run on standard error: "sync: 12 uploaded,
                  3,412 unchanged, 0 deleted, 0 failed".
                  --exclude P and --include P (each as often as needed, the first
                  that matches deciding) and --exclude-from FILE (a file of
                  patterns, "!" before one includes) leave names out. A file
                  .bucketdeskignore in the local folder or any folder below it
                  leaves out names of its subtree, as the options do not decide:
                  one pattern a line, "#" a comment, the last line that matches
                  deciding, a deeper file before the folders above it. Patterns
                  match the path below DIR (the key after PREFIX): "*" and "?"
                  within a name, "**" across folders, "[a-z]" a character; a
                  leading "/" (or one in the middle) anchors at the folder, a
                  trailing "/" matches folders only. Left out means neither sent
                  nor deleted; a folder left out is not read at all, so nothing
                  below it comes back in. upload takes the .bucketdeskignore
                  files of a FOLDER too.
  check SOURCE DEST [--checksum] [--exclude P] [--include P] [--exclude-from FILE]
                  Compares as sync would, and transfers nothing: one line per
                  name on standard output, "+ KEY" only in SOURCE, "- KEY" only
                  in DEST, "* KEY" in both and different; a summary on standard
                  error ("check: 1 only in the source, 0 only in the destination,
                  2 differ, 120 the same, 0 failed"). Exit status 0 when both
                  sides are the same, 1 when they differ, 2 when something failed.

Options:
  --config FILE   Read the settings from FILE instead of $BUCKETDESK_CONFIG or
                  $XDG_CONFIG_HOME/bucketdesk/bucketdesk.ini.
  --profile NAME  Use the settings file's [profile NAME] section (default:
                  $BUCKETDESK_PROFILE, else the top level); each key it leaves out
                  comes from the top level.
  --bucket NAME   Use the bucket NAME of the same account for this run instead of
                  the setting bucket; a download_url whose last part is the setting's
                  bucket is pointed at NAME (any other is not used).
  --block-jobs N  Blocks of a file over 4 MiB sent at once by upload, or ranges of
                  an object over 4 MiB received at once by get and a sync down,
                  each on its own connection (default 4, setting block_jobs).
  --jobs N        Files that upload, get and sync transfer at once, and batch
                  requests of delete in flight at once (default 4, setting jobs).
                  Each file's lines come as it ends; on a terminal one progress
                  line covers the whole run ("12 of 120 files, 1.2 GiB of 8.0 GiB,
                  45%, 38.2 MiB/s").
  --retries N     Tries in all of an upload, a download or a delete that meets a
                  refused, reset or timed-out connection, a stall, a 5xx or a 429
                  answer (default 5, setting retries); each retry is said on
                  standard error as "retrying KEY in 2 s: REASON".
  -h, --help      Show this text (as does the command help).
  -V, --version   Show the version.

Settings: the INI keys bucket, access_key, secret_key, list_host, upload_host,
manage_host, download_url, upload_file, connect_timeout, stall_timeout, token_ttl,
max_list_answer and max_upload_answer (bytes of a listing page's and of an upload's
or a delete's answer), retries, retry_wait (milliseconds before the first retry),
block_jobs, jobs and classic_window (the window's), at top level or under
[General] (the default profile), or under [profile NAME]. BUCKETDESK_ and the key
in upper case (BUCKETDESK_BUCKET, ...) names the environment variable that wins
over the file and its profiles.

Exit status: 0 done, 1 a request (or any file of an upload, any KEY of get or
stat or delete, any object of mv or cp, any name of a sync) failed, 2 a usage or
settings error (check: 1 the sides differ, 2 a failure), 130 or 143 stopped by
Ctrl+C (SIGINT) or SIGTERM.
)";
}

}  // namespace bucketdesk::cli
