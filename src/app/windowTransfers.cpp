/*
 * Runs the window's transfers and keeps, beside the accounting's records, what the accounting does
 * not hold. A record's number is also its index in origins, retries and laneOf, so add and
 * addFailed extend these together, in step with the accounting. add finds or makes the lane for
 * the job's account, wraps the job's start and finished handlers so that they clear the retry time
 * and tell stateChanged, and hands the job to that lane's runner. The calls for one row go from
 * the number through laneOf to the runner, and answer false for a record that has none.
 */
#include "windowTransfers.h"

#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "qtLoopDriver.h"
#include "rateLimit.h"
#include "storageUtils.h"

namespace {

// Any other state, Retrying included, counts as still going.
bool hasEnded(bucketdesk::TransferState state) {
  return state == bucketdesk::TransferState::Done || state == bucketdesk::TransferState::Failed ||
         state == bucketdesk::TransferState::Cancelled;
}

// What a runner is made of: transfers of accounts alike share one (and its slots' clients).
auto runIdentity(const bucketdesk::Settings& s) {
  // std::tie holds references, not copies, so the result is good only while s lives; sameRun
  // compares two of them at once and keeps neither.
  return std::tie(s.profile, s.bucket, s.accessKey, s.secretKey, s.listHost.scheme, s.listHost.hostPort,
                  s.uploadHost.scheme, s.uploadHost.hostPort, s.downloadUrl, s.connectTimeout, s.stallTimeout,
                  s.tokenTtl, s.maxListAnswer, s.maxUploadAnswer, s.retries, s.retryWait, s.blockJobs, s.jobs,
                  s.maxConnections, s.sendRate, s.receiveRate);
}

bool sameRun(const bucketdesk::Settings& a, const bucketdesk::Settings& b) {
  // The manage host may be absent, so it is compared by its prefix text outside the tuple; an
  // absent one equals one whose prefix is empty.
  const auto manage = [](const bucketdesk::Settings& s) { return s.manageHost ? s.manageHost->prefix() : std::string(); };
  return runIdentity(a) == runIdentity(b) && manage(a) == manage(b);
}

}  // namespace

// One account's runner on a request loop of its own (the loop first, so that it goes last).
struct WindowTransfers::Lane {
  // What laneFor compares new accounts with. A later transfer whose own Settings object compares
  // equal joins this lane and runs with this one.
  std::shared_ptr<const bucketdesk::Settings> account;
  bucketdesk::RequestLoop loop;
  std::unique_ptr<QtLoopDriver> driver;
  std::unique_ptr<bucketdesk::TransferRunner> runner;
};

WindowTransfers::WindowTransfers(QObject* parent) : QObject(parent) {}

// Defined here because destroying lanes needs the complete Lane, which the header only declares.
WindowTransfers::~WindowTransfers() = default;

std::size_t WindowTransfers::laneFor(const std::shared_ptr<const bucketdesk::Settings>& account) {
  // Lanes are only appended, so an index stays right for the window's lifetime. Transfers of
  // accounts A, B and A again get lanes 0, 1 and 0.
  for (std::size_t at = 0; at < lanes.size(); ++at)
    if (sameRun(*lanes[at]->account, *account)) return at;
  auto lane = std::make_unique<Lane>();
  lane->account = account;
  lane->driver = std::make_unique<QtLoopDriver>(lane->loop);
  lane->runner = std::make_unique<bucketdesk::TransferRunner>(
      account->jobs, [account] { return std::make_unique<bucketdesk::TStorageClient>(*account); }, kept);
  bucketdesk::TransferRunner& runner = *lane->runner;
  runner.limits = bucketdesk::rateLimits(*account);
  runner.limitConnections(account->maxConnections);
  // The slot clients tell the records of their retries and the wait before each (for
  // "retrying in N s"); the runner has marked the record as retrying already.
  runner.setUpClient = [this](bucketdesk::TStorageClient& client) {
    client.OnRetry = [this](const std::string& name, std::chrono::milliseconds wait, const std::string&) {
      // The hook is given a name, not a record's number, so the record is searched for from the
      // newest back; asking for Retrying passes over ended records of the same name.
      const std::vector<bucketdesk::TransferRecord>& records = kept.records();
      for (std::size_t file = records.size(); file-- > 0;)
        if (records[file].name == name && records[file].state == bucketdesk::TransferState::Retrying) {
          retries[file] = Clock::now() + wait;
          emit stateChanged(file);
          break;
        }
    };
  };
  // A handler that raised leaves the other transfers going.
  runner.OnJobFailure = [](std::size_t file, std::exception_ptr failure) {
    // An exception_ptr can be read only by raising it again. The last catch takes what is not a
    // std::exception, so that nothing leaves this handler.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& raised) {
      qWarning("Transfer %zu: its handler failed: %s", file, raised.what());
    } catch (...) {
      qWarning("Transfer %zu: its handler failed", file);
    }
  };
  // The limits and hooks are in place before the loop is attached and before add queues the first
  // job.
  runner.attach(lane->loop);
  lanes.push_back(std::move(lane));
  return lanes.size() - 1;
}

// Null both for addFailed's records (-1) and for a number past the end, so callers need test
// nothing else.
bucketdesk::TransferRunner* WindowTransfers::runnerOf(std::size_t file) const {
  return onRunner(file) ? lanes[static_cast<std::size_t>(laneOf[file])]->runner.get() : nullptr;
}

std::size_t WindowTransfers::add(bucketdesk::TransferJob job, Origin origin) {
  // Comes before origin is moved into origins, which would leave origin.account null.
  const std::size_t at = laneFor(origin.account);
  // The runner queues the job's record next.
  const std::size_t file = kept.records().size();
  // The three entries exist before the runner gets the job, since the handlers below write to
  // retries[file].
  origins.push_back(std::move(origin));
  retries.emplace_back();
  laneOf.push_back(static_cast<int>(at));
  // A resumed transfer starts again through start; a pause ends no job.
  job.start = [this, file, start = std::move(job.start)](bucketdesk::TStorageClient& client,
                                                         bucketdesk::RequestLoop& loop, bucketdesk::TransferDone done) {
    retries[file] = {};
    emit stateChanged(file);
    start(client, loop, std::move(done));
  };
  // The runner has ended the record before the job's own handler hears of it.
  job.finished = [this, file, finished = std::move(job.finished)](std::exception_ptr failure) {
    retries[file] = {};
    emit stateChanged(file);
    if (finished) finished(failure);
  };
  lanes[at]->runner->add(std::move(job));
  emit added(file);
  return file;
}

std::size_t WindowTransfers::addFailed(Origin origin, bucketdesk::WorkMode direction, std::int64_t size,
                                       const std::string& reason) {
  // Goes to the accounting directly, past any runner; the -1 below is what makes cancel, pause,
  // resume and retry refuse this record.
  const std::size_t file = kept.add(origin.key, direction, size);
  origins.push_back(std::move(origin));
  retries.emplace_back();
  laneOf.push_back(-1);
  kept.finished(file, std::make_exception_ptr(bucketdesk::StorageError(reason)));
  emit added(file);
  emit stateChanged(file);
  return file;
}

void WindowTransfers::beginBatch() {
  // A count rather than a flag, since batches may overlap: after two begins and one end, one still
  // runs.
  ++batches;
  emit batchStarted();
}

void WindowTransfers::endBatch() {
  if (batches > 0) --batches;
}

void WindowTransfers::foundStored(std::size_t file) {
  // Only state() looks at this; the record keeps its own state, which bytesOf and cancelAll go by.
  origins[file].foundStored = true;
  emit stateChanged(file);
}

std::int64_t WindowTransfers::bytesOf(const std::vector<std::size_t>& files) const {
  std::int64_t bytes = 0;
  for (std::size_t file : files) {
    const bucketdesk::TransferRecord& record = kept.records()[file];
    // With size 100 and 40 bytes moved, a failed record counts 100 and a running one 40. The
    // larger of the two is taken in case more bytes were counted than the size says.
    bytes += hasEnded(record.state) ? std::max(record.size, record.bytes) : record.bytes;
  }
  return bytes;
}

bool WindowTransfers::cancel(std::size_t file) {
  bucketdesk::TransferRunner* runner = runnerOf(file);
  return runner && runner->cancel(file);
}

bool WindowTransfers::pause(std::size_t file) {
  bucketdesk::TransferRunner* runner = runnerOf(file);
  if (!runner || !runner->pause(file)) return false;
  emit stateChanged(file);
  return true;
}

bool WindowTransfers::resume(std::size_t file) {
  bucketdesk::TransferRunner* runner = runnerOf(file);
  return runner && runner->resume(file);
}

bool WindowTransfers::retry(std::size_t file) {
  bucketdesk::TransferRunner* runner = runnerOf(file);
  if (!runner || !runner->retry(file)) return false;
  // The record is used again, so a mark left from the earlier run would have state() answer Done
  // while it is queued. It is cleared before the signal, whose receivers may ask for the state.
  origins[file].foundStored = false;
  emit stateChanged(file);
  return true;
}

void WindowTransfers::pauseAll() {
  for (const auto& lane : lanes) lane->runner->pauseAll();
  // Told for each unended record on a runner, whether or not this call changed it, so receivers
  // must bear a repeat.
  for (std::size_t file = 0; file < kept.records().size(); ++file)
    if (onRunner(file) && !hasEnded(kept.records()[file].state)) emit stateChanged(file);
}

void WindowTransfers::resumeAll() {
  for (const auto& lane : lanes) lane->runner->resumeAll();
}

void WindowTransfers::cancelAll() {
  for (std::size_t file = kept.records().size(); file-- > 0;)
    if (!hasEnded(kept.records()[file].state)) cancel(file);
}
