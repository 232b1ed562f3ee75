#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>

#include "commandLine.h"
#include "errors.h"
#include "interrupt.h"
#include "listing.h"
#include "progressLine.h"
#include "safePath.h"
#include "storageUtils.h"
#include "uploadBatch.h"

namespace bucketdesk::cli {
namespace {

// Draws one direction of every transfer through storage on progress: by default the
// request body's, that of uploads.
void showProgressOf(TStorageClient& storage, ProgressLine& progress, WorkMode shown = WorkMode::Write) {
  storage.setOnWorkBegin([&progress, shown](HttpClient*, WorkMode mode, std::int64_t total) {
    if (mode == shown) progress.begin(total);
  });
  storage.setOnWork([&progress, shown](HttpClient*, WorkMode mode, std::int64_t count) {
    if (mode == shown) progress.advance(count);
  });
  storage.setOnWorkEnd([&progress, shown](HttpClient*, WorkMode mode) {
    if (mode == shown) progress.end();
  });
}

// answer without its final line break and with any other turned into a blank, so that
// each file's answer is one line of the output.
std::string oneLine(std::string answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  std::replace(answer.begin(), answer.end(), '\n', ' ');
  std::replace(answer.begin(), answer.end(), '\r', ' ');
  return answer;
}

}  // namespace

std::string localTimeText(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  if (!localtime_r(&time, &local) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local))
    return std::to_string(seconds);
  return text;
}

std::string printableKey(const std::string& key) {
  std::string text;
  for (unsigned char c : key) {
    if (c >= 0x20 && c != 0x7f) {
      text += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    text += escaped;
  }
  return text;
}

void listBucket(const Settings& settings, bool json, std::ostream& out, std::ostream& warnings) {
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
  storage.setOnPoll(keepRunning);
  std::string answer = storage.listFiles(settings.bucket);
  if (answer == "error" && !storage.lastError().empty()) throw StorageError(storage.lastError());
  Listing listing = parseListing(answer);
  if (json) {
    out << answer;
    return;
  }
  for (const ListingRow& row : listing.rows)
    out << printableKey(row.key) << '\t' << row.fsize << '\t' << localTimeText(row.putTime) << '\n';
  if (listing.skipped > 0)
    warnings << "bucketdesk-cli: skipped " << listing.skipped << " malformed item" << (listing.skipped == 1 ? "" : "s")
             << '\n';
}

void uploadFile(const Settings& settings, const std::string& path, bool showProgress, std::ostream& out) {
  // Outlives the client, whose handlers refer to it.
  ProgressLine progress(stderr);
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
  storage.setOnPoll(keepRunning);
  if (showProgress) showProgressOf(storage, progress);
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

  // Outlives the client, whose handlers refer to it.
  ProgressLine progress(stderr);
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
  storage.setOnPoll(keepRunning);
  if (showProgress) showProgressOf(storage, progress);
  std::size_t uploaded = 0;
  for (const UploadItem& item : batch.files) {
    // A signal between two files ends the batch as one during a file does.
    if (!keepRunning()) throw TransferCancelled();
    progress.setLabel("upload " + printableKey(item.key));
    try {
      std::string answer = storage.uploadAs(item.path, item.key, overwrite);
      progress.end();
      out << oneLine(answer) << '\n' << std::flush;
      ++uploaded;
    } catch (const KeyExistsError&) {
      progress.end();
      fail(item.key, "already exists in the bucket (use --overwrite to replace it)");
    } catch (const TransferCancelled&) {
      throw;
    } catch (const StorageError& failure) {
      progress.end();
      fail(item.key, failure.what());
    }
  }
  if (batch.count() != 1) errors << "uploaded " << uploaded << " of " << batch.count() << " files\n";
  return uploaded == batch.count();
}

namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int getObjects(const Settings& settings, const std::vector<std::string>& keys, const std::optional<std::string>& dest,
               const DownloadOptions& options, bool showProgress, std::ostream& failures) {
  std::string folder = dest.value_or(".");
  std::optional<std::string> fileName;  // with one key and a DEST that is no folder
  if (dest && !isFolder(*dest)) {
    if (keys.size() == 1 && !dest->ends_with('/')) {
      auto slash = dest->find_last_of('/');
      folder = slash == std::string::npos ? "." : slash == 0 ? "/" : dest->substr(0, slash);
      fileName = dest->substr(slash == std::string::npos ? 0 : slash + 1);
    } else if (::mkdir(dest->c_str(), 0777) != 0) {
      failures << "bucketdesk-cli: get: cannot make the folder \"" << *dest << "\": " << std::strerror(errno) << '\n';
      return static_cast<int>(keys.size());
    }
  }
  int failed = 0;
  for (const std::string& key : keys) {
    // Outlives the client, whose handlers refer to it.
    ProgressLine progress(stderr);
    progress.setLabel("get " + printableKey(key));
    TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
    storage.configure(settings);
    storage.setOnPoll(keepRunning);
    if (showProgress) showProgressOf(storage, progress, WorkMode::Read);
    try {
      storage.download(key, folder, fileName.value_or(safeRelativePath(key)), options);
    } catch (const SettingsError&) {
      throw;
    } catch (const TransferCancelled&) {
      throw;
    } catch (const StorageError& failure) {
      progress.end();
      ++failed;
      std::string relative = safeRelativePath(fileName.value_or(key));
      struct stat part {};
      bool kept = !relative.empty() && ::lstat((folder + "/" + relative + ".part").c_str(), &part) == 0;
      failures << "bucketdesk-cli: get " << printableKey(key) << ": " << failure.what()
               << (kept ? " (run the command again with --resume to continue)" : "") << '\n';
    }
  }
  return failed;
}

int deleteObjects(const Settings& settings, const std::vector<std::string>& keys, std::ostream& failures) {
  int failed = 0;
  for (const std::string& key : keys) {
    TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
    storage.configure(settings);
    storage.setOnPoll(keepRunning);
    try {
      storage.deleteFile(settings.bucket, key);
    } catch (const TransferCancelled&) {
      throw;
    } catch (const StorageError& failure) {
      ++failed;
      failures << "bucketdesk-cli: delete " << printableKey(key) << ": " << failure.what() << '\n';
    }
  }
  return failed;
}

}  // namespace bucketdesk::cli
