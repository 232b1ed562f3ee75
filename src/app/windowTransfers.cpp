#include "windowTransfers.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

#include "qtLoopDriver.h"
#include "storageUtils.h"

namespace {

bool hasEnded(bucketdesk::TransferState state) {
  return state == bucketdesk::TransferState::Done || state == bucketdesk::TransferState::Failed ||
         state == bucketdesk::TransferState::Cancelled;
}

}  // namespace

WindowTransfers::WindowTransfers(QObject* parent)
    : QObject(parent), driver(std::make_unique<QtLoopDriver>(loop)) {}

WindowTransfers::~WindowTransfers() = default;

std::size_t WindowTransfers::add(bucketdesk::TransferRunner& runner, bucketdesk::TransferJob job, Origin origin) {
  // The runner queues the job's record next.
  const std::size_t file = kept.records().size();
  origins.push_back(std::move(origin));
  retries.emplace_back();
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
  runner.add(std::move(job));
  adding = &runner;  // its added() handlers may hold it back before it starts
  emit added(file);
  adding = nullptr;
  return file;
}

std::size_t WindowTransfers::addFailed(Origin origin, bucketdesk::WorkMode direction, std::int64_t size,
                                       const std::string& reason) {
  const std::size_t file = kept.add(origin.key, direction, size);
  origins.push_back(std::move(origin));
  retries.emplace_back();
  kept.finished(file, std::make_exception_ptr(bucketdesk::StorageError(reason)));
  emit added(file);
  emit stateChanged(file);
  return file;
}

void WindowTransfers::followRetries(bucketdesk::TransferRunner& runner) {
  runner.setUpClient = [this, before = std::move(runner.setUpClient)](bucketdesk::TStorageClient& client) {
    if (before) before(client);
    client.OnRetry = [this, told = std::move(client.OnRetry)](const std::string& name, std::chrono::milliseconds wait,
                                                             const std::string& reason) {
      // The runner has marked the record as retrying already: the latest such of name.
      const std::vector<bucketdesk::TransferRecord>& records = kept.records();
      for (std::size_t file = records.size(); file-- > 0;)
        if (records[file].name == name && records[file].state == bucketdesk::TransferState::Retrying) {
          retries[file] = Clock::now() + wait;
          emit stateChanged(file);
          break;
        }
      if (told) told(name, wait, reason);
    };
  };
}

void WindowTransfers::foundStored(std::size_t file) {
  origins[file].foundStored = true;
  emit stateChanged(file);
}

std::int64_t WindowTransfers::bytesFrom(std::size_t first) const {
  std::int64_t bytes = 0;
  for (std::size_t file = first; file < kept.records().size(); ++file) {
    const bucketdesk::TransferRecord& record = kept.records()[file];
    bytes += hasEnded(record.state) ? std::max(record.size, record.bytes) : record.bytes;
  }
  return bytes;
}

bool WindowTransfers::endedFrom(std::size_t first) const {
  for (std::size_t file = first; file < kept.records().size(); ++file)
    if (!hasEnded(kept.records()[file].state)) return false;
  return true;
}

void WindowTransfers::run(const std::shared_ptr<bucketdesk::TransferRunner>& runner, std::size_t first,
                          const std::function<void()>& look, const std::function<bool()>& stop) {
  std::exception_ptr failure;
  QEventLoop waiting;
  loop.OnFailure = [&](std::exception_ptr raised) {
    failure = raised;
    waiting.quit();
  };
  current = runner.get();
  currentFirst = first;
  runner->attach(loop);
  bool stopped = false;
  auto check = [&] {
    if (!stopped && stop()) {
      stopped = true;
      // The last first: the queued ones go before a running one's end frees a slot for them.
      for (std::size_t file = kept.records().size(); file-- > first;) runner->cancel(file);
    }
    if (look) look();
    if (failure || endedFrom(first)) waiting.quit();
  };
  QTimer looks;
  connect(&looks, &QTimer::timeout, &waiting, check);
  looks.start(20);
  check();
  if (!failure && !endedFrom(first)) waiting.exec();
  current = nullptr;
  loop.OnFailure = nullptr;
  loop.OnPoll = nullptr;  // attach() gave the loop the runner's
  // The runner's own timers (a slot freed after its transfer) may still wait on the loop:
  // the runner goes after them.
  loop.after(std::chrono::milliseconds(0), [keep = runner] {});
  if (failure) std::rethrow_exception(failure);
}

bool WindowTransfers::cancel(std::size_t file) { return inRunningBatch(file) && current->cancel(file); }

bool WindowTransfers::pause(std::size_t file) {
  bucketdesk::TransferRunner* runner = inRunningBatch(file) ? current : file + 1 == size() ? adding : nullptr;
  if (!runner || !runner->pause(file)) return false;
  emit stateChanged(file);
  return true;
}

bool WindowTransfers::resume(std::size_t file) { return inRunningBatch(file) && current->resume(file); }

void WindowTransfers::pauseAll() {
  if (!current) return;
  current->pauseAll();
  for (std::size_t file = currentFirst; file < kept.records().size(); ++file) emit stateChanged(file);
}

void WindowTransfers::resumeAll() {
  if (current) current->resumeAll();
}
