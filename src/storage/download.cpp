// TStorageClient::download: one object streamed into a file below a chosen folder.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "errors.h"
#include "fileHandle.h"
#include "safePath.h"
#include "storageUtils.h"

namespace bucketdesk {
namespace {

// The status of an answer to a Range that starts at or after the object's end.
constexpr int kRangeNotSatisfiable = 416;

std::string reason() { return std::strerror(errno); }

// "host[:port]" of an http[s] URL.
std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return url.substr(start, url.find_first_of("/?#", start) - start);
}

// The first byte and the object's size of a "bytes FIRST-LAST/SIZE" Content-Range;
// false when the value is not of that form (SIZE may be "*": size is then -1).
bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& size) {
  if (!value.starts_with("bytes ")) return false;
  const char* at = value.data() + 6;
  const char* end = value.data() + value.size();
  auto parsed = std::from_chars(at, end, first);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '-') return false;
  auto slash = value.find('/');
  if (slash == std::string::npos) return false;
  if (value.compare(slash + 1, std::string::npos, "*") == 0) {
    size = -1;
    return true;
  }
  return std::from_chars(value.data() + slash + 1, end, size).ec == std::errc();
}

// The .part file of one download, removed on destruction unless kept or renamed.
class PartFile {
 public:
  PartFile(const SafeFolder::Place& place, bool resume) : place(place), name(place.name + ".part") {
    const int dir = place.folder.get();
    if (resume) {
      file = FileHandle(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file && errno != ENOENT) fail("Cannot open");
      struct stat info {};
      if (file && (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)))
        throw FileError("Cannot resume \"" + shown() + "\": it is not a regular file");
      if (file) position = info.st_size;
    }
    if (!file) {
      // A leftover of an earlier attempt is started afresh; a link is removed, not followed.
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) fail("Cannot replace");
      file = FileHandle(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file) fail("Cannot create");
    }
  }
  ~PartFile() {
    if (!keep && file) ::unlinkat(place.folder.get(), name.c_str(), 0);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::int64_t size() const { return position; }

  void restart() {
    if (::ftruncate(file.get(), 0) != 0) fail("Cannot empty");
    position = 0;
  }

  void write(const char* data, std::size_t length) {
    while (length > 0) {
      ssize_t n = ::pwrite(file.get(), data, length, position);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot write");
      data += n;
      length -= static_cast<std::size_t>(n);
      position += n;
    }
  }

  // Syncs the bytes and moves them to the destination's name, then syncs the folder.
  void commit(bool replace) {
    if (::fsync(file.get()) != 0) fail("Cannot save");
    file.close();
    const int dir = place.folder.get();
    int renamed = replace ? ::renameat(dir, name.c_str(), dir, place.name.c_str())
                          : ::renameat2(dir, name.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) {
      if (errno == EEXIST) throw FileError("\"" + place.shown + "\" already exists; it was left as it was");
      throw FileError("Cannot save \"" + place.shown + "\": " + reason());
    }
    keep = true;
    ::fsync(dir);
  }

  void keepForResume() { keep = true; }
  std::string shown() const { return place.shown + ".part"; }

 private:
  [[noreturn]] void fail(const char* what) const { throw FileError(std::string(what) + " \"" + shown() + "\": " + reason()); }

  const SafeFolder::Place& place;
  std::string name;
  FileHandle file;
  std::int64_t position = 0;
  bool keep = false;
};

}  // namespace

std::string TStorageClient::signedDownloadUrl(const std::string& _key) {
  std::string url = downloadUrl + "/" + percentEncodePath(_key) + "?e=" + std::to_string(clock() + tokenTtl);
  std::string encodeSign = Base64Encode(EncryptHMACSha1(url, SecretKey));
  return url + "&token=" + AccessKey + ":" + encodeSign;
}

std::int64_t TStorageClient::download(const std::string& _key, const std::string& _folder,
                                      const std::string& _relativePath, const DownloadOptions& options) {
  if (downloadUrl.empty())
    throw SettingsError("No download address is set: set download_url = http://HOST[:PORT]/PATH in the settings "
                        "file, or the environment variable BUCKETDESK_DOWNLOAD_URL");
  SafeFolder folder(_folder);
  // Folders are made only once the service has answered with the object.
  SafeFolder::Place place = folder.place(_relativePath, false);
  struct stat existing {};
  if (place.folder && !options.replace &&
      ::fstatat(place.folder.get(), place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    throw FileError("\"" + place.shown + "\" already exists; it was left as it was");

  // The handlers follow the object's bytes only, not the body of an error answer. The
  // client's own handlers come back when the download ends, since these refer to it.
  bool objectComing = false;
  struct Restore {
    HttpClient& http;
    WorkEvent work = http.OnWork;
    WorkBeginEvent begin = http.OnWorkBegin;
    WorkEndEvent end = http.OnWorkEnd;
    ~Restore() {
      http.OnWork = std::move(work);
      http.OnWorkBegin = std::move(begin);
      http.OnWorkEnd = std::move(end);
    }
  } restore{*idhttp};
  if (FOnWork)
    idhttp->OnWork = [&](HttpClient* sender, WorkMode mode, std::int64_t count) {
      if (objectComing) FOnWork(sender, mode, count);
    };
  if (FOnWorkBegin)
    idhttp->OnWorkBegin = [&](HttpClient* sender, WorkMode mode, std::int64_t total) {
      if (objectComing) FOnWorkBegin(sender, mode, total);
    };
  if (FOnWorkEnd)
    idhttp->OnWorkEnd = [&](HttpClient* sender, WorkMode mode) {
      if (objectComing) FOnWorkEnd(sender, mode);
    };

  // Folders made for a download that fails are removed again once empty; declared
  // before the partial file so that they go after it.
  struct Tidy {
    SafeFolder::Place& place;
    bool keep = false;
    ~Tidy() {
      if (keep) return;
      for (auto made = place.made.rbegin(); made != place.made.rend(); ++made)
        if (made->first) ::unlinkat(made->first.get(), made->second.c_str(), AT_REMOVEDIR);
    }
  } tidy{place};
  std::optional<PartFile> part;
  auto openPart = [&] {
    if (!place.folder) place = folder.place(_relativePath);
    part.emplace(place, options.resume);
  };
  if (options.resume && place.folder) openPart();
  const std::int64_t resumedFrom = part ? part->size() : 0;
  std::int64_t announced = -1;  // the object's size as the answer states it
  BodySink sink;
  sink.head = [&](const AnswerHead& head) {
    objectComing = true;
    if (!part) openPart();
    announced = head.contentLength;
    if (head.status == 206) {
      std::int64_t first = -1;
      if (!parseContentRange(head.contentRange, first, announced) || first != part->size()) {
        if (options.keepPartial) part->keepForResume();
        throw HttpError("The service answered the request for the bytes from " + std::to_string(part->size()) +
                            " with the range \"" + head.contentRange + "\"; the partial file was kept",
                        head.status);
      }
      if (announced < 0 && head.contentLength >= 0) announced = first + head.contentLength;
    } else {
      part->restart();  // the whole object, whatever was asked for
    }
    if (announced < 0 && !head.chunked)
      throw HttpError("The service did not state the size of \"" + _key + "\", so the download cannot be checked");
  };
  sink.data = [&](const char* data, std::size_t length) { part->write(data, length); };

  int tried = 0;  // tries that met a transient failure
  for (int attempt = 0;; ++attempt) {
    objectComing = false;
    idhttp->clearHeaders();
    idhttp->addHeader("Host", hostOf(downloadUrl));
    if (part && part->size() > 0) idhttp->addHeader("Range", "bytes=" + std::to_string(part->size()) + "-");
    try {
      idhttp->get(signedDownloadUrl(_key), sink);
      break;
    } catch (const TransferCancelled&) {
      if (part && options.keepPartial && part->size() > 0) part->keepForResume();
      throw;
    } catch (const HttpError& failure) {
      // A partial file as long as the object, or longer: it is fetched again whole.
      if (failure.status() == kRangeNotSatisfiable && resumedFrom > 0 && attempt == 0) {
        part->restart();
        continue;
      }
      // A transient failure is tried again, from the bytes already in the partial file.
      if (failure.transient() && ++tried < retry.tries) {
        std::chrono::milliseconds wait = retry.waitBefore(tried);
        if (OnRetry) OnRetry(_key, wait, messageWithReason(failure));
        idhttp->wait(wait);
        continue;
      }
      if (!part || !options.keepPartial || part->size() == 0 || failure.status() != 0) throw;
      part->keepForResume();
      throw HttpError(std::string(failure.what()) + "; the " + std::to_string(part->size()) +
                      " bytes received are kept in \"" + part->shown() + "\"");
    }
  }
  if (announced >= 0 && part->size() != announced)
    throw HttpError("The download of \"" + _key + "\" ended after " + std::to_string(part->size()) + " of " +
                    std::to_string(announced) + " bytes; nothing was saved");
  part->commit(options.replace);
  tidy.keep = true;
  return part->size();
}

}  // namespace bucketdesk
