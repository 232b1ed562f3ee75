#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>

#include "errors.h"
#include "interrupt.h"
#include "listing.h"
#include "progressLine.h"
#include "safePath.h"

namespace bucketdesk::cli {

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

namespace {

// Draws one direction of the client's transfers on the line.
void drawProgress(TStorageClient& storage, ProgressLine& progress, WorkMode shown) {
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

}  // namespace

void uploadFile(const Settings& settings, const std::string& path, bool showProgress, std::ostream& out) {
  // Outlives the client, whose handlers refer to it.
  ProgressLine progress(stderr);
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
  storage.setOnPoll(keepRunning);
  if (showProgress) drawProgress(storage, progress, WorkMode::Write);
  out << storage.upload(path) << '\n';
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
    ProgressLine progress(stderr, "get " + printableKey(key));
    TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
    storage.configure(settings);
    storage.setOnPoll(keepRunning);
    if (showProgress) drawProgress(storage, progress, WorkMode::Read);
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
