#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "requestLoop.h"
#include "settings.h"
#include "transfers.h"

class QtLoopDriver;

// The window's transfers for as long as it is open: the accounting that every batch of
// the window reports to, what each of its records was made from, the request loop that
// Qt's event loop runs them on, and the hooks of those who follow the transfers (the
// panel, the queue kept for the next start).
class WindowTransfers : public QObject {
  Q_OBJECT

 public:
  using Clock = std::chrono::steady_clock;

  // Where a transfer comes from and goes to, beside its record.
  struct Origin {
    std::string key;    // the object's key
    QString localPath;  // the file uploaded, or the file a download writes
    // The account (its profile and bucket) it runs against, kept when the window switches.
    std::shared_ptr<const bucketdesk::Settings> account;
    // A download's folder and the key's part above the path below it (the folder viewed).
    QString folder;
    std::string below;
    bool overwrite = false;  // an upload replaces the key
    // A transfer stopped in flight that the service had stored all the same (found there
    // with the file's bytes after the stop).
    bool foundStored = false;
  };

  explicit WindowTransfers(QObject* parent = nullptr);
  ~WindowTransfers() override;

  // Queues job on runner, its record kept with origin; returns the record's number.
  // The job's start and finished handlers tell stateChanged() of the record.
  std::size_t add(bucketdesk::TransferRunner& runner, bucketdesk::TransferJob job, Origin origin);
  // A transfer that failed before it could start (a file that changed since it was
  // queued), with reason; returns its record's number.
  std::size_t addFailed(Origin origin, bucketdesk::WorkMode direction, std::int64_t size, const std::string& reason);
  // A batch of the window starts: its files are added next.
  void beginBatch() { emit batchStarted(); }
  // Makes the slot clients of runner tell the records of their retries and the wait
  // before each (for "retrying in N s"); on top of what runner.setUpClient does.
  void followRetries(bucketdesk::TransferRunner& runner);
  // Runs the jobs of runner on the window's request loop until every record from first on
  // has ended (paused ones wait to be resumed), the window's events handled meanwhile:
  // look runs every 20 ms, and once stop() is true every record not ended is cancelled.
  // A failure of a job's handler is raised here once the others were dropped. runner is
  // kept until the loop has let go of it.
  void run(const std::shared_ptr<bucketdesk::TransferRunner>& runner, std::size_t first,
           const std::function<void()>& look, const std::function<bool()>& stop);

  // The buttons of a row: each false when it does not apply (no batch runs the record, or
  // the record is in no state it applies to). Pause and resume of all: the batch running.
  // A handler of added() may pause the record added, which then waits for resume().
  bool cancel(std::size_t file);
  bool pause(std::size_t file);
  bool resume(std::size_t file);
  void pauseAll();
  void resumeAll();
  // Whether a batch runs now, and whether file is one of its records.
  bool batchRunning() const { return current != nullptr; }
  bool inRunningBatch(std::size_t file) const { return current && file >= currentFirst; }

  const bucketdesk::TransferAccounting& accounting() const { return kept; }
  bucketdesk::TransferAccounting& accounting() { return kept; }
  const bucketdesk::TransferRecord& record(std::size_t file) const { return kept.records()[file]; }
  // The bytes of the records from first on, for a batch's bar: an ended one's whole size
  // (done, failed or stopped, it is past), any other's bytes so far.
  std::int64_t bytesFrom(std::size_t first) const;
  const Origin& originOf(std::size_t file) const { return origins[file]; }
  std::size_t size() const { return origins.size(); }
  // The record's state as the service has it: done for a stopped one found stored.
  bucketdesk::TransferState state(std::size_t file) const {
    return origins[file].foundStored ? bucketdesk::TransferState::Done : record(file).state;
  }
  // The stopped transfer's object was found in the bucket with the file's bytes.
  void foundStored(std::size_t file);
  // When a retrying transfer tries again; empty when it is not waiting.
  Clock::time_point retryAt(std::size_t file) const { return retries[file]; }

 signals:
  void batchStarted();
  // A record was added (queued).
  void added(std::size_t file);
  // The record's state changed: it started, waits to try again, paused, or ended.
  void stateChanged(std::size_t file);

 private:
  // Whether every record from first on has ended.
  bool endedFrom(std::size_t first) const;
  bucketdesk::TransferAccounting kept;
  std::vector<Origin> origins;
  std::vector<Clock::time_point> retries;
  // Made after the accounting, so that runners let go by the loop go first.
  bucketdesk::RequestLoop loop;
  std::unique_ptr<QtLoopDriver> driver;
  bucketdesk::TransferRunner* current = nullptr;  // the running batch's
  std::size_t currentFirst = 0;                   // its first record
  bucketdesk::TransferRunner* adding = nullptr;   // the runner of the record being added
};
