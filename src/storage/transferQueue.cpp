/*
 * Keeps a list of pending uploads and downloads in memory and mirrors it to a JSON file, so that
 * it outlasts the program. load rebuilds the list through entryFrom and fails entries that
 * staleReason finds no longer match the disk. add, setState and remove edit the list and then go
 * through changed, which saves at once or, within kSaveInterval of the last try, asks the owner
 * through onSaveWaiting to come back. dirty marks unsaved edits, and trouble holds the latest
 * problem as text for the user.
 */
#include "transferQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "errors.h"
#include "fileHandle.h"
#include "stateFiles.h"
#include "text.h"

namespace bucketdesk {
namespace {

// A queue file larger than this is not one the program wrote.
constexpr std::int64_t kMostQueueBytes = std::int64_t{256} << 20;

// Indexed by the numeric value of QueueState both ways: entryJson looks a word up and stateNamed
// casts the index back. The order must follow the enumerators, and changing a word makes entries
// already saved with it unreadable.
constexpr const char* kStateNames[] = {"queued", "running", "paused", "failed"};

std::optional<QueueState> stateNamed(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i)
    if (name == kStateNames[i]) return static_cast<QueueState>(i);
  return std::nullopt;
}

// Names and paths are bytes: UTF-8 goes into the file as text, anything else as Base64
// under NAME_bytes, so that a name the file system allows comes back as it was.
void putBytes(nlohmann::json& into, const std::string& name, const std::string& value) {
  // dump throws on text that is not UTF-8, and saveIfDue catches only FileError, so such bytes
  // must not go in as plain strings.
  if (isUtf8(value)) into[name] = value;
  else into[name + "_bytes"] = crypto::base64(value);
}

// The plain name wins: if it is there but not a string, the field is refused without a look at
// NAME_bytes. A field missing under both names gives nullopt too, which makes it a required one
// for entryFrom.
std::optional<std::string> takeBytes(const nlohmann::json& from, const std::string& name) {
  if (auto text = from.find(name); text != from.end()) {
    if (!text->is_string()) return std::nullopt;
    return text->get<std::string>();
  }
  auto bytes = from.find(name + "_bytes");
  if (bytes == from.end() || !bytes->is_string()) return std::nullopt;
  return crypto::base64Decode(bytes->get<std::string>());
}

nlohmann::json entryJson(const QueueEntry& entry) {
  nlohmann::json item = {
      {"id", entry.id},
      {"direction", entry.direction == WorkMode::Write ? "upload" : "download"},
      {"overwrite", entry.overwrite},
      {"size", entry.size},
      {"modified_ns", entry.modifiedNs},
      {"state", kStateNames[static_cast<int>(entry.state)]},
  };
  putBytes(item, "local", entry.localPath);
  putBytes(item, "key", entry.key);
  putBytes(item, "profile", entry.profile);
  putBytes(item, "bucket", entry.bucket);
  putBytes(item, "content_hash", entry.contentHash);
  putBytes(item, "reason", entry.reason);
  // Left out when empty; entryFrom reads a missing folder or below as an empty string.
  if (!entry.folder.empty()) putBytes(item, "folder", entry.folder);
  if (!entry.below.empty()) putBytes(item, "below", entry.below);
  return item;
}

// The entry item holds, or nullopt when it is not one.
std::optional<QueueEntry> entryFrom(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  // item is const, and indexing a const object with a missing name is undefined, so contains has
  // to come first here and in the checks below.
  const auto number = [&](const char* name) { return item.contains(name) && item[name].is_number_integer(); };
  // is_number_integer accepts negative numbers as well, hence the extra unsigned test for the id:
  // -1 is refused as an id but passes as modified_ns.
  if (!number("id") || !item["id"].is_number_unsigned() || !number("size") || !number("modified_ns") ||
      !item.contains("overwrite") || !item["overwrite"].is_boolean() || !item.contains("direction") ||
      !item["direction"].is_string() || !item.contains("state") || !item["state"].is_string())
    return std::nullopt;
  QueueEntry entry;
  entry.id = item["id"].get<std::uint64_t>();
  const std::string direction = item["direction"].get<std::string>();
  if (direction != "upload" && direction != "download") return std::nullopt;
  entry.direction = direction == "upload" ? WorkMode::Write : WorkMode::Read;
  auto state = stateNamed(item["state"].get<std::string>());
  auto local = takeBytes(item, "local");
  auto key = takeBytes(item, "key");
  auto profile = takeBytes(item, "profile");
  auto bucket = takeBytes(item, "bucket");
  auto hash = takeBytes(item, "content_hash");
  auto reason = takeBytes(item, "reason");
  if (!state || !local || !key || !profile || !bucket || !hash || !reason) return std::nullopt;
  // add counts from 1, so 0 is no id of this queue. The local path must be absolute, while profile
  // and bucket may be empty strings.
  if (entry.id == 0 || local->empty() || local->front() != '/' || key->empty()) return std::nullopt;
  entry.state = *state;
  entry.localPath = std::move(*local);
  entry.key = std::move(*key);
  entry.profile = std::move(*profile);
  entry.bucket = std::move(*bucket);
  entry.contentHash = std::move(*hash);
  entry.reason = std::move(*reason);
  // Kept for downloads only; absent for an upload.
  const bool hasFolder = item.contains("folder") || item.contains("folder_bytes");
  const bool hasBelow = item.contains("below") || item.contains("below_bytes");
  // Absent and malformed differ: a missing folder becomes empty, but one that is there with the
  // wrong type refuses the whole entry.
  auto folder = hasFolder ? takeBytes(item, "folder") : std::optional<std::string>("");
  auto below = hasBelow ? takeBytes(item, "below") : std::optional<std::string>("");
  if (!folder || !below) return std::nullopt;
  entry.folder = std::move(*folder);
  entry.below = std::move(*below);
  entry.overwrite = item["overwrite"].get<bool>();
  entry.size = item["size"].get<std::int64_t>();
  entry.modifiedNs = item["modified_ns"].get<std::int64_t>();
  return entry;
}

// "/a/b.txt" gives "/a"; "/b.txt" gives "/", because cutting at slash 0 would leave an empty path.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Why entry may not go on as it was queued; empty when it may.
std::string staleReason(const QueueEntry& entry) {
  struct stat now {};
  // A download needs only its target folder, since the file itself may not exist yet.
  if (entry.direction == WorkMode::Read) {
    const std::string folder = folderOf(entry.localPath);
    if (::stat(folder.c_str(), &now) != 0 || !S_ISDIR(now.st_mode))
      return "the folder " + folder + " vanished since the download was queued";
    return {};
  }
  if (::stat(entry.localPath.c_str(), &now) != 0) {
    if (errno == ENOENT) return entry.localPath + " vanished since it was queued and was not sent";
    return "Cannot read " + entry.localPath + ": " + systemReason();
  }
  auto identity = fileIdentity(entry.localPath);
  if (!identity) return entry.localPath + " is no longer a readable file and was not sent";
  // Both must match exactly, so a rewrite of the same length is still noticed by its modification
  // time.
  if (identity->size != entry.size || identity->modifiedNs != entry.modifiedNs)
    return entry.localPath + " changed since it was queued and was not sent; add it again to send it as it is now";
  return {};
}

}  // namespace

std::string queueFilePath() { return stateFolder() + "/queue"; }

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(path.c_str(), R_OK) != 0)
    return std::nullopt;
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5'000'000'020.
  return FileIdentity{status.st_size, std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

TransferQueue::TransferQueue(std::string path) : path(std::move(path)) {}

void TransferQueue::load() {
  kept.clear();
  nextId = 1;
  trouble.clear();
  // Counts kept at the moment of the call, so it must run after the entries were read for the
  // message to be right. Marking the queue dirty makes the next saveIfDue write a new file from
  // what was kept.
  const auto setAside = [&](const std::string& why) {
    const std::string aside = path + ".damaged";
    const std::string rest = kept.empty()       ? "the queue starts empty"
                             : kept.size() == 1 ? "the 1 transfer read from it was kept"
                                                : "the " + std::to_string(kept.size()) + " transfers read from it were kept";
    if (::rename(path.c_str(), aside.c_str()) == 0)
      trouble = "The transfer queue " + path + " is damaged (" + why + "): it was set aside as " + aside + ", and " +
                rest + ".";
    else
      trouble = "The transfer queue " + path + " is damaged (" + why + ") and cannot be set aside (" +
                systemReason() + "); " + rest + ".";
    dirty = true;
  };

  // O_NONBLOCK keeps open from hanging on a named pipe, which the S_ISREG check then turns away.
  // O_NOFOLLOW makes a symbolic link at this path fail with ELOOP.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    // No file yet is an ordinary empty queue, not trouble.
    if (errno == ENOENT) return;
    if (errno == ELOOP) return setAside("it is a symbolic link");
    trouble = "Cannot read the transfer queue " + path + ": " + systemReason() + "; the queue starts empty.";
    return;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return setAside("it is not a plain file");
  if (status.st_size > kMostQueueBytes) return setAside("it is too large to be a queue");
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      trouble = "Cannot read the transfer queue " + path + ": " + systemReason() + "; the queue starts empty.";
      return;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  file.close();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;  // an empty queue

  // The last argument turns exceptions off: bad JSON comes back as a discarded value.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return setAside("it is not JSON");
  if (!document.is_object() || !document.contains("entries") || !document["entries"].is_array())
    return setAside("it holds no list of entries");
  std::size_t unread = 0;
  std::set<std::uint64_t> ids;
  for (const auto& item : document["entries"]) {
    auto entry = entryFrom(item);
    // The first entry with an id wins. Ids 4, 4 and 7 keep 4 and 7 and count one as unread.
    if (!entry || !ids.insert(entry->id).second) {
      ++unread;
      continue;
    }
    kept.push_back(std::move(*entry));
  }
  for (auto& entry : kept) {
    // The next id is not stored but derived: kept ids 3 and 9 give 10.
    nextId = std::max(nextId, entry.id + 1);
    if (entry.state == QueueState::Failed) continue;
    // A transfer saved as running was cut off, so it waits its turn again. This alone needs no
    // save, as the old word is read the same way next time.
    if (entry.state == QueueState::Running) entry.state = QueueState::Queued;
    if (std::string why = staleReason(entry); !why.empty()) {
      entry.state = QueueState::Failed;
      entry.reason = std::move(why);
      dirty = true;
    }
  }
  if (unread > 0) setAside(std::to_string(unread) + (unread == 1 ? " entry is" : " entries are") + " not understood");
}

// The pointer is into kept: do not hold it across an add, remove or load.
const QueueEntry* TransferQueue::find(std::uint64_t id) const {
  auto found = std::find_if(kept.begin(), kept.end(), [&](const QueueEntry& entry) { return entry.id == id; });
  return found == kept.end() ? nullptr : &*found;
}

// The id in the entry passed in is overwritten. A failed save does not undo the add; it shows in
// trouble.
std::uint64_t TransferQueue::add(QueueEntry entry) {
  entry.id = nextId++;
  kept.push_back(std::move(entry));
  changed();
  return kept.back().id;
}

// A reason is stored only with Failed and dropped for other states. An unknown id or an unchanged
// state and reason causes no write.
void TransferQueue::setState(std::uint64_t id, QueueState state, const std::string& reason) {
  auto entry = std::find_if(kept.begin(), kept.end(), [&](const QueueEntry& e) { return e.id == id; });
  const std::string why = state == QueueState::Failed ? reason : std::string();
  if (entry == kept.end() || (entry->state == state && entry->reason == why)) return;
  entry->state = state;
  entry->reason = why;
  changed();
}

void TransferQueue::remove(std::uint64_t id) {
  auto gone = std::remove_if(kept.begin(), kept.end(), [&](const QueueEntry& entry) { return entry.id == id; });
  if (gone == kept.end()) return;
  kept.erase(gone, kept.end());
  changed();
}

// Writes whatever the interval says and throws FileError on failure. The flags change only after
// the file was replaced, so a failed save leaves the queue dirty.
void TransferQueue::save() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : kept) list.push_back(entryJson(entry));
  const std::string text = nlohmann::json{{"entries", std::move(list)}}.dump(1);
  if (!makePrivateFolders(folderOf(path)) || !replaceFile(path, text + "\n"))
    throw FileError("Cannot keep the transfer queue in " + path + ": " + systemReason());
  dirty = false;
  waiting = false;
  lastWrite = Clock::now();
  ++written;
}

// Returns true when nothing is left unsaved, false when it is too early or the write failed.
// Without an earlier try, lastWrite is empty and the save goes at once.
bool TransferQueue::saveIfDue() {
  if (!dirty) return true;
  if (lastWrite && Clock::now() - *lastWrite < kSaveInterval) return false;
  try {
    save();
    trouble.clear();
  } catch (const FileError& failure) {
    trouble = failure.what();
    lastWrite = Clock::now();  // the next try waits its interval too
    return false;
  }
  return true;
}

void TransferQueue::changed() {
  // Must be set before saveIfDue, which returns at once on a clean queue.
  dirty = true;
  if (saveIfDue() || waiting) return;
  // Stays set until a save succeeds, so a burst of changes calls onSaveWaiting once.
  waiting = true;
  if (onSaveWaiting) {
    // With an interval of 1000 ms and a last try 400 ms ago, the owner is told 600 ms. A rest
    // below one millisecond, or already past, is raised to 1 ms.
    const auto left = lastWrite ? kSaveInterval - (Clock::now() - *lastWrite) : Clock::duration::zero();
    onSaveWaiting(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds{1}));
  }
}

}  // namespace bucketdesk
