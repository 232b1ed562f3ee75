#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectionBound.h"
#include "download.h"
#include "errors.h"
#include "httpClient.h"
#include "rateLimit.h"

namespace bucketdesk {

class RequestLoop;
class TStorageClient;

// Where one transfer stands. Queued until it starts; retrying from a transient failure
// until its next try moves a byte; paused until resumed (queued again); done, failed or
// cancelled once it ended (a failed or cancelled one may be queued again).
enum class TransferState { Queued, Running, Retrying, Paused, Done, Failed, Cancelled };

// One transfer of a run as the accounting keeps it, for a face to show.
struct TransferRecord {
  using Clock = std::chrono::steady_clock;
  std::string name;  // what is transferred (a key)
  WorkMode direction = WorkMode::Write;  // Write: an upload, Read: a download
  std::int64_t size = -1;  // -1 while unknown
  std::int64_t bytes = 0;  // acknowledged by the service (uploads) or on disk (downloads)
  TransferState state = TransferState::Queued;
  std::string lastError;  // the last failure's message, a retried one included
  int retries = 0;
  Clock::time_point start{}, end{};  // when it started and ended; empty before
};

// What a run of transfers has done so far. Transfers report to it as they go (the
// runner below does that for its jobs); every face reads it for its line or bar:
// "N of M files", bytes done of the total, the rate. One thread only: the loop's.
class TransferAccounting {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds a file of bytes to the run (-1 while its size is unknown), running from now;
  // returns its number for the calls below.
  std::size_t add(std::int64_t bytes);
  std::size_t add(std::string name, WorkMode direction, std::int64_t bytes);
  // A transfer that waits for its turn: kept as queued, outside files() and the totals
  // until start().
  std::size_t queue(std::string name, WorkMode direction, std::int64_t bytes);
  void start(std::size_t file);
  // The file's size once known (a download's answer states it).
  void sized(std::size_t file, std::int64_t bytes);
  // The size counted for file: -1 while unknown.
  std::int64_t sizeOf(std::size_t file) const { return kept[file].size; }
  // The bytes of file the service acknowledged (uploads) or that reached the disk
  // (downloads) so far, counted from the file's start; a count that goes back (a form
  // sent again) takes back what was counted.
  void progress(std::size_t file, std::int64_t bytes);
  // The file ended: done, its bytes all counted; failed, its bytes leave the totals.
  void finished(std::size_t file, bool done);
  // The same with the outcome: none, a cancel (TransferCancelled) or another failure,
  // whose message the record keeps.
  void finished(std::size_t file, std::exception_ptr failure);
  // A transient failure of file is tried again after a wait.
  void retrying(std::size_t file, const std::string& reason);
  // file stopped on the user's wish to go on later: it stays in the totals with its bytes.
  void paused(std::size_t file);
  // A paused, failed or cancelled file waits for its turn again, its record reused (its
  // last error kept until the next outcome); false for one in any other state.
  bool requeue(std::size_t file);

  // Every file's record, in the order they were added.
  const std::vector<TransferRecord>& records() const { return kept; }

  // Files that started (or ended unstarted), queued ones not yet.
  std::size_t files() const { return entered; }
  std::size_t filesDone() const { return done; }
  std::size_t filesFailed() const { return failed; }
  std::size_t filesFinished() const { return done + failed; }
  std::int64_t totalBytes() const { return total; }
  std::int64_t bytesDone() const { return counted; }
  // Bytes per second over the last few seconds (since the first byte, early on).
  double rate() const;

 private:
  bool ended(std::size_t file) const;
  // file becomes one of files(), and its size and bytes join the totals, when not yet.
  void enter(std::size_t file);
  // file's size and bytes leave the totals.
  void leave(std::size_t file);
  void sample() const;
  std::vector<TransferRecord> kept;
  // Per record: counted in files() (once ever) and in the totals (while not failed).
  struct Place {
    bool entered = false;
    bool counted = false;
  };
  std::vector<Place> places;
  std::size_t entered = 0;
  std::int64_t total = 0;
  std::int64_t counted = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
  // (when, bytesDone) taken as bytes move, the oldest within the rate's window.
  mutable std::deque<std::pair<Clock::time_point, std::int64_t>> samples;
};

// Called once when a transfer ends: with nullptr when it succeeded, else with its failure
// (TransferCancelled when the loop was stopped).
using TransferDone = std::function<void(std::exception_ptr failure)>;

// One transfer for the runner. start begins it on loop with the client of a free slot
// and must call done once, inside loop.run() (the asynchronous forms of the client
// do: startUploadAs, startDownload). finished hears the outcome, on the loop's thread,
// in the order the transfers end; it may add further jobs.
struct TransferJob {
  std::string name;        // what is transferred (a key), for messages
  std::int64_t bytes = -1;  // the file's size, for the accounting; -1 when the answer tells
  WorkMode counted = WorkMode::Write;  // the direction whose bytes are the file's
  std::function<void(TStorageClient& client, RequestLoop& loop, TransferDone done)> start;
  TransferDone finished;
};

// How a job of uploadJob() or downloadJob() ended, as a face tells it.
enum class TransferOutcome {
  Done,
  // The key exists in the bucket with other content (an insert-only upload), or the file
  // exists on disk (a download that does not replace): a face may ask and send it again.
  Conflict,
  // Stopped by the loop's OnPoll, while it ran or before it started (started says which).
  Stopped,
  // A setting is missing or unusable (no download address, say): every transfer of the
  // run would fail alike.
  Misconfigured,
  // Failed for good, retries spent: error says why.
  Failed,
};

// What the finished handler of such a job is told.
struct TransferEnd {
  TransferOutcome outcome = TransferOutcome::Done;
  // Whether the job began (its start ran) before it ended.
  bool started = false;
  // An upload's answer from the service; a download's file size. Set when done.
  std::string answer;
  std::int64_t size = 0;
  // The failure, none when done; error refers to it while the handler runs.
  std::exception_ptr failure;
  const StorageError* error = nullptr;
  // messageWithReason() of the failure.
  std::string message;
};
using TransferEnded = std::function<void(const TransferEnd& end)>;

// The job that uploads the file at path (size bytes) as key: insert-only, or replacing
// the key with overwrite (the client's startUploadAs()). ended hears the outcome; a
// failure that is no StorageError leaves the run as the finished handler's own would.
TransferJob uploadJob(std::string path, std::string key, std::int64_t size, bool overwrite, TransferEnded ended);
// The job that downloads key into relative below folder (size bytes, -1 when the answer
// tells) as options say (the client's startDownload()); ended as above.
TransferJob downloadJob(std::string key, std::string folder, std::string relative, DownloadOptions options,
                        std::int64_t size, TransferEnded ended);

// Keeps up to jobs transfers going at once on ONE request loop on the calling thread.
// Each slot has a client of its own (made by makeClient), whose work events the runner
// turns into the accounting's counts. The tool's use, blocking until all ended:
//
//   TransferAccounting accounting;
//   TransferRunner runner(4, [&] { return std::make_unique<TStorageClient>(settings); }, accounting);
//   runner.OnPoll = [&] { redraw(accounting); return !stopAsked; };
//   for (auto& item : batch.files)
//     runner.add({item.key, item.size, WorkMode::Write,
//                 [item](TStorageClient& c, RequestLoop& loop, TransferDone done) {
//                   c.startUploadAs(loop, item.path, item.key, false, false,
//                                   [done](std::string, std::exception_ptr failure) { done(failure); });
//                 },
//                 [&](std::exception_ptr failure) { /* one file's result */ }});
//   runner.run();  // raises TransferCancelled when OnPoll stopped it
//
// OnPoll runs at least every 50 ms while transfers run; returning false cancels every
// connection, and every job not yet started ends with TransferCancelled.
//
// The window's use, for as long as the window lives, on its event loop (the loop before
// the runner, so that the runner goes first):
//
//   RequestLoop loop;
//   QtLoopDriver driver(loop);  // src/app: Qt's socket notifiers and timer run the loop
//   TransferAccounting accounting;
//   TransferRunner runner(4, makeClient, accounting);
//   runner.OnIdle = [&] { /* the batch ended: a summary from accounting.records() */ };
//   runner.attach(loop);
//   std::size_t file = runner.add(job);  // from any handler, at any time: starts as a slot frees
//   // Buttons of the row of record `file`:
//   runner.pause(file);   // keeps a block upload's resume state, a download's .part
//   runner.resume(file);  // queued again: continues from there
//   runner.cancel(file);  // ends it as Cancelled; an upload not acknowledged stores nothing
//   runner.retry(file);   // a failed or cancelled one queued again, its record reused
//
// A paused job continues when it starts again: a download's options need resumeFound (and
// the default keepPartial); a block upload resumes from its resume state on disk. A
// transfer that the service acknowledged is done whatever was pressed after. OnIdle and
// the finished handlers run inside the loop's work: one that opens a modal box holds every
// transfer until the box closes, so a summary box is better posted (QTimer::singleShot(0)).
class TransferRunner {
 public:
  TransferRunner(int jobs, std::function<std::unique_ptr<TStorageClient>()> makeClient,
                 TransferAccounting& accounting);
  ~TransferRunner();
  TransferRunner(const TransferRunner&) = delete;
  TransferRunner& operator=(const TransferRunner&) = delete;

  // Called with each slot's client once it is made (retry and note handlers, say).
  std::function<void(TStorageClient& client)> setUpClient;
  std::function<bool()> OnPoll;
  // Called each time the last queued or running transfer ended (paused ones wait on).
  std::function<void()> OnIdle;
  // Attached (not under run()): a job's finished handler raised failure; the other
  // transfers go on. Without it the failure leaves through the loop (RequestLoop::OnFailure),
  // which drops every other request without its handler, as run() does.
  std::function<void(std::size_t file, std::exception_ptr failure)> OnJobFailure;
  // Caps the bytes per second of all the run's transfers together (rateLimits(settings)).
  RateLimits limits;

  // Queues job, also while run() works (from a finished handler or OnPoll) or on an
  // attached loop at any time; returns its accounting record's number. job.finished is
  // called each time it ends (again after a retry), not when it pauses.
  std::size_t add(TransferJob job);
  // Works on an own loop until every job added has ended.
  void run();
  // The same on loop, which may carry other requests too; its OnPoll is set to ours.
  void run(RequestLoop& loop);
  // Runs the jobs on loop from now on without blocking: a driven loop (RequestLoop::drive)
  // whose driver calls back as its sockets and timers are due. Sets loop's OnPoll to ours.
  void attach(RequestLoop& loop);

  // One transfer, by its record number; each is false when file is in no state it applies
  // to. cancel: a queued, running or paused one ends as Cancelled. pause: a queued or
  // running one stops to go on later. resume: a paused one is queued again. retry: a failed
  // or cancelled one is queued again.
  bool cancel(std::size_t file);
  bool pause(std::size_t file);
  bool resume(std::size_t file);
  bool retry(std::size_t file);
  void pauseAll();
  void resumeAll();

  // Transfers running now.
  std::size_t running() const;
  // The connections the run opens to the service: most at once (the setting
  // max_connections, 16 by default). Each running transfer takes one; a block upload
  // takes more only while no transfer waits to start. The bound narrows when the
  // service is full and widens again after successes.
  void limitConnections(int most) { connections = ConnectionBound(most); }
  const ConnectionBound& connectionBound() const { return connections; }

 private:
  struct Slot;
  void fill(RequestLoop& loop);
  void launch(RequestLoop& loop, Slot& slot, std::size_t file, TransferJob job);
  // Has fill() run soon on the attached loop.
  void schedule();
  // Ends the queued jobs as cancelled.
  void cancelQueued();
  // Ends a job that is not running as cancelled; kept for a retry.
  void endCancelled(std::size_t file, TransferJob job);
  // OnIdle, once, when nothing is queued or running any more.
  void noteIdle();
  // Calls a job's finished handler; a failure it raises goes to OnJobFailure as said there.
  void tell(std::size_t file, const TransferDone& finished, std::exception_ptr failure);
  Slot* runningSlot(std::size_t file);
  // Queues the job of file kept in kept again (a resume, a retry).
  bool queueAgain(std::map<std::size_t, TransferJob>& kept, std::size_t file);
  int jobs;
  std::function<std::unique_ptr<TStorageClient>()> makeClient;
  TransferAccounting& accounting;
  std::deque<std::pair<std::size_t, TransferJob>> queue;  // each job with its queued record
  std::map<std::size_t, TransferJob> pausedJobs;  // by record, to be queued again
  std::map<std::size_t, TransferJob> endedJobs;   // failed or cancelled, for a retry
  std::vector<std::unique_ptr<Slot>> places;  // not "slots", which Qt takes as a keyword
  ConnectionBound connections;
  RequestLoop* attached = nullptr;
  bool cancelled = false;
  bool blocking = false;  // inside run()
  bool fillDue = false;  // a fill() waits on the attached loop
  bool idle = true;      // OnIdle was told of the last end
};

}  // namespace bucketdesk
