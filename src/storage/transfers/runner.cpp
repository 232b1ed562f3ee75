// The accounting of a run of transfers and the runner that keeps several of them going
// on one request loop.

#include <algorithm>

#include "errors.h"
#include "requestLoop.h"
#include "retry.h"
#include "storageUtils.h"
#include "transfers.h"

namespace bucketdesk {
namespace {

// The rate is taken over this much of the recent past.
constexpr auto kRateWindow = std::chrono::seconds(5);

}  // namespace

std::size_t TransferAccounting::add(std::int64_t bytes) { return add({}, WorkMode::Write, bytes); }

std::size_t TransferAccounting::add(std::string name, WorkMode direction, std::int64_t bytes) {
  const std::size_t file = queue(std::move(name), direction, bytes);
  start(file);
  return file;
}

std::size_t TransferAccounting::queue(std::string name, WorkMode direction, std::int64_t bytes) {
  TransferRecord& record = kept.emplace_back();
  places.emplace_back();
  record.name = std::move(name);
  record.direction = direction;
  record.size = bytes;
  return kept.size() - 1;
}

void TransferAccounting::enter(std::size_t file) {
  Place& place = places[file];
  const TransferRecord& record = kept[file];
  if (!place.entered) ++entered;
  place.entered = true;
  if (place.counted) return;
  place.counted = true;
  if (record.size > 0) total += record.size;
  counted += record.bytes;
}

void TransferAccounting::leave(std::size_t file) {
  Place& place = places[file];
  const TransferRecord& record = kept[file];
  if (!place.counted) return;
  place.counted = false;
  if (record.size > 0) total -= record.size;
  counted -= record.bytes;
}

void TransferAccounting::start(std::size_t file) {
  TransferRecord& record = kept[file];
  if (record.state != TransferState::Queued) return;
  record.state = TransferState::Running;
  record.start = Clock::now();
  enter(file);
}

bool TransferAccounting::ended(std::size_t file) const {
  const TransferState state = kept[file].state;
  return state == TransferState::Done || state == TransferState::Failed || state == TransferState::Cancelled;
}

void TransferAccounting::sized(std::size_t file, std::int64_t bytes) {
  TransferRecord& record = kept[file];
  if (ended(file) || bytes < 0) return;
  if (places[file].counted) total += bytes - std::max<std::int64_t>(record.size, 0);
  record.size = bytes;
  if (record.bytes > bytes) progress(file, bytes);
}

void TransferAccounting::progress(std::size_t file, std::int64_t bytes) {
  TransferRecord& record = kept[file];
  if (ended(file)) return;
  if (record.size >= 0) bytes = std::min(bytes, record.size);
  bytes = std::max<std::int64_t>(bytes, 0);
  // A retried transfer runs again once its bytes move.
  if (record.state == TransferState::Retrying && bytes != record.bytes) record.state = TransferState::Running;
  if (places[file].counted) counted += bytes - record.bytes;
  record.bytes = bytes;
  sample();
}

void TransferAccounting::retrying(std::size_t file, const std::string& reason) {
  TransferRecord& record = kept[file];
  if (ended(file) || record.state == TransferState::Paused) return;
  record.state = TransferState::Retrying;
  record.lastError = reason;
  ++record.retries;
}

void TransferAccounting::paused(std::size_t file) {
  if (ended(file)) return;
  kept[file].state = TransferState::Paused;
}

bool TransferAccounting::requeue(std::size_t file) {
  TransferRecord& record = kept[file];
  switch (record.state) {
    case TransferState::Failed:
    case TransferState::Cancelled:
      --failed;
      record.end = {};
      break;
    case TransferState::Paused:
      break;
    default:
      return false;
  }
  record.state = TransferState::Queued;
  return true;
}

void TransferAccounting::finished(std::size_t file, bool succeeded) {
  finished(file, succeeded ? nullptr : std::make_exception_ptr(StorageError("the transfer failed")));
}

void TransferAccounting::finished(std::size_t file, std::exception_ptr failure) {
  TransferRecord& record = kept[file];
  if (ended(file)) return;
  // A file that ends unstarted is one of the run's all the same.
  if (record.state == TransferState::Queued) record.start = Clock::now();
  enter(file);
  if (!failure) {
    if (record.size >= 0) progress(file, record.size);
    record.state = TransferState::Done;
    ++done;
  } else {
    // A failed file's bytes leave the totals; its record keeps how far it came.
    leave(file);
    record.state = isCancel(failure) ? TransferState::Cancelled : TransferState::Failed;
    record.lastError = messageOf(failure);
    ++failed;
  }
  record.end = Clock::now();
}

void TransferAccounting::sample() const {
  const Clock::time_point now = Clock::now();
  if (samples.empty() || samples.back().second != counted) samples.emplace_back(now, counted);
  // One sample older than the window stays, so that the window is covered whole.
  while (samples.size() > 2 && now - samples[1].first > kRateWindow) samples.pop_front();
}

double TransferAccounting::rate() const {
  sample();
  if (samples.size() < 2) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - samples.front().first).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(samples.back().second - samples.front().second) / seconds;
}

// One place for a transfer: its client, kept between transfers so that connections stay
// open, and the file it works on now.
struct TransferRunner::Slot {
  std::unique_ptr<TStorageClient> client;
  bool busy = false;
  std::size_t file = 0;
  TransferJob job;  // kept for a pause or a retry
  RequestLoop::Group group = 0;  // the transfer's requests and timers
  bool pausing = false;  // a stop asked by pause(): the transfer goes on later
  WorkMode counted = WorkMode::Write;
  std::int64_t skipped = 0;  // bytes of the request body before the file's (a form's fields)
  std::int64_t base = 0;     // bytes the file had before this answer (a download continued)
};

TransferRunner::TransferRunner(int jobs, std::function<std::unique_ptr<TStorageClient>()> makeClient,
                               TransferAccounting& accounting)
    : jobs(std::clamp(jobs, 1, 64)), makeClient(std::move(makeClient)), accounting(accounting) {}

TransferRunner::~TransferRunner() {
  if (attached) attached->OnPoll = nullptr;
}

std::size_t TransferRunner::add(TransferJob job) {
  const std::size_t file = accounting.queue(job.name, job.counted, job.bytes);
  queue.emplace_back(file, std::move(job));
  idle = false;
  schedule();
  return file;
}

std::size_t TransferRunner::running() const {
  return static_cast<std::size_t>(std::count_if(places.begin(), places.end(), [](const auto& s) { return s->busy; }));
}

void TransferRunner::run() {
  RequestLoop loop;
  run(loop);
}

void TransferRunner::run(RequestLoop& loop) {
  cancelled = false;
  attach(loop);
  blocking = true;
  struct Detach {
    TransferRunner& runner;
    ~Detach() {
      runner.blocking = false;
      runner.attached = nullptr;
      runner.fillDue = false;
    }
  } detach{*this};
  fill(loop);
  loop.run();
  // A stop between two transfers leaves jobs that never started: they end cancelled.
  cancelQueued();
  if (cancelled) throw TransferCancelled();
}

void TransferRunner::attach(RequestLoop& loop) {
  attached = &loop;
  loop.limitRates(limits);
  loop.OnPoll = [this, &loop] {
    const bool go = !OnPoll || OnPoll();
    if (!go) {
      cancelled = true;
      cancelQueued();
    }
    // Jobs added by OnPoll start at once.
    if (go) fill(loop);
    return go;
  };
  schedule();
}

void TransferRunner::schedule() {
  if (!attached || fillDue) return;
  fillDue = true;
  RequestLoop& loop = *attached;
  // Outside any transfer's group, so that a cancel of that one does not take it along.
  loop.withGroup(0, [&] {
    loop.after(std::chrono::milliseconds(0), [this, &loop] {
      fillDue = false;
      fill(loop);
    });
  });
}

void TransferRunner::cancelQueued() {
  while (!queue.empty()) {
    auto [file, job] = std::move(queue.front());
    queue.pop_front();
    endCancelled(file, std::move(job));
  }
}

void TransferRunner::endCancelled(std::size_t file, TransferJob job) {
  accounting.finished(file, std::make_exception_ptr(TransferCancelled()));
  TransferDone finished = job.finished;
  endedJobs.insert_or_assign(file, std::move(job));
  tell(file, finished, std::make_exception_ptr(TransferCancelled()));
}

void TransferRunner::tell(std::size_t file, const TransferDone& finished, std::exception_ptr failure) {
  if (!finished) return;
  if (blocking || !OnJobFailure) return finished(failure);
  try {
    finished(failure);
  } catch (...) {
    OnJobFailure(file, std::current_exception());
  }
}

void TransferRunner::noteIdle() {
  if (idle || !queue.empty() || running() > 0) return;
  idle = true;
  if (OnIdle) OnIdle();
}

TransferRunner::Slot* TransferRunner::runningSlot(std::size_t file) {
  for (auto& slot : places)
    if (slot->busy && slot->file == file) return slot.get();
  return nullptr;
}

bool TransferRunner::cancel(std::size_t file) {
  if (Slot* slot = runningSlot(file)) {
    if (!attached) return false;
    slot->pausing = false;
    attached->stopGroup(slot->group);
    return true;
  }
  auto queued = std::find_if(queue.begin(), queue.end(), [file](const auto& entry) { return entry.first == file; });
  if (queued != queue.end()) {
    TransferJob job = std::move(queued->second);
    queue.erase(queued);
    endCancelled(file, std::move(job));
    noteIdle();
    return true;
  }
  if (auto paused = pausedJobs.find(file); paused != pausedJobs.end()) {
    TransferJob job = std::move(paused->second);
    pausedJobs.erase(paused);
    endCancelled(file, std::move(job));
    return true;
  }
  return false;
}

bool TransferRunner::pause(std::size_t file) {
  if (Slot* slot = runningSlot(file)) {
    if (!attached) return false;
    slot->pausing = true;
    attached->stopGroup(slot->group);
    return true;
  }
  auto queued = std::find_if(queue.begin(), queue.end(), [file](const auto& entry) { return entry.first == file; });
  if (queued == queue.end()) return false;
  pausedJobs.insert_or_assign(file, std::move(queued->second));
  queue.erase(queued);
  accounting.paused(file);
  noteIdle();
  return true;
}

bool TransferRunner::resume(std::size_t file) { return queueAgain(pausedJobs, file); }

bool TransferRunner::retry(std::size_t file) { return queueAgain(endedJobs, file); }

bool TransferRunner::queueAgain(std::map<std::size_t, TransferJob>& kept, std::size_t file) {
  auto at = kept.find(file);
  if (at == kept.end() || !accounting.requeue(file)) return false;
  queue.emplace_back(file, std::move(at->second));
  kept.erase(at);
  idle = false;
  schedule();
  return true;
}

void TransferRunner::pauseAll() {
  std::vector<std::size_t> files;
  for (const auto& [file, job] : queue) files.push_back(file);
  for (const auto& slot : places)
    if (slot->busy) files.push_back(slot->file);
  for (std::size_t file : files) pause(file);
}

void TransferRunner::resumeAll() {
  std::vector<std::size_t> files;
  for (const auto& [file, job] : pausedJobs) files.push_back(file);
  for (std::size_t file : files) resume(file);
}

void TransferRunner::fill(RequestLoop& loop) {
  // A stop is over once the loop has ended it: jobs added since start again.
  if (cancelled && !loop.stopped() && attached == &loop && !loop.running()) cancelled = false;
  loop.keepConnections(connections.limit());
  while (!queue.empty() && !cancelled && !loop.stopped()) {
    Slot* free = nullptr;
    for (auto& slot : places)
      if (!slot->busy) free = slot.get();
    if (!free && places.size() < static_cast<std::size_t>(jobs)) {
      auto slot = std::make_unique<Slot>();
      slot->client = makeClient();
      slot->client->connections = &connections;
      // The run makes every connection a transfer opens past the slot's own, as the
      // slot's client is configured; they count under connections.
      slot->client->connect = [&made = *slot] { return made.client->connection().makeClient(); };
      if (setUpClient) setUpClient(*slot->client);
      Slot& made = *slot;
      // The running transfer's record hears of its retries, and so does the face.
      made.client->OnRetry = [this, &made, told = std::move(made.client->OnRetry)](
                                 const std::string& name, std::chrono::milliseconds wait, const std::string& reason) {
        if (made.busy) accounting.retrying(made.file, reason);
        if (told) told(name, wait, reason);
      };
      // The client's work events become the file's count.
      made.client->setOnWorkBegin([this, &made](HttpClient*, WorkMode mode, std::int64_t total) {
        if (!made.busy || mode != made.counted) return;
        std::int64_t size = accounting.sizeOf(made.file);
        if (mode == WorkMode::Read && size < 0 && total > 0) accounting.sized(made.file, size = total);
        if (mode == WorkMode::Write)
          made.skipped = size >= 0 ? std::max<std::int64_t>(0, total - size) : 0;
        else
          made.base = size >= 0 && total > 0 ? std::max<std::int64_t>(0, size - total) : 0;
        accounting.progress(made.file, made.base);
      });
      made.client->setOnWork([this, &made](HttpClient*, WorkMode mode, std::int64_t count) {
        if (!made.busy || mode != made.counted) return;
        accounting.progress(made.file, made.base + count - made.skipped);
      });
      places.push_back(std::move(slot));
      free = &made;
    }
    // Block uploads leave their extra connections to files that could start but for a
    // connection, not to those that wait for a free slot.
    connections.waiting(false);
    if (!free) return;
    if (!connections.take()) return connections.waiting(true);
    auto [file, job] = std::move(queue.front());
    queue.pop_front();
    launch(loop, *free, file, std::move(job));
  }
}

void TransferRunner::launch(RequestLoop& loop, Slot& slot, std::size_t file, TransferJob job) {
  slot.busy = true;
  slot.file = file;
  accounting.start(file);
  slot.counted = job.counted;
  slot.skipped = 0;
  slot.base = 0;
  slot.pausing = false;
  slot.group = loop.newGroup();
  slot.job = std::move(job);
  auto ended = std::make_shared<bool>(false);
  TransferDone done = [this, &loop, &slot, ended](std::exception_ptr failure) {
    if (*ended) return;
    *ended = true;
    connections.give();
    if (!failure) connections.succeeded();
    if (isCrowded(failure)) connections.crowded();
    // A pause that came before the service acknowledged the file leaves it to go on later;
    // one that came after changes nothing.
    const bool paused = slot.pausing && isCancel(failure);
    TransferJob job = std::move(slot.job);
    if (paused) accounting.paused(slot.file);
    else accounting.finished(slot.file, failure);
    const TransferDone finished = paused ? TransferDone() : job.finished;
    if (paused) pausedJobs.insert_or_assign(slot.file, std::move(job));
    else if (failure) endedJobs.insert_or_assign(slot.file, std::move(job));
    // The slot's next transfer starts after this one's handlers have returned.
    loop.withGroup(0, [&] {
      loop.after(std::chrono::milliseconds(0), [this, &loop, &slot] {
        slot.busy = false;
        fill(loop);
        noteIdle();
      });
    });
    tell(slot.file, finished, failure);
  };
  loop.withGroup(slot.group, [&] {
    try {
      // A copy: done, which may come before start returns, takes the job from the slot.
      const auto start = slot.job.start;
      start(*slot.client, loop, done);
    } catch (...) {
      // A failure of the finished handler itself leaves the run.
      if (*ended) throw;
      // A transfer that cannot begin ends at once.
      std::exception_ptr failure = std::current_exception();
      loop.after(std::chrono::milliseconds(0), [done, failure] { done(failure); });
    }
  });
}

}  // namespace bucketdesk
