#include "windowTransfers.h"

#include <memory>
#include <utility>

#include "storageUtils.h"

WindowTransfers::WindowTransfers(QObject* parent) : QObject(parent) {}

std::size_t WindowTransfers::add(bucketdesk::TransferRunner& runner, bucketdesk::TransferJob job, Origin origin) {
  // The runner queues the job's record next.
  const std::size_t file = kept.records().size();
  origins.push_back(std::move(origin));
  retries.emplace_back();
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
  emit added(file);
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
