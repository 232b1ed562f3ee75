// The download: one object streamed into a file below a chosen folder, or to a writer.

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "account.h"
#include "connectionBound.h"
#include "contentHash.h"
#include "crypto.h"
#include "errors.h"
#include "fileHandle.h"
#include "download.h"
#include "keys.h"
#include "rangedDownload.h"
#include "requestLoop.h"
#include "safePath.h"
#include "text.h"

namespace bucketdesk {
namespace {

// The status of an answer to a Range that starts at or after the object's end.
constexpr int kRangeNotSatisfiable = 416;
constexpr int kNotFound = 404;

// The content hash that a strong ETag ("HASH", quotes included) names; "" for any other tag.
std::string contentHashOfTag(const std::string& etag) {
  if (etag.size() != 30 || etag.front() != '"' || etag.back() != '"') return {};
  std::string hash = etag.substr(1, 28);
  for (char c : hash)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '='))
      return {};
  return hash;
}

// Bytes written between two starts of their writeback to the disk.
constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;

// The ETag of the version whose bytes a .part holds, kept on the file itself.
constexpr const char* kVersionAttribute = "user.bucketdesk.etag";
// While ranges are written at their offsets: the bytes from the start with none missing
// (decimal), then the spans after them that are whole (" START-END" each), so that a run
// cut short without cleaning up (a kill, a crash) continues from them rather than from
// the file's end, and fetches only what is missing.
constexpr const char* kWholeAttribute = "user.bucketdesk.whole";
// The same value, set as each range is whole without waiting for its sync, after this
// boot's id and a space: a killed process leaves those bytes in the file, so until the
// machine restarts they count too.
constexpr const char* kWrittenAttribute = "user.bucketdesk.written";

// The id of this boot of the machine; empty when the system does not tell it.
const std::string& bootId() {
  static const std::string id = [] {
    char text[64] = {};
    const FileHandle file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    const ssize_t n = file ? ::read(file.get(), text, sizeof text - 1) : -1;
    std::string read = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!read.empty() && (read.back() == '\n' || read.back() == ' ')) read.pop_back();
    return read.find(' ') == std::string::npos ? read : std::string();
  }();
  return id;
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The spans of a whole-bytes value after its first number, which must be in order, apart,
// after from and within size; none when any is not.
Spans spansAfter(const char* text, std::int64_t from, std::int64_t size) {
  Spans spans;
  char* end = nullptr;
  std::strtoll(text, &end, 10);
  for (const char* at = end; *at == ' ';) {
    const long long start = std::strtoll(at + 1, &end, 10);
    if (*end != '-') return {};
    const long long stop = std::strtoll(end + 1, &end, 10);
    if (start <= (spans.empty() ? from : spans.back().second) || stop <= start || stop > size) return {};
    spans.emplace_back(start, stop);
    at = end;
  }
  if (*end != '\0') return {};
  return spans;
}

// One thread for the downloads' syncs to the disk, shared by all of them, so that a slow
// disk holds no request loop; its tasks run in the order given.
class DiskWorker {
 public:
  static DiskWorker& shared() {
    static DiskWorker worker;
    return worker;
  }
  void give(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(guard);
      tasks.push_back(std::move(task));
    }
    changed.notify_one();
  }

 private:
  DiskWorker() : thread([this] { work(); }) {}
  ~DiskWorker() {
    {
      std::lock_guard<std::mutex> lock(guard);
      closing = true;
    }
    changed.notify_one();
    thread.join();
  }
  void work() {
    std::unique_lock<std::mutex> lock(guard);
    for (;;) {
      changed.wait(lock, [this] { return closing || !tasks.empty(); });
      if (tasks.empty()) return;
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();  // tasks catch their own failures
      lock.lock();
    }
  }

  std::mutex guard;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  bool closing = false;
  std::thread thread;  // last, so that it starts once the rest is made
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name the bytes arrive under: NAME.part, or a short hidden name derived from NAME
// when NAME.part would be longer than the folder's file system allows.
std::string partNameFor(int dir, const std::string& name) {
  long most = ::fpathconf(dir, _PC_NAME_MAX);
  if (most <= 0) most = NAME_MAX;
  if (name.size() + 5 <= static_cast<std::size_t>(most)) return name + ".part";
  crypto::Sha1 digest;
  digest.update(name);
  return ".bucketdesk-" + digest.hexDigest().substr(0, 16) + ".part";
}

// The .part file of one download, removed on destruction unless kept or renamed. Its
// descriptor stays open until the bytes have their final name, and every step that
// names it checks that the name still leads to this very file, so that a link planted
// in the folder redirects nothing.
class PartFile {
 public:
  // A NAME.part that is there: started afresh, continued (refused when unfit to be), or
  // continued when fit and otherwise started afresh.
  enum class Found { Replace, Resume, ResumeIfFit };

  PartFile(const SafeFolder::Place& place, Found found)
      : place(place), name(partNameFor(place.folder.get(), place.name)) {
    const int dir = place.folder.get();
    if (found != Found::Replace) {
      const bool required = found == Found::Resume;
      // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
      file = FileHandle(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file && errno == ELOOP && required) throw FileError("Cannot resume \"" + shown() + "\": it is a link");
      if (!file && errno != ENOENT && errno != ELOOP) fail("Cannot open");
      struct stat info {};
      if (file && ::fstat(file.get(), &info) != 0) fail("Cannot read");
      if (file && (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid())) {
        if (required)
          throw FileError("Cannot resume \"" + shown() +
                          "\": it is not a regular file of yours with one name; remove it, or download without resuming");
        file.close();  // replaced by a new file below, never written through
      }
      if (file) {
        position = info.st_size;
        char value[256];
        ssize_t n = ::fgetxattr(file.get(), kVersionAttribute, value, sizeof value);
        if (n > 0) recorded = std::string(value, static_cast<std::size_t>(n));
        std::string whole(4096, '\0');
        n = ::fgetxattr(file.get(), kWholeAttribute, whole.data(), whole.size() - 1);
        // The mark set without a sync is as good as long as the machine has not restarted.
        std::string written(4096, '\0');
        const ssize_t w = ::fgetxattr(file.get(), kWrittenAttribute, written.data(), written.size() - 1);
        const std::string thisBoot = bootId() + ' ';
        if (n > 0 && w > static_cast<ssize_t>(thisBoot.size()) && !bootId().empty() &&
            written.compare(0, thisBoot.size(), thisBoot) == 0) {
          whole = written.substr(thisBoot.size(), static_cast<std::size_t>(w) - thisBoot.size());
          n = static_cast<ssize_t>(whole.size());
        }
        if (n > 0) {
          // Left by ranges that never ended: the bytes before the first gap count, and the
          // whole spans after it while the rest comes in ranges.
          whole.resize(static_cast<std::size_t>(n));
          const long long first = std::strtoll(whole.c_str(), nullptr, 10);
          const std::int64_t size = position;
          position = first >= 0 && first <= position ? first : 0;
          beyond = spansAfter(whole.c_str(), position, size);
          if (beyond.empty()) dropBeyond();
        }
      }
    }
    if (!file) create();
  }
  ~PartFile() {
    if (!keep && file && namedHere()) ::unlinkat(place.folder.get(), name.c_str(), 0);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::int64_t size() const { return position; }
  // The ETag of the version the bytes so far belong to; empty when unknown.
  const std::string& version() const { return recorded; }

  // The spans after size() that the file holds whole, kept by ranges of a run cut short.
  const Spans& wholeBeyond() const { return beyond; }

  // Empties the file for the version etag (empty when the answer named none).
  void restart(const std::string& etag) {
    beyond.clear();
    forgetMarks(file.get());
    if (::ftruncate(file.get(), 0) != 0) fail("Cannot empty");
    position = 0;
    hasher = ContentHasher();
    setVersion(etag);
  }

  void write(const char* data, std::size_t length) {
    // Bytes in order from size() on: the spans after it are written again.
    if (!beyond.empty()) dropBeyond();
    // The bytes are hashed as they are written while they come in order from the first.
    if (hasher.size() == position) hasher.update(std::string_view(data, length));
    while (length > 0) {
      ssize_t n = ::pwrite(file.get(), data, length, position);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot write");
      data += n;
      length -= static_cast<std::size_t>(n);
      position += n;
      // Writeback starts as the bytes come, so that the sync before the rename finds little to do.
      if (position / kWritebackStep != (position - n) / kWritebackStep)
        ::sync_file_range(file.get(), (position / kWritebackStep - 1) * kWritebackStep, kWritebackStep,
                          SYNC_FILE_RANGE_WRITE);
    }
  }

  // Syncs the bytes and gives them the destination's name, then syncs the folder. The
  // rename is made only while the .part name leads to the open file (one replaced in the
  // meantime is written afresh from it), and the final name is checked the same way.
  // modifiedTime, when given, becomes the file's modification time (seconds since 1970 UTC).
  void commit(bool replace, std::optional<std::int64_t> modifiedTime) {
    ::fremovexattr(file.get(), kVersionAttribute);  // a finished file carries no download state
    forgetMarks(file.get());
    auto setTime = [&] {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modifiedTime.value_or(0)), 0}};
      if (modifiedTime && ::futimens(file.get(), times) != 0) fail("Cannot set the time of");
    };
    setTime();
    if (::fsync(file.get()) != 0) fail("Cannot save");
    const int dir = place.folder.get();
    for (int attempt = 0; !namedHere(); ++attempt) {
      if (attempt == 3)
        throw FileError("Cannot save \"" + place.shown + "\": \"" + shown() + "\" kept being replaced by something else");
      rewrite();
      setTime();
    }
    int renamed = replace ? ::renameat(dir, name.c_str(), dir, place.name.c_str())
                          : ::renameat2(dir, name.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) {
      if (errno == EEXIST) throw FileExistsError("\"" + place.shown + "\" already exists; it was left as it was");
      throw FileError("Cannot save \"" + place.shown + "\": " + systemReason());
    }
    keep = true;
    struct stat held {}, named {};
    if (::fstat(file.get(), &held) != 0 ||
        ::fstatat(dir, place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named))
      throw FileError("\"" + place.shown + "\" was replaced by something else as it was saved; check that folder");
    ::fsync(dir);
    file.close();
  }

  void keepForResume() { keep = true; }

  // While ranges are written at their offsets the file has gaps: it carries the bytes
  // before the first one, so that a run stopped without cleaning up continues from there.
  int rangesBegin() {
    markWhole(file.get(), position, beyond);
    return file.get();
  }
  // The first contiguous bytes are whole, and the spans beyond: once they are on the disk
  // (synced on the disk worker, so that a reboot finds them as the attribute says) the
  // file says so.
  void rangesWhole(std::int64_t contiguous, const Spans& spans) {
    if (!bootId().empty()) {
      const std::string written = bootId() + ' ' + markText(contiguous, spans);
      ::fsetxattr(file.get(), kWrittenAttribute, written.data(), written.size(), 0);
    }
    auto held = std::make_shared<FileHandle>(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!*held) return markWhole(file.get(), contiguous, spans);
    DiskWorker::shared().give([held, contiguous, spans] { markWhole(held->get(), contiguous, spans); });
  }
  // The ranges ended with the first contiguous bytes whole: the file is cut to them and
  // carries its version again.
  void rangesEnd(std::int64_t contiguous) {
    if (::ftruncate(file.get(), contiguous) != 0) fail("Cannot cut");
    position = contiguous;
    beyond.clear();
    forgetMarks(file.get());
    setVersion(recorded);
  }

  // The content hash of the bytes in the file; those that were not hashed as they were
  // written (a resumed file's first ones) are read back.
  std::string hash() {
    std::string buffer(1 << 20, '\0');
    ContentHasher whole;
    ContentHasher& used = hasher.size() == position ? hasher : whole;
    for (std::int64_t at = used.size(); at < position;) {
      ssize_t n = ::pread(file.get(), buffer.data(), std::min<std::int64_t>(buffer.size(), position - at), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("Cannot read back");
      used.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += n;
    }
    return used.finish();
  }
  std::string shown() const { return place.shown.substr(0, place.shown.size() - place.name.size()) + name; }

 private:
  static std::string markText(std::int64_t contiguous, const Spans& spans) {
    std::string text = std::to_string(contiguous);
    for (const auto& [start, end] : spans) text += ' ' + std::to_string(start) + '-' + std::to_string(end);
    return text;
  }
  static void markWhole(int file, std::int64_t contiguous, const Spans& spans) {
    const std::string text = markText(contiguous, spans);
    if (((contiguous > 0 || !spans.empty()) && ::fdatasync(file) != 0) ||
        ::fsetxattr(file, kWholeAttribute, text.data(), text.size(), 0) != 0)
      ::fremovexattr(file, kVersionAttribute);  // then a later run starts afresh
  }

  static void forgetMarks(int file) {
    ::fremovexattr(file, kWholeAttribute);
    ::fremovexattr(file, kWrittenAttribute);
  }

  // The file is cut to size(): the spans after it no longer count.
  void dropBeyond() {
    beyond.clear();
    if (::ftruncate(file.get(), position) != 0) fail("Cannot cut");
    forgetMarks(file.get());
  }

  [[noreturn]] void fail(const char* what) const { throw FileError(std::string(what) + " \"" + shown() + "\": " + systemReason()); }

  void create() {
    const int dir = place.folder.get();
    // A leftover of an earlier attempt is started afresh; a link is removed, not followed.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) fail("Cannot replace");
    file = FileHandle(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) fail("Cannot create");
  }

  void setVersion(const std::string& etag) {
    recorded = etag;
    // Without the attribute (a file system that has none) a later resume starts afresh.
    if (etag.empty() || ::fsetxattr(file.get(), kVersionAttribute, etag.data(), etag.size(), 0) != 0)
      ::fremovexattr(file.get(), kVersionAttribute);
  }

  // True while the .part name leads to the open file itself, not a link or another file.
  bool namedHere() const {
    struct stat held {}, named {};
    return ::fstat(file.get(), &held) == 0 &&
           ::fstatat(place.folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named);
  }

  // Puts the held bytes in a new file under the .part name, whatever took that name.
  void rewrite() {
    FileHandle old = std::move(file);
    create();
    for (off_t from = 0, to = 0; from < position;) {
      ssize_t n = ::copy_file_range(old.get(), &from, file.get(), &to, static_cast<std::size_t>(position - from), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("Cannot write");
    }
    if (::fsync(file.get()) != 0) fail("Cannot save");
  }

  const SafeFolder::Place& place;
  std::string name;
  FileHandle file;
  std::int64_t position = 0;
  std::string recorded;
  Spans beyond;  // whole spans after position, while the rest may come in ranges
  bool keep = false;
  ContentHasher hasher;
};

// The client's work handlers on the HTTP client for the object's bytes only, not the body
// of an error answer; the HTTP client's own handlers come back when this ends, since
// these refer to the client's.
class ObjectEvents {
 public:
  ObjectEvents(HttpClient& http, const WorkEvent& onWork, const WorkBeginEvent& onBegin, const WorkEndEvent& onEnd)
      : http(http), work(http.OnWork), begin(http.OnWorkBegin), end(http.OnWorkEnd) {
    if (onWork)
      http.OnWork = [this, &onWork](HttpClient* sender, WorkMode mode, std::int64_t count) {
        if (coming) onWork(sender, mode, count);
      };
    if (onBegin)
      http.OnWorkBegin = [this, &onBegin](HttpClient* sender, WorkMode mode, std::int64_t total) {
        if (coming) onBegin(sender, mode, total);
      };
    if (onEnd)
      http.OnWorkEnd = [this, &onEnd](HttpClient* sender, WorkMode mode) {
        if (coming) onEnd(sender, mode);
      };
  }
  ~ObjectEvents() {
    http.OnWork = std::move(work);
    http.OnWorkBegin = std::move(begin);
    http.OnWorkEnd = std::move(end);
  }
  ObjectEvents(const ObjectEvents&) = delete;
  ObjectEvents& operator=(const ObjectEvents&) = delete;

  bool coming = false;  // set once the object's answer has begun

 private:
  HttpClient& http;
  // The HTTP client's own handlers, put back at the end.
  WorkEvent work;
  WorkBeginEvent begin;
  WorkEndEvent end;
};

bool strongTag(const std::string& etag) { return !etag.empty() && !etag.starts_with("W/"); }

// The signed URL of key for the account's token lifetime.
std::string signedUrl(const Account& account, const std::string& key) {
  checkKey(key);
  return account.signedDownloadUrl(key, account.tokenTtl);
}

}  // namespace

void requireDownloadUrl(const std::string& downloadUrl) {
  if (downloadUrl.empty())
    throw SettingsError("No download address is set: set download_url = http://HOST[:PORT]/PATH in the settings "
                        "file, or the environment variable BUCKETDESK_DOWNLOAD_URL");
}

std::int64_t streamDownload(const Account& account, const ConnectionOptions& options, const TransferEvents& events,
                            const std::string& _key, const std::function<void(const char*, std::size_t)>& write) {
  requireDownloadUrl(account.downloadUrl);
  const std::string shownKey = printableText(_key);
  HttpClient& http = *events.connection;
  ObjectEvents watching(http, events.onWork, events.onWorkBegin, events.onWorkEnd);
  std::int64_t announced = -1;
  std::int64_t received = 0;
  BodySink sink;
  sink.head = [&](const AnswerHead& head) {
    watching.coming = true;
    announced = head.contentLength;
    if (announced < 0 && !head.chunked)
      throw HttpError("The service did not state the size of \"" + shownKey + "\", so the download cannot be checked");
  };
  sink.data = [&](const char* data, std::size_t length) {
    write(data, length);
    received += static_cast<std::int64_t>(length);
  };
  // Bytes that went to write cannot be taken back, nor continued with a Range on a pipe:
  // a failure is tried again only before the first byte.
  Retrier tries(options.retry, events.onRetry, _key);
  auto attempt = [&](int) {
    http.clearHeaders();
    http.addHeader("Host", hostOf(account.downloadUrl));
    try {
      http.get(signedUrl(account, _key), sink);
    } catch (const HttpError& failure) {
      if (failure.status() == kNotFound) throw noSuchObject(failure);
      if (received == 0 || !failure.transient()) throw;
      throw StorageError(messageWithReason(failure) + "; not tried again, since " + std::to_string(received) +
                         " bytes had already been written");
    }
  };
  retrySync(tries, attempt, [&http](std::chrono::milliseconds wait) { http.wait(wait); });
  if (announced >= 0 && received != announced)
    throw HttpError("The download of \"" + shownKey + "\" ended after " + std::to_string(received) + " of " +
                    std::to_string(announced) + " bytes");
  return received;
}

namespace {

// One download on a caller's loop: the answer's bytes go to NAME.part, each transient
// failure waits on the loop's timer and continues with a Range from the bytes there.
// Its owner holds it until done has returned. Its first request goes on events.connection,
// whose handler it takes back as it goes; the ranges go on connections of its own; the
// loop's timers see through lifetime whether it is still there.
struct DownloadRun {
  RequestLoop& loop;
  const Account account;
  const ConnectionOptions connection;
  const TransferEvents events;
  HttpClient& http;
  std::string key;
  std::string relativePath;
  DownloadOptions options;
  DownloadDone done;
  std::string shownKey;
  std::string folderPath;
  std::optional<SafeFolder> folder;
  SafeFolder::Place place;
  std::optional<ObjectEvents> watching;
  bool requesting = false;  // a request of this download runs on http

  // Folders made for a download that fails are removed again once empty; declared
  // before the partial file so that they go after it.
  struct Tidy {
    SafeFolder::Place& place;
    bool keep = false;
    ~Tidy() { clean(); }
    void clean() {
      if (keep) return;
      keep = true;
      for (auto made = place.made.rbegin(); made != place.made.rend(); ++made)
        if (made->first) ::unlinkat(made->first.get(), made->second.c_str(), AT_REMOVEDIR);
    }
  } tidy{place};
  std::optional<PartFile> part;
  PartFile::Found found = PartFile::Found::Replace;
  std::int64_t foundBytes = 0;
  bool told = false;
  std::int64_t announced = -1;  // the object's size as the answer states it
  std::int64_t asked = -1;      // the first byte the request asked for; -1 when it asked for all
  // A large object comes in ranges on several connections at once: its answer is ended
  // once its head has told the size and version, and the ranges bring every byte from rangedFrom.
  std::int64_t rangedFrom = -1;
  std::vector<std::unique_ptr<HttpClient>> rangeClients;
  int extraConnections = 0;  // taken from the run's bound for ranges past the first
  std::shared_ptr<RangedDownload> ranges;
  std::string rangedHash;  // the hash the ranges took of the whole file
  BodySink sink;
  int attempt = 0;
  Retrier tries;  // the tries that met a transient failure
  bool ended = false;
  std::future<void> saving;  // while the disk worker saves the file: ready once it is done with it

  Lifetime lifetime;  // last, so that it goes first

  DownloadRun(RequestLoop& loop, const Account& account, const ConnectionOptions& connection,
              const TransferEvents& events, std::string key, const std::string& folderPath, std::string relativePath,
              DownloadOptions options, DownloadDone done)
      : loop(loop), account(account), connection(connection), events(events), http(*events.connection),
        key(std::move(key)), relativePath(std::move(relativePath)), options(std::move(options)), done(std::move(done)),
        shownKey(printableText(this->key)), folderPath(folderPath),
        tries(connection.retry, events.onRetry, this->key) {}
  // A download dropped while its request runs takes the request off the connection; one
  // dropped while its file is saved waits for the disk worker to be done with it.
  ~DownloadRun() {
    if (requesting) http.abandon();
    if (saving.valid()) saving.wait();
  }
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  void openPart() {
    if (!place.folder) place = folder->place(relativePath);
    part.emplace(place, found);
  }

  void tellFound(bool continued) {
    if (foundBytes > 0 && options.onPartFound && !told) options.onPartFound(continued, foundBytes);
    told = true;
  }

  // Checks what is on disk and opens a NAME.part to continue; raises when nothing can begin.
  void prepare() {
    requireDownloadUrl(account.downloadUrl);
    // A name with NUL cannot be given to the system without being cut short.
    if (relativePath.find('\0') != std::string::npos)
      throw FileError("Cannot save \"" + shownKey + "\": a file name cannot hold the byte \\x00");
    folder.emplace(folderPath);
    // Folders are made only once the service has answered with the object.
    place = folder->place(relativePath, false);
    struct stat existing {};
    if (place.folder && !options.replace &&
        ::fstatat(place.folder.get(), place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
      throw FileExistsError("\"" + place.shown + "\" already exists; it was left as it was");
    watching.emplace(http, events.onWork, events.onWorkBegin, events.onWorkEnd);
    found = options.resume        ? PartFile::Found::Resume
            : options.resumeFound ? PartFile::Found::ResumeIfFit
                                  : PartFile::Found::Replace;
    if (found != PartFile::Found::Replace && place.folder) openPart();
    foundBytes = part ? part->size() : 0;
    // Refers to this run, which outlives every request it makes.
    sink.head = [this](const AnswerHead& head) { answered(head); };
    sink.data = [this](const char* data, std::size_t length) { part->write(data, length); };
  }

  void answered(const AnswerHead& head) {
    watching->coming = true;
    if (!part) openPart();
    announced = head.contentLength;
    if (head.status == 206) {
      // Only the rest of the version the partial file holds, up to the object's end.
      std::int64_t first = -1, last = -1, total = -1;
      bool fits = readContentRange(head.contentRange, first, last, total) && asked >= 0 && first == asked &&
                  last >= first && total == last + 1 &&
                  (head.contentLength < 0 || head.contentLength == last - first + 1) &&
                  (head.contentLength >= 0 || head.chunked) && (head.etag.empty() || head.etag == part->version());
      if (!fits) {
        if (options.keepPartial && part->size() > 0) part->keepForResume();
        throw HttpError("The service answered the request for the bytes from " + std::to_string(asked) +
                            " with the range \"" + printableText(head.contentRange) + "\"" +
                            (head.etag.empty() || head.etag == part->version() ? "" : " of another version") +
                            "; the partial file was kept",
                        head.status);
      }
      announced = total;
      tellFound(true);
    } else {
      tellFound(false);
      part->restart(head.etag);  // the whole object, whatever was asked for
    }
    if (announced < 0 && !head.chunked)
      throw HttpError("The service did not state the size of \"" + shownKey + "\", so the download cannot be checked");
    if (connection.blocks.blockJobs > 1 && announced - part->size() > kBlockSize && strongTag(part->version())) {
      rangedFrom = part->size();
      watching->coming = false;  // the ranges have work events of their own
      http.endAnswer("the rest comes in ranges");
    }
  }

  // The rest of the object from rangedFrom in ranges, blocks.blockJobs at once on clients
  // of this download's own, on the same loop.
  void startRanges() {
    RangedDownload::Job job;
    // This download outlives its ranges; a shared owner here would keep both alive for good.
    job.url = [this] { return signedUrl(account, key); };
    job.host = hostOf(account.downloadUrl);
    job.version = part->version();
    job.file = part->rangesBegin();
    job.from = part->size();
    job.size = announced;
    job.hashing = !expectedHash().empty();
    job.key = key;
    job.retry = connection.retry;
    job.onRetry = events.onRetry;
    // Refers to this download, which outlives its ranges.
    job.onProgress = [this](std::int64_t written) {
      if (events.onWork) events.onWork(&http, WorkMode::Read, written - rangedFrom);
    };
    job.whole = part->wholeBeyond();
    job.onWhole = [this](std::int64_t contiguous, const Spans& beyond) { part->rangesWhole(contiguous, beyond); };
    std::vector<HttpClient*> used;
    for (int i = 0; i < connection.blocks.blockJobs; ++i) {
      // The first range goes on the file's own connection, which the run counts.
      if (i > 0 && events.connections) {
        if (!events.connections->takeExtra()) break;
        ++extraConnections;
      }
      auto& client = rangeClients.emplace_back(events.connect());
      used.push_back(client.get());
    }
    if (events.onWorkBegin) events.onWorkBegin(&http, WorkMode::Read, announced - rangedFrom);
    ranges = RangedDownload::start(loop, used, std::move(job), lifetime.guard([this](const RangedDownload::Result& result) {
      try {
        rangesDone(result);
      } catch (...) {
        end(std::current_exception());
      }
    }));
  }

  void rangesDone(const RangedDownload::Result& result) {
    if (events.onWorkEnd) events.onWorkEnd(&http, WorkMode::Read);
    part->rangesEnd(result.contiguous);
    rangedHash = result.hash;
    try {
      if (result.failure) std::rethrow_exception(result.failure);
    } catch (const TransferCancelled&) {
      if (options.keepPartial && part->size() > 0) part->keepForResume();
      throw;
    } catch (const HttpError& failure) {
      giveUp(failure);
    }
    complete();
  }

  // A failure that ends the download; the partial file is kept when a resume can continue it.
  [[noreturn]] void giveUp(const HttpError& failure) {
    if (failure.status() == kNotFound) throw noSuchObject(failure);
    if (!part || !options.keepPartial || part->size() == 0 || failure.status() != 0) throw failure;
    part->keepForResume();
    throw HttpError(std::string(failure.what()) + "; the " + std::to_string(part->size()) +
                    " bytes received are kept in \"" + part->shown() + "\"");
  }

  // The hash the bytes must have: the caller's, otherwise the answer's ETag when it is one.
  std::string expectedHash() const {
    return options.expectedHash.empty() ? contentHashOfTag(part->version()) : options.expectedHash;
  }

  void request() {
    if (ended) return;
    watching->coming = false;
    http.clearHeaders();
    http.addHeader("Host", hostOf(account.downloadUrl));
    // A resume asks for the rest only of the version its bytes came from (a strong ETag);
    // any other version comes whole. Bytes of an unknown version are fetched again.
    asked = -1;
    rangedFrom = -1;
    if (part && (part->size() > 0 || !part->wholeBeyond().empty()) && !part->version().empty() &&
        !part->version().starts_with("W/")) {
      asked = part->size();
      http.addHeader("Range", "bytes=" + std::to_string(asked) + "-");
      http.addHeader("If-Range", part->version());
    }
    try {
      // Set first: a stopped loop ends the request inside startGet.
      requesting = true;
      http.startGet(loop, signedUrl(account, key), sink, [this](const AnswerHead&, std::exception_ptr failure) {
        requesting = false;
        try {
          answerDone(failure);
        } catch (...) {
          end(std::current_exception());
        }
      });
    } catch (...) {
      requesting = false;
      end(std::current_exception());
    }
  }

  void answerDone(std::exception_ptr failure) {
    ++attempt;
    if (!failure) return rangedFrom >= 0 ? startRanges() : complete();
    try {
      std::rethrow_exception(failure);
    } catch (const TransferCancelled&) {
      if (part && options.keepPartial && part->size() > 0) part->keepForResume();
      throw;
    } catch (const HttpError& error) {
      // A partial file as long as the object, or longer: it is fetched again whole.
      if (error.status() == kRangeNotSatisfiable && asked >= 0 && attempt == 1) {
        part->restart("");
        return request();
      }
      // A transient failure is tried again, from the bytes already in the partial file.
      if (error.status() != kNotFound)
        if (auto wait = tries.retryAfter(std::current_exception())) {
          loop.after(*wait, lifetime.guard([this] { request(); }));
          return;
        }
      giveUp(error);
    }
  }

  void complete() {
    if (announced >= 0 && part->size() != announced)
      throw HttpError("The download of \"" + shownKey + "\" ended after " + std::to_string(part->size()) + " of " +
                      std::to_string(announced) + " bytes; nothing was saved");
    const std::string expected = expectedHash();
    if (!expected.empty()) {
      const std::string received = rangedHash.empty() ? part->hash() : rangedHash;
      if (received != expected)
        throw ContentMismatchError("The bytes received for \"" + shownKey +
                                   "\" are not what the service holds: service " + printableText(expected) +
                                   ", received " + received + "; nothing was saved");
    }
    // The sync and the rename run on the disk worker; done comes on the loop once they are made.
    RequestLoop::Reporter report = loop.awaitWorker();
    auto then = lifetime.guard([this](std::exception_ptr failure) { saved(failure); });
    std::promise<void> given;
    saving = given.get_future();
    DiskWorker::shared().give([this, report, then, given = std::make_shared<std::promise<void>>(std::move(given))] {
      std::exception_ptr failure;
      try {
        part->commit(options.replace, options.modifiedTime);
      } catch (...) {
        failure = std::current_exception();
      }
      report([then, failure]() mutable { then(failure); });
      given->set_value();
    });
  }

  void saved(std::exception_ptr failure) {
    saving = {};
    if (!failure) tidy.keep = true;
    end(failure);
  }

  // Ends the download once: a partial file not kept and the folders made for it go
  // first, and the client's own work handlers come back.
  void end(std::exception_ptr failure) {
    if (ended) return;
    ended = true;
    for (; extraConnections > 0; --extraConnections) events.connections->give();
    const std::int64_t size = part ? part->size() : 0;
    part.reset();
    tidy.clean();
    watching.reset();
    DownloadDone told = std::move(done);
    told(failure ? 0 : size, failure);
  }
};

}  // namespace

std::shared_ptr<void> startFileDownload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                                        const TransferEvents& events, const std::string& key,
                                        const std::string& folder, const std::string& relativePath,
                                        const DownloadOptions& download, DownloadDone done) {
  auto run = std::make_shared<DownloadRun>(loop, account, options, events, key, folder, relativePath, download,
                                           std::move(done));
  try {
    run->prepare();
  } catch (...) {
    run->end(std::current_exception());
    return run;
  }
  run->request();
  return run;
}

}  // namespace bucketdesk
