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

  // Queues job on the runner of origin.account, its record kept with origin; returns the
  // record's number. Each account (its keys, bucket, hosts and transfer settings) has one
  // runner, made at its first transfer and kept for the window's lifetime on a request loop
  // of its own that Qt's event loop runs: a slot's client is always its account's, whatever
  // the window switches to. The job's start and finished handlers tell stateChanged().
  std::size_t add(bucketdesk::TransferJob job, Origin origin);
  // A transfer that failed before it could start (a file that changed since it was
  // queued), with reason; returns its record's number.
  std::size_t addFailed(Origin origin, bucketdesk::WorkMode direction, std::int64_t size, const std::string& reason);
  // A batch of the window starts (its files are added next), and one has ended.
  void beginBatch();
  void endBatch();

  // The buttons of a row: each false when it does not apply (the record is on no runner,
  // or in no state it applies to). Pause and resume of all: every runner's transfers.
  bool cancel(std::size_t file);
  bool pause(std::size_t file);
  bool resume(std::size_t file);
  // A failed or cancelled transfer queued again on its record.
  bool retry(std::size_t file);
  void pauseAll();
  void resumeAll();
  // Cancels every transfer not ended, the last first (so that no queued one gets a freed slot).
  void cancelAll();
  // Whether a batch of the window runs now, and whether file runs on a runner (was added, not
  // restored as failed).
  bool batchRunning() const { return batches > 0; }
  bool onRunner(std::size_t file) const { return file < laneOf.size() && laneOf[file] >= 0; }

  const bucketdesk::TransferAccounting& accounting() const { return kept; }
  bucketdesk::TransferAccounting& accounting() { return kept; }
  const bucketdesk::TransferRecord& record(std::size_t file) const { return kept.records()[file]; }
  // The bytes of the records files, for a batch's bar: an ended one's whole size (done,
  // failed or stopped, it is past), any other's bytes so far.
  std::int64_t bytesOf(const std::vector<std::size_t>& files) const;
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
  struct Lane;
  // The lane of account's transfers, made when it is first needed.
  std::size_t laneFor(const std::shared_ptr<const bucketdesk::Settings>& account);
  bucketdesk::TransferRunner* runnerOf(std::size_t file) const;
  bucketdesk::TransferAccounting kept;
  std::vector<Origin> origins;
  std::vector<Clock::time_point> retries;
  // Made after the accounting, which the runners report to, so that they go first.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<int> laneOf;  // per record: its lane, -1 for none
  int batches = 0;          // running
};
