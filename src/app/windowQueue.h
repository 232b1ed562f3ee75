#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "transferQueue.h"

class TForm1;
class WindowTransfers;

// The window's unfinished transfers kept in the user's queue file as they change, so that
// the next start, after a crash, a kill or a reboot, takes them up again. A transfer is
// kept from when it is queued until it is done or the user cancels it; a failed one is
// kept as failed, with its reason.
class WindowQueue : public QObject {
  Q_OBJECT

 public:
  WindowQueue(TForm1& form, std::string path = bucketdesk::queueFilePath());
  ~WindowQueue() override;

  // Reads the queue file and starts its unfinished transfers again in form, each group
  // of one account, bucket, direction and folder as a batch; transfers that failed, or
  // whose file changed or vanished since they were queued, show as failed with their
  // reason. What went wrong with the file itself is shown in a box.
  void resume();
  // Keeps the uploads of paths (files, and the files in folders) into the folder form
  // shows as queued entries, written now: files handed over by a later start, before it
  // is told they were taken. The batch that sends them takes these entries as its own.
  void keepHandedOver(const QStringList& paths);
  // While set, transfers stopped (the window closes and keeps them for the next start)
  // stay in the queue as they were.
  void keepStopped(bool keep) { keeping = keep; }
  // Writes what changed now; a failure is shown in problem().
  void saveNow();
  const bucketdesk::TransferQueue& queue() const { return kept; }

 private:
  void added(std::size_t file);
  void changed(std::size_t file);
  // A record of entry in the panel, failed with reason, that stays entry's.
  void showFailed(const bucketdesk::QueueEntry& entry, const std::string& reason);
  TForm1& form;
  WindowTransfers& transfers;
  bucketdesk::TransferQueue kept;
  // The queue's entry of each of the window's records.
  std::unordered_map<std::size_t, std::uint64_t> entryOf;
  // Entries that records about to be made take as theirs (kept ones taken up again,
  // files handed over), matched by direction, key and local path.
  std::vector<std::uint64_t> adopting;
  bool keeping = false;
  QTimer saveTimer;
};
