#include "commands.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>

#include "bucketOps.h"

#include "commandLine.h"
#include <istream>

#include <nlohmann/json.hpp>

#include "contentHash.h"
#include "errors.h"
#include "fileHandle.h"
#include "failureText.h"
#include "folders.h"
#include "interrupt.h"
#include "listing.h"
#include "progressLine.h"
#include "safePath.h"
#include "storageUtils.h"
#include "transfers.h"
#include "uploadBatch.h"

namespace bucketdesk::cli {
namespace {

// The size of the file at path; -1 when it cannot be told.
std::int64_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// answer without its final line break and with any other turned into a blank, so that
// each file's answer is one line of the output.
std::string oneLine(std::string answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  std::replace(answer.begin(), answer.end(), '\n', ' ');
  std::replace(answer.begin(), answer.end(), '\r', ' ');
  return answer;
}

// Says each retry of storage's requests on errors, as it begins its wait; its listings
// are retried too.
// With line, the run's progress line is wiped before each message.
void sayRetries(TStorageClient& storage, std::ostream& errors, RunLine* line = nullptr) {
  storage.retryListing = true;
  storage.OnRetry = [&errors, line](const std::string& name, std::chrono::milliseconds wait, const std::string& reason) {
    if (line) line->clear();
    errors << retryMessage(printableText(name), wait, reason) << '\n' << std::flush;
  };
  storage.OnNote = [&errors, line](const std::string& name, const std::string& text) {
    if (line) line->clear();
    errors << printableText(name) << ": " << text << '\n' << std::flush;
  };
}

// A runner of settings.jobs transfers at once whose clients say their retries and whose
// poll draws line and stops on a signal.
std::unique_ptr<TransferRunner> runnerFor(const Settings& settings, TransferAccounting& accounting, RunLine& line,
                                          std::ostream& errors) {
  auto runner = std::make_unique<TransferRunner>(
      settings.jobs, [&settings] { return std::make_unique<TStorageClient>(settings); }, accounting);
  runner->setUpClient = [&errors, &line](TStorageClient& client) { sayRetries(client, errors, &line); };
  runner->limits = rateLimits(settings);
  runner->limitConnections(settings.maxConnections);
  runner->OnPoll = [&line] {
    line.tick();
    return keepRunning();
  };
  return runner;
}

}  // namespace

namespace {

std::string strftimeText(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  if (!localtime_r(&time, &local) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local))
    return std::to_string(seconds);
  return text;
}

// The local time zone's offset from UTC in seconds at an instant; false when unknown.
bool utcOffset(std::int64_t seconds, long& offset) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&time, &local)) return false;
  offset = local.tm_gmtoff;
  return true;
}

// The offset for every second of one UTC hour, when it is the same at the hour's
// first and last second (zones change their offset at most once within an hour).
// Asking the C library once per hour instead of once per row matters for a million
// rows: without TZ set it looks at /etc/localtime on every call.
struct HourOffset {
  std::int64_t hour = INT64_MIN;
  bool uniform = false;
  long offset = 0;
};

// Year, month, day of a count of days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

}  // namespace

std::string localTimeText(std::int64_t seconds) {
  thread_local HourOffset cached;
  const std::int64_t hour = seconds >= 0 ? seconds / 3600 : (seconds - 3599) / 3600;
  if (hour != cached.hour) {
    long first = 0, last = 0;
    cached.hour = hour;
    cached.uniform = hour > INT64_MIN / 3600 + 1 && hour < INT64_MAX / 3600 - 1 && utcOffset(hour * 3600, first) &&
                     utcOffset(hour * 3600 + 3599, last) && first == last;
    cached.offset = first;
  }
  if (!cached.uniform) return strftimeText(seconds);
  const std::int64_t local = seconds + cached.offset;
  const std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t inDay = local - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) return strftimeText(seconds);
  const auto clock = static_cast<unsigned>(inDay);
  char text[] = "YYYY-MM-DD HH:MM:SS";
  auto put = [&text](std::size_t at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, clock / 3600, 2);
  put(14, clock / 60 % 60, 2);
  put(17, clock % 60, 2);
  return text;
}

std::string printableKey(const std::string& key) { return printableText(key); }

void listBucket(const Settings& settings, const ListOptions& options, std::ostream& out, std::ostream& warnings) {
  TStorageClient storage(settings);
  // Polled on the thread that makes the requests; the flag is only read there.
  storage.setOnPoll(keepRunning);
  sayRetries(storage, warnings);
  std::size_t skipped = 0;
  bool opened = false;  // the JSON object's opening is written with the first page
  std::string text;     // one page's output, written at once
  std::string prefixes;  // with --json, the common prefixes written after the items
  auto writePage = [&](ListingPage& page) {
    text.clear();
    if (options.json) {
      text += opened ? "" : "{\"items\":[";
      for (std::string_view item : listingItemTexts(page.answer, page.listing.items())) {
        if (opened) text += ',';
        text += item;
        opened = true;
      }
      opened = true;
      for (const std::string& common : page.listing.commonPrefixes) {
        if (!prefixes.empty()) prefixes += ',';
        prefixes += nlohmann::json(common).dump();
      }
    } else {
      for (const FolderEntry& entry : entriesInKeyOrder(page.listing)) {
        text += printableKey(entry.key);
        if (entry.folder) {
          text += "\t-\t-\n";
          continue;
        }
        text += '\t';
        text += entry.row->fsize;
        text += '\t';
        text += localTimeText(entry.row->putTime);
        text += '\n';
      }
    }
    skipped += page.listing.skipped;
    out << text;
    out.flush();
  };
  auto reportSkipped = [&] {
    // The JSON holds every item as sent, the unusable ones included.
    if (skipped > 0 && !options.json)
      warnings << "bucketdesk-cli: skipped " << skipped << " malformed item" << (skipped == 1 ? "" : "s") << '\n';
  };
  try {
    ListingQuery query;
    query.prefix = options.prefix;
    query.delimiter = options.delimiter;
    storage.listAll(settings.bucket, query, options.maxObjects, writePage, true);
  } catch (const std::exception&) {
    reportSkipped();
    throw;
  }
  if (options.json) {
    out << (opened ? "" : "{\"items\":[") << ']';
    if (!options.delimiter.empty()) out << ",\"commonPrefixes\":[" << prefixes << ']';
    out << "}\n";
  }
  reportSkipped();
}

void uploadFile(const Settings& settings, const std::string& path, bool showProgress, std::ostream& out) {
  // Outlives the client, whose handlers refer to it.
  ProgressLine progress(stderr);
  TStorageClient storage(settings);
  storage.setOnPoll(keepRunning);
  const std::int64_t bytes = fileSize(path);
  if (showProgress) followTransfers(storage, progress, keepRunning, WorkMode::Write, &bytes);
  out << storage.upload(path) << '\n';
}

bool uploadFiles(const Settings& settings, const std::vector<std::string>& paths,
                 const std::optional<std::string>& key, bool overwrite, bool showProgress, std::ostream& out,
                 std::ostream& errors) {
  struct stat info {};
  if (key && paths.size() == 1 && ::stat(paths.front().c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw UsageError("option --key takes one file only, and " + paths.front() + " is a folder");
  UploadBatch batch = collectUploads(paths);
  if (key && !batch.files.empty()) batch.files.front().key = *key;

  auto fail = [&](const std::string& name, const std::string& reason) {
    errors << "bucketdesk-cli: " << printableKey(name) << ": " << reason << '\n';
  };
  for (const UploadProblem& problem : batch.problems) fail(problem.name, problem.reason);

  TransferAccounting accounting;
  // Outlives the runner, whose clients' handlers refer to it.
  RunLine line(stderr, accounting, showProgress);
  auto runner = runnerFor(settings, accounting, line, errors);
  std::size_t uploaded = 0;
  for (const UploadItem& item : batch.files) {
    runner->add(uploadJob(item.path, item.key, item.size, overwrite, [&, key = item.key](const TransferEnd& end) {
      // A stop leaves the line as it stands, and the run ends as stopped.
      if (end.outcome == TransferOutcome::Stopped) return;
      line.settle();
      if (end.outcome == TransferOutcome::Done) {
        out << oneLine(end.answer) << '\n' << std::flush;
        ++uploaded;
      } else if (const auto* exists = dynamic_cast<const KeyExistsError*>(end.error)) {
        fail(key, withHint("already exists in the bucket (" + exists->statusLine() + ")", kOverwriteHint));
      } else {
        fail(key, failureText(*end.error));
      }
    }));
  }
  // A signal before the first file ends the batch as one during a file does.
  if (!keepRunning()) throw TransferCancelled();
  if (batch.files.size() == 1) line.setLabel("upload " + printableKey(batch.files.front().key));
  line.tick();
  runner->run();
  if (batch.count() != 1) errors << "uploaded " << uploaded << " of " << batch.count() << " files\n";
  return uploaded == batch.count();
}

namespace {

// The bytes of fd up to the first read that passes limit, and whether that happened;
// raises FileError when it cannot be read.
std::string readAtMost(int fd, std::size_t limit, bool& more) {
  std::string bytes;
  char buffer[65536];
  more = false;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError(std::string("cannot read standard input: ") + std::strerror(errno));
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) {
      more = true;
      return bytes;
    }
  }
}

// An unnamed temporary file (in $TMPDIR or /tmp, the owner's only) holding head and the rest of fd.
FileHandle spoolInput(int fd, const std::string& head) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  FileHandle file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) throw FileError("cannot make a temporary file in " + folder + " for standard input: " + std::strerror(errno));
  auto put = [&](const char* data, std::size_t length) {
    while (length > 0) {
      ssize_t n = ::write(file.get(), data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError("cannot keep standard input in " + folder + ": " + std::strerror(errno));
      data += n;
      length -= static_cast<std::size_t>(n);
    }
  };
  put(head.data(), head.size());
  char buffer[65536];
  while (true) {
    if (!keepRunning()) throw TransferCancelled();
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError(std::string("cannot read standard input: ") + std::strerror(errno));
    if (got == 0) return file;
    put(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool uploadInput(const Settings& settings, int fd, const std::string& key, bool overwrite, bool showProgress,
                 std::ostream& out, std::ostream& errors) {
  auto fail = [&](const std::string& reason) {
    errors << "bucketdesk-cli: -: " << reason << '\n';
    return false;
  };
  bool more = false;
  std::string content;
  try {
    content = readAtMost(fd, static_cast<std::size_t>(kBlockSize), more);
  } catch (const FileError& failure) {
    return fail(failure.what());
  }
  // Input over one block is kept in an unnamed temporary file, which goes up in blocks.
  FileHandle spool;
  if (more) {
    try {
      spool = spoolInput(fd, content);
    } catch (const FileError& failure) {
      return fail(failure.what());
    }
    content.clear();
  }
  ProgressLine progress(stderr);
  progress.setLabel("upload " + printableKey(key));
  TStorageClient storage(settings);
  storage.setOnPoll(keepRunning);
  sayRetries(storage, errors);
  storage.blocks.keepState = false;  // nothing to find again in a later run
  struct stat spooled {};
  const auto bytes = spool && ::fstat(spool.get(), &spooled) == 0 ? static_cast<std::int64_t>(spooled.st_size)
                                                                   : static_cast<std::int64_t>(content.size());
  if (showProgress) followTransfers(storage, progress, keepRunning, WorkMode::Write, &bytes);
  try {
    std::string answer = spool ? storage.uploadAs("/proc/self/fd/" + std::to_string(spool.get()), key, overwrite)
                               : storage.uploadContentAs(std::move(content), key, overwrite);
    progress.end();
    out << oneLine(answer) << '\n' << std::flush;
    return true;
  } catch (const TransferCancelled&) {
    throw;
  } catch (const StorageError& failure) {
    progress.end();
    return fail(failureText(failure));
  }
}

namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int getToOutput(const Settings& settings, const std::string& key, int fd, bool showProgress, std::ostream& failures) {
  ProgressLine progress(stderr);
  progress.setLabel("get " + printableKey(key));
  TStorageClient storage(settings);
  storage.setOnPoll(keepRunning);
  sayRetries(storage, failures);
  if (showProgress) followTransfers(storage, progress, keepRunning, WorkMode::Read);
  auto write = [fd](const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError(std::string("cannot write to standard output: ") + std::strerror(errno));
      data += n;
      length -= static_cast<std::size_t>(n);
    }
  };
  try {
    storage.downloadTo(key, write);
    return 0;
  } catch (const SettingsError&) {
    throw;
  } catch (const TransferCancelled&) {
    throw;
  } catch (const StorageError& failure) {
    progress.end();
    failures << "bucketdesk-cli: get " << printableKey(key) << ": " << failureText(failure) << '\n';
    return 1;
  }
}

int getObjects(const Settings& settings, const std::vector<std::string>& keys, const std::optional<std::string>& dest,
               const DownloadOptions& given, bool showProgress, std::ostream& failures) {
  std::string folder = dest.value_or(".");
  std::optional<std::string> fileName;  // with one key and a DEST that is no folder
  if (dest && !isFolder(*dest)) {
    if (keys.size() == 1 && !dest->ends_with('/') && !keys.front().ends_with('/')) {
      auto slash = dest->find_last_of('/');
      folder = slash == std::string::npos ? "." : slash == 0 ? "/" : dest->substr(0, slash);
      fileName = dest->substr(slash == std::string::npos ? 0 : slash + 1);
    } else if (::mkdir(dest->c_str(), 0777) != 0) {
      failures << "bucketdesk-cli: get: cannot make the folder \"" << *dest << "\": " << std::strerror(errno) << '\n';
      return static_cast<int>(keys.size());
    }
  }
  int failed = 0;
  TransferAccounting accounting;
  // Outlives the runner, whose clients' handlers refer to it.
  RunLine line(stderr, accounting, showProgress);
  auto runner = runnerFor(settings, accounting, line, failures);
  // Saves key at relative below folder, bytes long when known (-1 otherwise); a failure
  // is said and counted when it comes.
  auto save = [&](const std::string& key, const std::string& relative, std::int64_t bytes) {
    // A NAME.part of an earlier download goes on when it holds the object as it is now.
    DownloadOptions options = given;
    options.resumeFound = true;
    options.onPartFound = [&failures, &line, key](bool continued, std::int64_t found) {
      const std::string shown = byteCount(static_cast<double>(found));
      line.clear();
      failures << "bucketdesk-cli: get " << printableKey(key) << ": "
               << (continued ? "continuing the earlier download (" + shown + " already here)"
                             : "the " + shown + " of an earlier download are not of the object as it is now; "
                               "starting over")
               << '\n' << std::flush;
    };
    runner->add(downloadJob(key, folder, relative, options, bytes, [&, key, relative](const TransferEnd& end) {
      // A stop leaves the line as it stands, and the run ends as stopped.
      if (end.outcome == TransferOutcome::Stopped) return;
      line.settle();
      if (end.outcome == TransferOutcome::Done) return;
      if (end.outcome == TransferOutcome::Misconfigured) std::rethrow_exception(end.failure);
      ++failed;
      std::string safe = safeRelativePath(relative);
      struct stat part {};
      bool kept = !safe.empty() && ::lstat((folder + "/" + safe + ".part").c_str(), &part) == 0;
      failures << "bucketdesk-cli: get " << printableKey(key) << ": " << failureText(*end.error)
               << (kept ? " (run the command again to continue)" : "") << '\n';
    }));
  };
  for (const std::string& key : keys) {
    if (!key.ends_with('/')) {
      save(key, fileName.value_or(safeRelativePath(key)), -1);
      continue;
    }
    // A folder: its objects as the pages come, each at its path below the folder.
    TStorageClient lister(settings);
    lister.setOnPoll(keepRunning);
    sayRetries(lister, failures, &line);
    std::size_t found = 0;
    try {
      forEachObjectUnder(lister, settings.bucket, key, [&](const ListingRow& row) {
        const std::string relative = pathBelow(row.key, key);
        if (relative.empty()) return;  // the folder's own key holds no file
        ++found;
        std::int64_t size = -1;
        std::from_chars(row.fsize.data(), row.fsize.data() + row.fsize.size(), size);
        save(row.key, relative, size);
      });
    } catch (const TransferCancelled&) {
      throw;
    } catch (const StorageError& failure) {
      ++failed;
      failures << "bucketdesk-cli: get " << printableKey(key) << ": listing failed: " << failureText(failure)
               << '\n';
      continue;
    }
    if (found == 0) {
      ++failed;
      failures << "bucketdesk-cli: get " << printableKey(key) << ": no objects under this folder\n";
    }
  }
  if (!keepRunning()) throw TransferCancelled();
  if (keys.size() == 1 && !keys.front().ends_with('/')) line.setLabel("get " + printableKey(keys.front()));
  line.tick();
  runner->run();
  return failed;
}

namespace {

// Runs ops in batches, writing one "bucketdesk-cli: VERB KEY: REASON" line per failed op;
// returns how many failed.
int runReported(const Settings& settings, const std::vector<BucketOp>& ops, const char* verb, std::ostream& errors) {
  TStorageClient storage(settings);
  storage.setOnPoll(keepRunning);
  sayRetries(storage, errors);
  int failed = 0;
  // Batches in flight may be answered out of order; their lines go out in the ops' order.
  std::map<std::size_t, std::vector<OpResult>> waiting;
  std::size_t said = 0;
  runBatches(storage, settings.bucket, ops, [&](std::size_t first, const std::vector<OpResult>& results) {
    waiting.emplace(first, results);
    for (auto next = waiting.begin(); next != waiting.end() && next->first == said; next = waiting.erase(next)) {
      for (std::size_t i = 0; i < next->second.size(); ++i) {
        if (next->second[i].done()) continue;
        ++failed;
        errors << "bucketdesk-cli: " << verb << ' ' << printableKey(ops[said + i].key) << ": " << failureText(next->second[i])
               << '\n';
      }
      said += next->second.size();
    }
    return keepRunning();
  }, static_cast<std::size_t>(settings.jobs));
  if (!keepRunning()) throw TransferCancelled();
  return failed;
}

}  // namespace

int deleteObjects(const Settings& settings, const std::vector<std::string>& keys, std::ostream& failures) {
  std::vector<BucketOp> ops;
  ops.reserve(keys.size());
  for (const std::string& key : keys) ops.push_back({BucketOp::Kind::Delete, key, {}, false});
  return runReported(settings, ops, "delete", failures);
}

int transferObjects(const Settings& settings, bool move, const std::string& source, const std::string& destination,
                    bool overwrite, bool recursive, std::ostream& errors) {
  const BucketOp::Kind kind = move ? BucketOp::Kind::Move : BucketOp::Kind::Copy;
  const char* verb = move ? "mv" : "cp";
  if (!recursive) {
    checkKey(destination);
    TStorageClient storage(settings);
    storage.setOnPoll(keepRunning);
    sayRetries(storage, errors);
    try {
      BucketOp op{kind, source, destination, overwrite};
      // A move that went through leaves no source to ask: its hash is known before.
      if (move) op.sourceHash = statObject(storage, settings.bucket, source).hash;
      runOp(storage, settings.bucket, op);
      return 0;
    } catch (const TransferCancelled&) {
      throw;
    } catch (const SettingsError&) {
      throw;
    } catch (const StorageError& failure) {
      errors << "bucketdesk-cli: " << verb << ' ' << printableKey(source) << ": " << failureText(failure) << '\n';
      return 1;
    }
  }
  std::string prefix = destination;
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  std::vector<BucketOp> ops;
  {
    TStorageClient lister(settings);
    lister.setOnPoll(keepRunning);
    sayRetries(lister, errors);
    lister.listAll(settings.bucket, source, SIZE_MAX, [&](ListingPage& page) {
      for (ListingRow& row : page.listing.rows)
        ops.push_back({kind, row.key, prefix + row.key.substr(source.size()), overwrite, row.hash});
    });
  }
  int failed = 0;
  std::vector<BucketOp> valid;  // the ops whose destination can be a key
  for (BucketOp& op : ops) {
    if (std::string problem = keyProblem(op.destKey); !problem.empty()) {
      ++failed;
      errors << "bucketdesk-cli: " << verb << ' ' << printableKey(op.key) << ": " << problem << '\n';
    } else {
      valid.push_back(std::move(op));
    }
  }
  failed += runReported(settings, valid, verb, errors);
  errors << (move ? "moved " : "copied ") << ops.size() - static_cast<std::size_t>(failed) << " of " << ops.size()
         << " objects\n";
  return failed;
}

namespace {

// True when the answer read from terminal says yes.
bool confirmed(std::istream& terminal) {
  std::string answer;
  if (!std::getline(terminal, answer)) return false;
  answer = asciiLower(answer);
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r')) answer.pop_back();
  return answer == "y" || answer == "yes";
}

}  // namespace

bool deleteUnder(const Settings& settings, const std::string& prefix, bool force, std::istream* terminal,
                 std::ostream& messages) {
  TStorageClient lister(settings);
  lister.setOnPoll(keepRunning);
  sayRetries(lister, messages);
  const std::string where = prefix.empty() ? "in the bucket " + settings.bucket
                                           : "under " + printableKey(prefix) + " in the bucket " + settings.bucket;
  const std::size_t count = countObjectsUnder(lister, settings.bucket, prefix);
  messages << count << " object" << (count == 1 ? "" : "s") << ' ' << where << '\n';
  if (count == 0) return true;
  if (!force) {
    if (!terminal) {
      messages << "bucketdesk-cli: nothing deleted; without a terminal to ask on, add --force to delete them\n";
      return false;
    }
    messages << "Delete " << count << " object" << (count == 1 ? "" : "s") << "? [y/N] " << std::flush;
    if (!confirmed(*terminal)) {
      messages << "bucketdesk-cli: nothing deleted\n";
      return false;
    }
  }
  // The keys are deleted as their pages arrive; the marker names the last key given, so
  // the deletions do not move the listing.
  std::size_t deleted = 0;
  std::vector<std::string> keys;
  auto deletePage = [&] {
    const int failed = deleteObjects(settings, keys, messages);
    deleted += keys.size() - static_cast<std::size_t>(failed);
    keys.clear();
  };
  try {
    forEachObjectUnder(lister, settings.bucket, prefix, [&](const ListingRow& row) {
      keys.push_back(row.key);
      if (keys.size() == kListingPageLimit) deletePage();
    });
    deletePage();
  } catch (const TransferCancelled&) {
    throw;
  } catch (const StorageError& failure) {
    messages << "bucketdesk-cli: listing failed: " << failureText(failure) << '\n';
  }
  messages << "deleted " << deleted << " of " << count << " object" << (count == 1 ? "" : "s") << '\n';
  return deleted >= count;
}

void listBuckets(const Settings& settings, std::ostream& out) {
  TStorageClient storage(settings);
  storage.setOnPoll(keepRunning);
  for (const std::string& name : bucketdesk::listBuckets(storage))
    out << (name == settings.bucket ? "* " : "  ") << printableKey(name) << '\n';
}

int statObjects(const Settings& settings, const std::vector<std::string>& keys, std::ostream& out,
                std::ostream& failures) {
  TStorageClient storage(settings);
  storage.setOnPoll(keepRunning);
  sayRetries(storage, failures);
  int failed = 0;
  for (const std::string& key : keys) {
    try {
      const ObjectStat stat = statObject(storage, settings.bucket, key);
      out << printableKey(key) << '\t' << stat.size << '\t' << printableKey(stat.hash) << '\t'
          << printableKey(stat.mediaType) << '\t' << localTimeText(stat.putTime / 10000000)
          << '\n'
          << std::flush;
    } catch (const TransferCancelled&) {
      throw;
    } catch (const StorageError& failure) {
      ++failed;
      failures << "bucketdesk-cli: stat " << printableKey(key) << ": " << failureText(failure) << '\n';
    }
  }
  return failed;
}

int printUrls(const Settings& settings, const std::vector<std::string>& keys, std::int64_t lifetime,
              std::ostream& out, std::ostream& failures) {
  TStorageClient storage(settings);
  int failed = 0;
  for (const std::string& key : keys) {
    try {
      out << storage.downloadLink(key, lifetime) << '\n';
    } catch (const SettingsError&) {
      throw;
    } catch (const StorageError& failure) {
      ++failed;
      failures << "bucketdesk-cli: url " << printableKey(key) << ": " << failureText(failure) << '\n';
    }
  }
  return failed;
}

namespace {

// The lines of a sync: with actions one per upload, download, delete and move on out,
// with skips one per skip too; one per failure on errors. A signal between two names
// ends the sync as one during a transfer does.
SyncReport syncLines(bool actions, bool skips, RunLine& line, std::ostream& out, std::ostream& errors) {
  SyncReport report;
  report.step = [actions, skips, &line, &out](const SyncStep& step) {
    if (!keepRunning()) throw TransferCancelled();
    if (step.action == SyncAction::Skip ? !skips : !actions) return;
    static constexpr const char* kNames[] = {"upload ", "download ", "delete ", "skip ", "move "};
    line.clear();
    out << kNames[static_cast<int>(step.action)] << printableKey(step.key)
        << (step.destination.empty() ? "" : " to " + printableKey(step.destination))
        << (step.reason.empty() ? "" : ": " + step.reason) << '\n' << std::flush;
  };
  report.failure = [&line, &errors](const std::string& key, const std::string& reason) {
    line.clear();
    errors << "bucketdesk-cli: sync " << (key.empty() ? "" : printableKey(key) + ": ") << reason << '\n';
  };
  return report;
}

}  // namespace

bool syncFolder(const Settings& settings, const SyncOptions& options, bool verbose, bool showProgress,
                std::ostream& out, std::ostream& errors) {
  TStorageClient listing(settings);
  TStorageClient deletes(settings);
  // Polled on the thread that makes each request; the flag is only read there.
  listing.setOnPoll(keepRunning);
  deletes.setOnPoll(keepRunning);
  sayRetries(listing, errors);
  TransferAccounting accounting;
  // Outlives the runner and the clients, whose handlers refer to it. One line for the
  // whole run: the runner works through the transfers in turns as the merge decides them.
  RunLine line(stderr, accounting, showProgress && !options.dryRun);
  sayRetries(deletes, errors, &line);
  auto runner = runnerFor(settings, accounting, line, errors);
  const SyncReport report = syncLines(verbose || options.dryRun, verbose, line, out, errors);
  SyncCounts counts = sync(listing, runner.get(), deletes, options, report);
  line.settle();
  if (!counts.deletesRefused.empty()) errors << "bucketdesk-cli: sync: " << counts.deletesRefused << '\n';
  errors << syncSummary(counts, options) << '\n';
  return counts.failed == 0;
}

void watchSync(const Settings& settings, const WatchOptions& options, bool verbose, std::ostream& out,
               std::ostream& errors) {
  TStorageClient listing(settings);
  TStorageClient ops(settings);
  listing.setOnPoll(keepRunning);
  ops.setOnPoll(keepRunning);
  TransferAccounting accounting;
  // No progress line: a watch says what it does a line at a time.
  RunLine line(stderr, accounting, false);
  sayRetries(ops, errors, &line);
  auto runner = runnerFor(settings, accounting, line, errors);
  WatchReport report;
  report.sync = syncLines(true, verbose, line, out, errors);
  report.synced = [&](const SyncCounts& counts) {
    if (!counts.deletesRefused.empty()) errors << "bucketdesk-cli: sync: " << counts.deletesRefused << '\n';
    errors << syncSummary(counts, options.sync) << '\n' << std::flush;
  };
  report.note = [&](const std::string& text) { errors << "bucketdesk-cli: sync: " << text << '\n' << std::flush; };
  watchFolder(listing, *runner, ops, options, report, keepRunning);
}

int checkFolder(const Settings& settings, SyncOptions options, std::ostream& out, std::ostream& errors) {
  TStorageClient listing(settings);
  listing.setOnPoll(keepRunning);
  sayRetries(listing, errors);
  options.check = true;
  std::size_t sourceOnly = 0, destinationOnly = 0, differing = 0;
  SyncReport report;
  report.step = [&](const SyncStep& step) {
    if (!keepRunning()) throw TransferCancelled();
    if (step.action == SyncAction::Skip) return;
    const char mark = step.action == SyncAction::Delete ? '-' : step.replaces ? '*' : '+';
    ++(mark == '-' ? destinationOnly : mark == '*' ? differing : sourceOnly);
    out << mark << ' ' << printableKey(step.key) << '\n' << std::flush;
  };
  report.failure = [&](const std::string& key, const std::string& reason) {
    errors << "bucketdesk-cli: check " << (key.empty() ? "" : printableKey(key) + ": ") << reason << '\n';
  };
  SyncCounts counts;
  try {
    counts = sync(listing, nullptr, listing, options, report);
  } catch (const TransferCancelled&) {
    throw;
  } catch (const StorageError& failure) {
    errors << "bucketdesk-cli: check failed: " << messageWithReason(failure) << '\n';
    return 2;
  }
  errors << "check: " << groupedNumber(sourceOnly) << " only in the source, " << groupedNumber(destinationOnly)
         << " only in the destination, " << groupedNumber(differing) << " differ, " << groupedNumber(counts.unchanged)
         << " the same, " << groupedNumber(counts.failed) << " failed\n";
  if (counts.failed > 0) return 2;
  return sourceOnly + destinationOnly + differing > 0 ? 1 : 0;
}

}  // namespace bucketdesk::cli
