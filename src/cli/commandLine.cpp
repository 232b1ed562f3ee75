/*
 * Turns the tool's arguments into an Invocation and builds its help texts. parseCommandLine first
 * reads all options and collects the operands without regard to the command, noting the last
 * option seen of each restricted group. The first operand then picks the command and shares out
 * the others, and a run of checks refuses options that do not fit it; refusals are raised as
 * UsageError. The table kCommandHelp feeds the help pages, the overview and the list of known
 * names, so a new command needs an entry there as well as a branch in the parser.
 */
#include "commandLine.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rateLimit.h"

namespace bucketdesk::cli {

namespace {

// The value of "--name VALUE" or "--name=VALUE"; advances i past a separate value.
std::string optionValue(const std::string& arg, const std::string& name, int argc, const char* const* argv, int& i,
                        const char* what) {
  // The caller has matched arg as name itself or as name and "=", so a longer arg holds a value
  // one past the name: "--max=10" gives substr(6), "10". "--max=" gives an empty value, which is
  // left to the caller to judge.
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  // i is the parser's own loop index, so the value is not read again as an argument. It is taken
  // whatever it looks like: after "--prefix --json" the prefix is "--json".
  if (++i == argc) throw UsageError("option " + name + " needs " + what);
  return argv[i];
}

std::size_t objectCount(const std::string& text, const std::string& option = "--max") {
  std::size_t value = 0;
  // from_chars takes no blanks and no "+", and for an unsigned type no "-" either, so "-1" is
  // refused here without a range test.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached, or "12x" would pass as 12. A number too large for size_t comes back
  // as an error; 0 is accepted.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw UsageError("option " + option + " needs a whole number of objects, not '" + text + "'");
  return value;
}

// A whole number from 1 to 64 for option.
int smallCount(const std::string& text, const std::string& option) {
  int value = 0;
  // The type is signed, so "-3" is read as a number and then refused by the range, as are "0" and
  // "65".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 64)
    throw UsageError("option " + option + " needs a whole number from 1 to 64, not '" + text + "'");
  return value;
}

// The number of single-character insertions, deletions, substitutions and swaps of
// neighbours that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, so each cell
  // needs only cells above it or to its left, and the last one is the answer.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty word, the distance is the length: i deletions here, j insertions in the next
  // line.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of deleting a's character, inserting b's, or putting one in place of the
      // other, which costs nothing when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in swapped order cost one edit instead of two: "lsit" against "list" gets
      // d[1][1] + 1 = 1 at i = j = 3. The guard on i and j keeps the indexes from going below 0.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// "; did you mean 'NAME'?" for the first of names nearest to word, within two edits and
// fewer edits than word has characters; "" when none is.
std::string suggestion(const std::string& word, const std::vector<std::string>& names) {
  // One above the greatest distance allowed, since the test below is strict. That test also keeps
  // the earlier of two equally near names, so the order of names matters.
  std::size_t best = 3;
  const std::string* nearest = nullptr;
  for (const std::string& name : names) {
    const std::size_t distance = editDistance(word, name);
    // For "stt" among the commands, "get" is taken at two edits and then replaced by "stat" at
    // one. "xy" gets no suggestion: "ls" is two edits away, which is every character of the word.
    if (distance < best && distance < word.size()) {
      best = distance;
      nearest = &name;
    }
  }
  return nearest ? "; did you mean '" + *nearest + "'?" : "";
}

// Every option the tool takes, the commonest first.
const std::vector<std::string> kOptions = {
    "--help",   "--version", "--config", "--overwrite", "--recursive", "--prefix",     "--delimiter",
    "--max",    "--json",    "--key",    "--resume",    "--all",       "--force",      "--delete",
    "--dry-run", "--checksum", "--max-delete", "--verbose", "--jobs", "--block-jobs", "--retries", "--expires",
    "--exclude", "--include", "--exclude-from", "--profile", "--bucket"};

// "90s", "30m", "1h", "7d" in seconds; raises UsageError for anything else.
std::int64_t duration(const std::string& text) {
  // Seconds per unit: "7d" becomes 7 * 86400 = 604800.
  static constexpr std::pair<char, std::int64_t> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // Exactly one character must follow the number, so "90" and "1h30m" are refused, and *at is read
  // only once it is known to lie inside the text. The bound on value is tested before multiplying,
  // which keeps the product within half of what int64 holds; a larger duration ends in the same
  // error as a malformed one.
  if (!text.empty() && error == std::errc() && value > 0 && at + 1 == end)
    for (auto [unit, seconds] : kUnits)
      if (*at == unit && value <= INT64_MAX / 2 / seconds) return value * seconds;
  throw UsageError("option --expires needs a duration such as 90s, 30m, 1h or 7d, not '" + text + "'");
}

// Seconds (a decimal number from 0 to 3600) for --settle.
std::chrono::milliseconds settleTime(const std::string& text) {
  double seconds = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 3600)
    throw UsageError("option --settle needs a number of seconds from 0 to 3600, not '" + text + "'");
  // The cast cuts off the fraction, so the added 0.5 rounds to the nearest millisecond: 0.0016 s
  // is 1.6 ms, then 2.1, then 2.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

}  // namespace

// Raises UsageError at the first thing refused: the options in the order given, then the command
// and its operands, then whether the options fit the command. For "ls photos --max 5" the loop
// leaves the operands ls and photos, maxObjects 5 and listOption "--max"; the ls branch then sets
// the prefix to photos, and the checks let --max pass.
Invocation parseCommandLine(int argc, const char* const* argv) {
  Invocation invocation;
  // Help and version are only noted in the loop and acted on after it, so a bad option beside
  // --help is still an error.
  bool help = false, version = false, optionsEnded = false;
  // The command may come after its options, so these three only remember a name until it is known.
  // One name for each group is enough, as it serves only to word the error.
  std::string listOption;  // the last option that only list (and ls) take
  std::string syncOption;  // the last option that only sync takes
  std::string compareOption;  // the last option that only sync and check take
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is an operand, which upload takes as standard input. After "--" everything is an
    // operand, so a file or key that begins with "-" can be named.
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
      // Kept apart from the value because an empty prefix that was given differs from none, which
      // the checks for delete depend on.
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
      // The bare name rather than arg, which may be "--max=10" and would put the value into the
      // error message.
      listOption = "--max";
    } else if (arg == "--delete" || arg == "--dry-run") {
      (arg == "--delete" ? invocation.deleteExtra : invocation.dryRun) = true;
      // These take no value, so arg is the name itself.
      syncOption = arg;
    } else if (arg == "--watch") {
      invocation.watch = true;
      syncOption = arg;
    } else if (arg == "--settle" || arg.starts_with("--settle=")) {
      invocation.settle = settleTime(optionValue(arg, "--settle", argc, argv, i, "a number of seconds"));
      syncOption = "--settle";
    } else if (arg == "--checksum") {
      invocation.checksum = true;
      compareOption = arg;
    } else if (arg == "--exclude" || arg.starts_with("--exclude=") || arg == "--include" ||
               arg.starts_with("--include=")) {
      // Only the four spellings tested above get here, so looking at the start of arg is enough to
      // tell the two apart.
      const bool include = arg.starts_with("--include");
      const std::string name = include ? "--include" : "--exclude";
      std::string pattern = optionValue(arg, name, argc, argv, i, "a pattern");
      if (pattern.empty()) throw UsageError("option " + name + " needs a pattern that is not empty");
      // All three kinds of filter go into one list in the order given, because the first pattern
      // that matches decides.
      invocation.filters.emplace_back(include ? FilterKind::Include : FilterKind::Exclude, std::move(pattern));
      compareOption = name;
    } else if (arg == "--exclude-from" || arg.starts_with("--exclude-from=")) {
      invocation.filters.emplace_back(FilterKind::ExcludeFrom,
                                      optionValue(arg, "--exclude-from", argc, argv, i, "a file of patterns"));
      compareOption = "--exclude-from";
    } else if (arg == "--max-delete" || arg.starts_with("--max-delete=")) {
      // The name is passed on so that a wrong number is not blamed on --max, objectCount's
      // default.
      invocation.maxDelete =
          objectCount(optionValue(arg, "--max-delete", argc, argv, i, "a number of objects"), "--max-delete");
      syncOption = "--max-delete";
    } else if (arg == "-v" || arg == "--verbose") {
      invocation.verbose = true;
      // Keeps the spelling used, so an error says -v to someone who typed -v.
      syncOption = arg;
    } else if (arg == "--overwrite") {
      invocation.overwrite = true;
    } else if (arg == "--recursive" || arg == "-r") {
      invocation.recursive = true;
    } else if (arg == "--resume") {
      invocation.resume = true;
    } else if (arg == "-o") {
      // Only the separate form exists: "-oFILE" matches no branch and ends as an unknown option.
      if (++i == argc) throw UsageError("option -o needs a file or folder");
      invocation.output = argv[i];
    } else if (arg == "--key") {
      if (++i == argc) throw UsageError("option --key needs a name");
      invocation.key = argv[i];
    } else if (arg.starts_with("--key=")) {
      // 6 is the length of "--key=". Nothing after it gives an empty key, which still counts as
      // given in the checks below.
      invocation.key = arg.substr(6);
    } else if (arg == "--block-jobs" || arg.starts_with("--block-jobs=")) {
      invocation.blockJobs = smallCount(optionValue(arg, "--block-jobs", argc, argv, i, "a number"), "--block-jobs");
    } else if (arg == "--jobs" || arg.starts_with("--jobs=")) {
      invocation.jobs = smallCount(optionValue(arg, "--jobs", argc, argv, i, "a number"), "--jobs");
    } else if (arg == "--bwlimit" || arg.starts_with("--bwlimit=")) {
      // parseRates knows nothing of the command line, so its std::invalid_argument is turned into
      // a UsageError that names the option.
      try {
        invocation.rates = parseRates(optionValue(arg, "--bwlimit", argc, argv, i, "a rate"));
      } catch (const std::invalid_argument& wrong) {
        throw UsageError(std::string("option --bwlimit: ") + wrong.what());
      }
    } else if (arg == "--retries" || arg.starts_with("--retries=")) {
      invocation.retries = smallCount(optionValue(arg, "--retries", argc, argv, i, "a number"), "--retries");
    } else if (arg == "--config") {
      if (++i == argc) throw UsageError("option --config needs a file");
      invocation.configFile = argv[i];
    } else if (arg.starts_with("--config=")) {
      // 9 is the length of "--config=".
      invocation.configFile = arg.substr(9);
    } else if (arg == "--expires" || arg.starts_with("--expires=")) {
      invocation.expires = duration(optionValue(arg, "--expires", argc, argv, i, "a duration"));
    } else if (arg == "--bucket" || arg.starts_with("--bucket=")) {
      invocation.bucket = optionValue(arg, "--bucket", argc, argv, i, "a bucket's name");
      if (invocation.bucket->empty()) throw UsageError("option --bucket needs a bucket's name");
    } else if (arg == "--profile" || arg.starts_with("--profile=")) {
      invocation.profile = optionValue(arg, "--profile", argc, argv, i, "a profile's name");
      if (invocation.profile->empty()) throw UsageError("option --profile needs a profile's name");
    } else {
      // The message shows the argument as typed, but only the part before "=" is compared:
      // "--overwrit=1" is one edit from "--overwrite", while with its value it would be too far
      // from any name.
      throw UsageError("unknown option '" + arg + "'" + suggestion(arg.substr(0, arg.find('=')), kOptions));
    }
  }
  const std::vector<std::string> commands = commandNames();
  // Returns nothing: it either lets the name pass or raises, with the nearest command as a hint.
  auto known = [&commands](const std::string& name) {
    if (std::find(commands.begin(), commands.end(), name) == commands.end())
      throw UsageError("unknown command '" + name + "'" + suggestion(name, commands));
  };
  // "help COMMAND" and "COMMAND --help": that command's usage.
  if (!operands.empty() && operands.front() == "help" && operands.size() > 1) {
    known(operands[1]);
    invocation.helpCommand = operands[1];
    if (operands.size() > 2) throw UsageError("unexpected argument '" + operands[2] + "'");
    return invocation;
  }
  if (help) {
    // Only the first operand is looked at, so "get --help a b" shows the page of get without
    // judging the rest.
    if (!operands.empty() && operands.front() != "help") {
      known(operands.front());
      invocation.helpCommand = operands.front();
    }
    return invocation;
  }
  // Comes after help, which therefore wins when both are given; operands are ignored.
  if (version) {
    invocation.command = Command::Version;
    return invocation;
  }
  if (operands.empty()) throw UsageError("no command given");

  const std::string& name = operands.front();
  if (name == "help") return invocation;
  // Counts the command's own name too, so 1 means that it takes no arguments. Branches that take
  // more raise it.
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
    // Shares the field that list's --prefix fills. prefixGiven stays false, so the check of
    // --prefix further down does not refuse ls. The closing "/" is not added here.
    if (operands.size() > 1) invocation.prefix = operands[1];
  } else if (name == "upload") {
    invocation.command = Command::Upload;
    // Any number of files will do, even none: upload then uses the upload_file setting.
    allowed = operands.size();
    invocation.files.assign(operands.begin() + 1, operands.end());
  } else if (name == "get" || name == "delete" || name == "stat" || name == "url") {
    invocation.command = name == "get" ? Command::Get : name == "delete" ? Command::Delete
                         : name == "stat" ? Command::Stat : Command::Url;
    invocation.keys.assign(operands.begin() + 1, operands.end());
    // True when delete is to take objects by prefix or all of them, the one case in this branch
    // where no KEY is needed. "get --prefix p" is therefore told first that it needs a KEY.
    const bool whole = invocation.command == Command::Delete && (prefixGiven || invocation.all);
    if (whole && !invocation.keys.empty()) throw UsageError("delete takes KEYs or --prefix P, not both");
    if (invocation.keys.empty() && !whole) throw UsageError(name + " needs at least one KEY");
    allowed = operands.size();
  } else if (name == "mv" || name == "cp") {
    invocation.command = name == "mv" ? Command::Move : Command::Copy;
    // The name and two operands make three; this must be tested before operands[1] and operands[2]
    // are read.
    if (operands.size() < 3) throw UsageError(name + " needs SRC and DEST");
    invocation.source = operands[1];
    invocation.destination = operands[2];
    allowed = 3;
    // Only SRC is tested for the "/"; DEST is taken as given.
    if (invocation.recursive && !invocation.source.ends_with('/'))
      throw UsageError("option --recursive needs a SRC that ends with \"/\"");
  } else if (name == "sync" || name == "check") {
    invocation.command = name == "sync" ? Command::Sync : Command::Check;
    if (operands.size() < 3) throw UsageError(name + " needs a SOURCE and a DEST");
    invocation.source = operands[1];
    invocation.destination = operands[2];
    // Equal answers mean two folders or two prefixes, and both are refused. From here on exactly
    // one side starts with ":", and which one it is gives the direction.
    if (invocation.source.starts_with(':') == invocation.destination.starts_with(':'))
      throw UsageError(name + " needs one local folder and one bucket prefix written :PREFIX");
    allowed = 3;
  } else {
    // Each name in the help table has a branch above, so this raises for whatever gets here. A
    // command added to the table without a branch would pass and run with the command still at its
    // initial value.
    known(name);
  }
  // allowed is also the index of the first operand too many: "ls a b" has three operands with 2
  // allowed, and operands[2] is "b".
  if (operands.size() > allowed) throw UsageError("unexpected argument '" + operands[allowed] + "'");
  // Replaces a noted --max, so "get k --max 3 --json" is refused for --json.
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
  // Force answers the question asked before deleting by prefix or everything; with KEYs named
  // there is none to answer, so it is refused rather than ignored.
  if (deletes && invocation.force && !prefixGiven && !invocation.all)
    throw UsageError("option --force applies to delete --prefix P and delete --all only");
  // An empty prefix beside --all passes, as it narrows nothing. "--all --prefix tmp/" is refused
  // because the two disagree about what is to go.
  if (deletes && invocation.all && prefixGiven && !invocation.prefix.empty())
    throw UsageError("delete --all deletes every object; leave out --prefix");
  // Every key starts with the empty prefix, so --prefix "$P" with P unset would mean the whole
  // bucket. That has to be said with --all.
  if (deletes && prefixGiven && invocation.prefix.empty() && !invocation.all)
    throw UsageError("delete --prefix needs a prefix that is not empty; --all deletes every object");
  const bool upload = invocation.command == Command::Upload;
  const bool get = invocation.command == Command::Get;
  if (invocation.key && !upload) throw UsageError("option --key applies to upload only");
  const bool transfer = invocation.command == Command::Move || invocation.command == Command::Copy;
  if (invocation.overwrite && !upload && !get && !transfer)
    throw UsageError("option --overwrite applies to upload, get, mv and cp only");
  if (invocation.recursive && !transfer) throw UsageError("option --recursive applies to mv and cp only");
  // Standard input has no name to make a key from and can be read only once, hence the one "-" and
  // the need for --key.
  if (upload && std::find(invocation.files.begin(), invocation.files.end(), "-") != invocation.files.end() &&
      (invocation.files.size() != 1 || !invocation.key))
    throw UsageError("upload - (standard input) takes no other FILE and needs --key NAME");
  // Only upload gets here with a key. Not equal to 1 also refuses --key without any FILE, where
  // there is nothing to give the name to.
  if (invocation.key && invocation.files.size() != 1) throw UsageError("option --key takes one file only");
  if (invocation.overwrite && upload && invocation.files.empty())
    throw UsageError("option --overwrite needs a FILE (the upload_file setting is always named by its content)");
  if (invocation.output && !get) throw UsageError("option -o applies to get only");
  if (invocation.resume && !get) throw UsageError("option --resume applies to get only");
  // An output that was not given is unequal to "-", so this concerns "-o -" only. Several objects
  // would run together in one stream, and there is no file to continue or replace.
  if (invocation.output == "-" && (invocation.keys.size() != 1 || invocation.resume || invocation.overwrite))
    throw UsageError("-o - (standard output) takes one KEY, without --resume or --overwrite");
  if (invocation.rates && !upload && !get && invocation.command != Command::Sync)
    throw UsageError("option --bwlimit applies to upload, get and sync only");
  // Comes before the checks of --settle and --watch, so those need not ask for the command: with
  // either option given, it is sync by then.
  if (!syncOption.empty() && invocation.command != Command::Sync)
    throw UsageError("option " + syncOption + " applies to sync only");
  if (invocation.expires && invocation.command != Command::Url) throw UsageError("option --expires applies to url only");
  if (!compareOption.empty() && invocation.command != Command::Sync && invocation.command != Command::Check)
    throw UsageError("option " + compareOption + " applies to sync and check only");
  if (invocation.settle && !invocation.watch) throw UsageError("option --settle applies to sync --watch only");
  // The sides were found to differ above, so a DEST starting with ":" also means that SOURCE is
  // the local folder, the side that can be followed.
  if (invocation.watch && !invocation.destination.starts_with(':'))
    throw UsageError("sync --watch follows a folder into the bucket only: sync DIR :PREFIX --watch");
  if (invocation.watch && invocation.dryRun)
    throw UsageError("sync --watch changes the bucket as the folder changes; it has no --dry-run");
  return invocation;
}

namespace {

// One command's entry in the help: its line in the overview, and its own page.
struct CommandHelp {
  // What usage and the parser match a command by. The overview cuts it to 8 characters, so a
  // longer name would lose its end there.
  const char* name;
  const char* summary;   // the overview's line
  const char* synopsis;  // after "bucketdesk-cli"
  const char* text;      // what it does
  const char* options;   // its options, one or more lines each; "" for none
  const char* example;
};

// The order here is the order of the overview and of commandNames, and so also decides which of
// two equally near commands is suggested.
constexpr CommandHelp kCommandHelp[] = {
    {"list", "the bucket's objects: key, size, upload time",
     "list [--prefix P] [--delimiter D] [--max N] [--json]",
     "One line per object of the bucket: KEY, size in bytes and upload time (local,\n"
     "YYYY-MM-DD HH:MM:SS), separated by tabs, printed page by page as the service\n"
     "answers. Control characters in a key are shown as \\xHH. A failure after some\n"
     "rows were printed still exits with status 1.\n",
     "  --prefix P      Only the keys that start with P.\n"
     "  --delimiter D   Keys that hold D after P once per common prefix (up to and\n"
     "                  including that first D), as the line PREFIX, a tab, \"-\", a\n"
     "                  tab, \"-\", in key order among the objects.\n"
     "  --max N         Stop after N lines.\n"
     "  --json          One object {\"items\":[...]} holding every item exactly as the\n"
     "                  service sent it, with --delimiter also \"commonPrefixes\":[...].\n",
     "bucketdesk-cli list --prefix photos/ --max 10"},
    {"ls", "one folder level of the bucket", "ls [PREFIX] [--max N] [--json]",
     "One level of the bucket below the folder PREFIX (a \"/\" is added unless it ends\n"
     "in one; none: the top): what list shows with the prefix PREFIX/ and the\n"
     "delimiter /.\n",
     "  --max N         Stop after N lines.\n"
     "  --json          The answer's items and common prefixes as JSON.\n",
     "bucketdesk-cli ls photos/2024"},
    {"upload", "upload files and folders", "upload [FILE...] [--key NAME] [--overwrite]",
     "Uploads each FILE under its last path component, and each folder's files as\n"
     "FOLDER/relative/path, printing one line of the service's answer per file. Goes\n"
     "on after a failed file; for more than one file, \"uploaded N of M files\" ends\n"
     "the run on standard error. Without FILE, uploads the upload_file setting, named\n"
     "by its content. FILE - reads standard input and needs --key NAME. A FILE over\n"
     "4 MiB goes up in blocks, several at once; the blocks sent are kept under\n"
     "$XDG_STATE_HOME/bucketdesk/uploads, so that a stopped or failed upload of the\n"
     "same file to the same key sends only the rest. A FOLDER's .bucketdeskignore files\n"
     "leave names out, as they do for sync. Shows progress when standard error is a\n"
     "terminal.\n",
     "  --key NAME      The key of the one FILE.\n"
     "  --overwrite     Replace a key that exists (refused otherwise).\n"
     "  --jobs N        Files sent at once (default 4, setting jobs).\n"
     "  --block-jobs N  Blocks of a file over 4 MiB sent at once (default 4).\n"
     "  --bwlimit RATE  Bytes per second sent, all files together (512K, 4M).\n",
     "bucketdesk-cli upload photos/ notes.txt --overwrite"},
    {"get", "download objects to files, folders or standard output",
     "get KEY... [-o DEST] [--overwrite] [--resume]",
     "Downloads each KEY below the folder DEST (default: the current folder) at the\n"
     "key's path, without its empty, \".\" and \"..\" parts; with one KEY, DEST may also\n"
     "name the file. A KEY ending in \"/\" is a folder: every object under it is saved\n"
     "below DEST at its path relative to that folder. The bytes arrive in NAME.part,\n"
     "which becomes NAME once complete; a NAME.part left by a broken download is\n"
     "continued when it holds the object as it is now. Shows progress when standard\n"
     "error is a terminal.\n",
     "  -o DEST         The folder, or with one KEY the file; -o - writes the one KEY\n"
     "                  to standard output.\n"
     "  --overwrite     Replace a file that exists (left alone otherwise).\n"
     "  --resume        Insist on continuing NAME.part.\n"
     "  --jobs N        Objects received at once (default 4, setting jobs).\n"
     "  --block-jobs N  Ranges of an object over 4 MiB received at once (default 4).\n"
     "  --bwlimit RATE  Bytes per second received, all objects together (512K, 4M).\n",
     "bucketdesk-cli get photos/ -o ~/Pictures"},
    {"delete", "delete objects, or every object under a prefix",
     "delete KEY... | --prefix P [--force] | --all [--force]",
     "Deletes each KEY from the bucket, up to 1000 in one request.\n",
     "  --prefix P      Every object whose key starts with P, after saying how many\n"
     "                  and asking on a terminal.\n"
     "  --all           Every object of the bucket, the same way.\n"
     "  --force         Do not ask (needed without a terminal).\n"
     "  --jobs N        Batch requests in flight at once (default 4, setting jobs).\n",
     "bucketdesk-cli delete --prefix tmp/ --force"},
    {"mv", "move (rename) an object or a folder of objects", "mv SRC DEST [--overwrite] [--recursive]",
     "Moves the object SRC to the key DEST.\n",
     "  --overwrite     Replace an object at DEST (left alone otherwise).\n"
     "  -r, --recursive SRC ends with \"/\": every object under it goes below DEST with\n"
     "                  the rest of its key, up to 1000 in one request.\n",
     "bucketdesk-cli mv drafts/a.txt final/a.txt"},
    {"cp", "copy an object or a folder of objects", "cp SRC DEST [--overwrite] [--recursive]",
     "Copies the object SRC to the key DEST; the copy shares the stored bytes.\n",
     "  --overwrite     Replace an object at DEST (left alone otherwise).\n"
     "  -r, --recursive SRC ends with \"/\": every object under it goes below DEST with\n"
     "                  the rest of its key, up to 1000 in one request.\n",
     "bucketdesk-cli cp -r photos/ backup/photos/"},
    {"buckets", "the account's buckets, the settings' own marked", "buckets",
     "The buckets of the account, one a line, as the service lists them (POST /buckets\n"
     "on manage_host): the one the settings (or --bucket) name as \"* NAME\", the others\n"
     "as \"  NAME\". The settings need the keys only, no bucket. --bucket NAME, before\n"
     "or after any command, runs it on another bucket of the same account: a\n"
     "download_url whose last part is the settings' bucket is pointed at NAME, any\n"
     "other is not used.\n",
     "", "bucketdesk-cli --profile work buckets"},
    {"stat", "an object's size, hash, media type and upload time", "stat KEY...",
     "One line per KEY: the key, its size in bytes, its content hash, its media type\n"
     "and its upload time (local), separated by tabs.\n",
     "", "bucketdesk-cli stat notes.txt"},
    {"sync", "make a bucket prefix like a folder, or a folder like a prefix",
     "sync SOURCE DEST [--delete [--max-delete N] [--force]] [--dry-run] [--checksum] [-v]\n"
     "       [--exclude P] [--include P] [--exclude-from FILE] [--watch [--settle S]]",
     "Makes DEST like SOURCE, where one is a local folder and the other a bucket prefix\n"
     "written :PREFIX (\":\" alone is the whole bucket). A name is sent when it is\n"
     "missing or differs: another size or, when the sizes match and the source is\n"
     "newer, another content hash. Downloads take the object's upload time as their\n"
     "modification time. A summary ends the run on standard error: \"sync: 12\n"
     "uploaded, 3,412 unchanged, 0 deleted, 0 failed\".\n",
     "  --delete        Remove what exists only on DEST, once everything else succeeded.\n"
     "  --max-delete N  Refuse to remove more than N (default 1,000)...\n"
     "  --force         ...unless this is given.\n"
     "  --dry-run       Print what would be done; change nothing.\n"
     "  --checksum      Compare the content hashes whatever the times.\n"
     "  -v, --verbose   One line per action on standard output (\"upload KEY\",\n"
     "                  \"download KEY\", \"delete KEY\", \"skip KEY: same hash\").\n"
     "  --exclude P, --include P, --exclude-from FILE\n"
     "                  Leave names out by patterns (see check).\n"
     "  --watch         Up only: after the sync, follow DIR and send each file once it\n"
     "                  has been quiet, a rename as a move (with --delete a deletion as\n"
     "                  one), a line per action, until Ctrl+C or SIGTERM; SIGHUP walks\n"
     "                  the whole folder again.\n"
     "  --settle S      The quiet time of --watch, in seconds (default 2).\n"
     "  --jobs N        Files transferred at once (default 4, setting jobs).\n"
     "  --block-jobs N  Blocks or ranges of a file over 4 MiB at once (default 4).\n"
     "  --bwlimit RATE  Bytes per second, all transfers together (4M; UP:DOWN 4M:1M).\n",
     "bucketdesk-cli sync ~/Photos :photos/ --delete"},
    {"check", "compare a folder and a bucket prefix as sync would",
     "check SOURCE DEST [--checksum] [--exclude P] [--include P] [--exclude-from FILE]",
     "Compares as sync would, and transfers nothing: one line per name on standard\n"
     "output, \"+ KEY\" only in SOURCE, \"- KEY\" only in DEST, \"* KEY\" in both and\n"
     "different; a summary on standard error (\"check: 1 only in the source, 0 only in\n"
     "the destination, 2 differ, 120 the same, 0 failed\"). Exit status 0 when both\n"
     "sides are the same, 1 when they differ, 2 when something failed.\n",
     "  --checksum      Compare the content hashes whatever the times.\n"
     "  --exclude P     Leave out the names that match P; --include P keeps them (each\n"
     "  --include P     as often as needed, the first that matches deciding).\n"
     "  --exclude-from FILE\n"
     "                  Patterns from FILE, one a line, \"!\" before one includes.\n"
     "                  A file .bucketdeskignore in the local folder or any folder\n"
     "                  below it leaves out names of its subtree where the options do\n"
     "                  not decide. Patterns match the path below DIR (the key after\n"
     "                  PREFIX): \"*\" and \"?\" within a name, \"**\" across folders,\n"
     "                  \"[a-z]\" a character; a leading \"/\" anchors at the folder, a\n"
     "                  trailing \"/\" matches folders only.\n",
     "bucketdesk-cli check ~/Photos :photos/ --exclude '*.tmp'"},
    {"url", "signed download URLs to hand to anyone", "url KEY... [--expires DURATION]",
     "Prints one signed download URL per KEY, a line each. Any HTTP client fetches the\n"
     "object with it until it expires; the service refuses it after.\n",
     "  --expires DURATION\n"
     "                  How long the URLs work: 90s, 30m, 1h or 7d (default 1h).\n",
     "bucketdesk-cli url report.pdf --expires 7d"},
};

// The pointer leads into the static table, so it stays valid and is not the caller's to free. Null
// means no such command, which usage answers with the overview.
const CommandHelp* commandHelp(const std::string& name) {
  for (const CommandHelp& entry : kCommandHelp)
    if (name == entry.name) return &entry;
  return nullptr;
}

}  // namespace

// Built from the help table, so the names the parser knows are those that have a page. "help"
// itself is not among them; the parser handles it apart.
std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const CommandHelp& entry : kCommandHelp) names.push_back(entry.name);
  return names;
}

// One command's page when command is in the table, otherwise the overview of all, so an empty or
// unknown name is no error here. The text is returned, not printed.
std::string usage(const std::string& command) {
  if (const CommandHelp* entry = commandHelp(command)) {
    std::string text = std::string("Usage: bucketdesk-cli [GLOBAL OPTIONS] ") + entry->synopsis + "\n\n" + entry->text;
    // Looks at the first character, so a command without options gets no "Options:" heading.
    if (*entry->options) text += std::string("\nOptions:\n") + entry->options;
    text += std::string("\nExample:\n  ") + entry->example + "\n";
    text += "\nThe global options: bucketdesk-cli help. Everything: bucketdesk-cli(1).\n";
    return text;
  }
  std::string text = R"(Usage: bucketdesk-cli [GLOBAL OPTIONS] COMMAND [ARGS...]
       bucketdesk-cli COMMAND --help | help COMMAND    that command's usage
       bucketdesk-cli --help | -h | help | --version | -V

Commands:
)";
  for (const CommandHelp& entry : kCommandHelp) {
    std::string name = entry.name;
    // Pads the names to one width so that the summaries line up: "buckets", with 7 letters, still
    // leaves one blank.
    name.resize(8, ' ');
    text += "  " + name + entry.summary + "\n";
  }
  // Fixed text that follows nothing in the code: the 1-64 ranges repeat the limits in smallCount,
  // and a global option added to the parser has to be added here by hand.
  text += R"(
Global options (before or after the command):
  --config FILE   Read the settings from FILE instead of $BUCKETDESK_CONFIG or
                  $XDG_CONFIG_HOME/bucketdesk/bucketdesk.ini.
  --profile NAME  The file's [profile NAME] section, the rest from the top level.
  --bucket NAME   Another bucket of the same account, for this run (see buckets).
  --jobs N        Files transferred, or batch requests of delete, at once (1-64).
  --block-jobs N  Blocks or ranges of a file over 4 MiB at once (1-64).
  --bwlimit RATE  Bytes per second of upload, get and sync, all transfers together
                  (512K, 4M, 1G; UP:DOWN each way apart, 4M:1M; setting bwlimit).
  --retries N     Tries in all of a request that meets a refused, reset or timed-out
                  connection, a stall, a 5xx or a 429 (default 5); each retry says
                  "retrying KEY in 2 s: REASON" on standard error.
  -h, --help      Show this text; after a command, that command's.
  -V, --version   Show the version.

Settings (INI keys; BUCKETDESK_ and the key in upper case wins): bucket, access_key,
secret_key, list_host, upload_host, manage_host, download_url, upload_file,
connect_timeout, stall_timeout, token_ttl, max_list_answer, max_upload_answer,
retries, retry_wait, block_jobs, jobs, bwlimit, classic_window (the window's); at the top
level, under [General] or under [profile NAME].
Exit status: 0 done, 1 a request failed (check: the sides differ), 2 a usage or settings
error (check: a failure), 130 or 143 stopped by SIGINT or SIGTERM. See bucketdesk-cli(1).
)";
  return text;
}

}  // namespace bucketdesk::cli
