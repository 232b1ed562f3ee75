#include "commands.h"

#include <cstdio>
#include <ctime>
#include <ostream>

#include "errors.h"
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

void listBucket(const Settings& settings, const ListOptions& options, std::ostream& out, std::ostream& warnings) {
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
  std::size_t skipped = 0;
  bool opened = false;  // the JSON object's opening is written with the first page
  std::string text;     // one page's output, written at once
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
    } else {
      for (const ListingRow& row : page.listing.rows) {
        text += printableKey(row.key);
        text += '\t';
        text += row.fsize;
        text += '\t';
        text += localTimeText(row.putTime);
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
    storage.listAll(settings.bucket, options.prefix, options.maxObjects, writePage);
  } catch (const std::exception&) {
    reportSkipped();
    throw;
  }
  if (options.json) out << (opened ? "" : "{\"items\":[") << "]}\n";
  reportSkipped();
}

void uploadFile(const Settings& settings, const std::string& path, bool showProgress, std::ostream& out) {
  // Outlives the client, whose handlers refer to it.
  ProgressLine progress(stderr);
  TStorageClient storage(settings.bucket, settings.accessKey, settings.secretKey);
  storage.configure(settings);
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
  out << storage.upload(path);
}

}  // namespace bucketdesk::cli
