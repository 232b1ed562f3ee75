#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "httpClient.h"

namespace bucketdesk {

// Where a kept transfer stands. A running one found at the next start is queued again.
enum class QueueState { Queued, Running, Paused, Failed };

// One transfer that outlives the process until it ends: what goes where, with what
// options, and what the local file (or the object, for a download) was when it was queued,
// so that a later start sends or continues exactly that.
struct QueueEntry {
  std::uint64_t id = 0;  // given by the queue, unique within it
  WorkMode direction = WorkMode::Write;  // Write: an upload of localPath; Read: a download into localPath
  std::string localPath;  // the file sent, or the file a download makes
  std::string key;
  std::string profile;  // the settings' profile, empty for the default one
  std::string bucket;
  bool overwrite = false;  // an upload replaces the key, a download the file
  // The uploaded file at queueing: its size and modification time in nanoseconds.
  // For a download: the object's size (-1 unknown) and modification time, 0 unknown.
  std::int64_t size = -1;
  std::int64_t modifiedNs = 0;
  std::string contentHash;  // a download's object version as known (its content hash), else empty
  // A download: the folder it saves into, and the key's part above the path below it.
  std::string folder;
  std::string below;
  QueueState state = QueueState::Queued;
  std::string reason;  // why it failed
};

// The user's queue file: ${XDG_STATE_HOME:-~/.local/state}/bucketdesk/queue.
std::string queueFilePath();

// The identity of the file at path for an upload's entry: its size and modification time
// (nanoseconds); nullopt when it is not a readable plain file.
struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
};
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The queue as kept in one file of the user's (0600), written whole in one rename as it
// changes. Writes are spread out: a change is written at once when the last write is
// kSaveInterval old, otherwise it waits for saveIfDue() (onSaveWaiting says when), so that
// thousands of changes in a burst make a few writes; save() writes at once, for a change
// that must survive a kill before the caller goes on. One thread only.
class TransferQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSaveInterval{200};

  explicit TransferQueue(std::string path = queueFilePath());

  // Reads the file into the queue, replacing what it held. Running entries become queued;
  // a queued, running or paused upload whose file vanished or changed since it was queued
  // fails with the reason, and so does a download whose folder vanished. A file that cannot
  // be understood is set aside as PATH.damaged (what can be read of it is kept) and
  // problem() says so; a missing file is an empty queue.
  void load();
  // What went wrong at the last load or write, for the user; empty when nothing did.
  const std::string& problem() const { return trouble; }

  const std::vector<QueueEntry>& entries() const { return kept; }
  const QueueEntry* find(std::uint64_t id) const;

  // Adds entry under a new id, which it returns.
  std::uint64_t add(QueueEntry entry);
  // Sets entry id's state (and reason, for a failure); an unknown id is ignored.
  void setState(std::uint64_t id, QueueState state, const std::string& reason = {});
  // Takes entry id out: it ended (done, or cancelled by the user).
  void remove(std::uint64_t id);

  // Writes the queue now; throws FileError when it cannot be written.
  void save();
  // Writes the waiting changes when the last write is kSaveInterval old; true when none
  // waits any more. A failed write is kept in problem() and tried again at the next call.
  bool saveIfDue();
  bool unsaved() const { return dirty; }
  // Told once each time a change starts to wait, with the delay after which
  // saveIfDue() writes it: the owner's timer calls saveIfDue() then.
  std::function<void(std::chrono::milliseconds delay)> onSaveWaiting;
  // Writes the queue has made since it was made.
  std::size_t writes() const { return written; }

 private:
  void changed();
  std::string path;
  std::vector<QueueEntry> kept;
  std::uint64_t nextId = 1;
  bool dirty = false;
  bool waiting = false;
  std::optional<Clock::time_point> lastWrite;
  std::size_t written = 0;
  std::string trouble;
};

}  // namespace bucketdesk
