#include "commands.h"

#include <cstdio>
#include <ctime>
#include <ostream>

#include "errors.h"
#include "interrupt.h"
#include "listing.h"
#include "progressLine.h"
#include "storageUtils.h"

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

void uploadFile(const Settings& settings, const std::string& path, bool showProgress, std::ostream& out) {
  // Outlives the client, whose handlers refer to it.
  ProgressLine progress(stderr);
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
  storage.setOnPoll(keepRunning);
  if (showProgress) {
    storage.setOnWorkBegin([&](HttpClient*, WorkMode mode, std::int64_t total) {
      if (mode == WorkMode::Write) progress.begin(total);
    });
    storage.setOnWork([&](HttpClient*, WorkMode mode, std::int64_t count) {
      if (mode == WorkMode::Write) progress.advance(count);
    });
    storage.setOnWorkEnd([&](HttpClient*, WorkMode mode) {
      if (mode == WorkMode::Write) progress.end();
    });
  }
  out << storage.upload(path) << '\n';
}

}  // namespace bucketdesk::cli
