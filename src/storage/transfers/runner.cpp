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
  record.name = std::move(name);
  record.direction = direction;
  record.size = bytes;
  return kept.size() - 1;
}

void TransferAccounting::start(std::size_t file) {
  TransferRecord& record = kept[file];
  if (record.state != TransferState::Queued) return;
  record.state = TransferState::Running;
  record.start = Clock::now();
  if (record.size > 0) total += record.size;
  ++entered;
}

bool TransferAccounting::ended(std::size_t file) const {
  const TransferState state = kept[file].state;
  return state == TransferState::Done || state == TransferState::Failed || state == TransferState::Cancelled;
}

void TransferAccounting::sized(std::size_t file, std::int64_t bytes) {
  TransferRecord& record = kept[file];
  if (ended(file) || bytes < 0) return;
  if (record.size > 0) total -= record.size;
  record.size = bytes;
  total += bytes;
  if (record.bytes > bytes) progress(file, bytes);
}

void TransferAccounting::progress(std::size_t file, std::int64_t bytes) {
  TransferRecord& record = kept[file];
  if (ended(file)) return;
  if (record.size >= 0) bytes = std::min(bytes, record.size);
  bytes = std::max<std::int64_t>(bytes, 0);
  // A retried transfer runs again once its bytes move.
  if (record.state == TransferState::Retrying && bytes != record.bytes) record.state = TransferState::Running;
  counted += bytes - record.bytes;
  record.bytes = bytes;
  sample();
}

void TransferAccounting::retrying(std::size_t file, const std::string& reason) {
  TransferRecord& record = kept[file];
  if (ended(file)) return;
  record.state = TransferState::Retrying;
  record.lastError = reason;
  ++record.retries;
}

void TransferAccounting::finished(std::size_t file, bool succeeded) {
  finished(file, succeeded ? nullptr : std::make_exception_ptr(StorageError("the transfer failed")));
}

void TransferAccounting::finished(std::size_t file, std::exception_ptr failure) {
  TransferRecord& record = kept[file];
  if (ended(file)) return;
  start(file);  // a file that ends unstarted is one of the run's all the same
  if (!failure) {
    if (record.size >= 0) progress(file, record.size);
    record.state = TransferState::Done;
    ++done;
  } else {
    // A failed file's bytes leave the totals; its record keeps how far it came.
    counted -= record.bytes;
    if (record.size > 0) total -= record.size;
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
  WorkMode counted = WorkMode::Write;
  std::int64_t skipped = 0;  // bytes of the request body before the file's (a form's fields)
  std::int64_t base = 0;     // bytes the file had before this answer (a download continued)
};

TransferRunner::TransferRunner(int jobs, std::function<std::unique_ptr<TStorageClient>()> makeClient,
                               TransferAccounting& accounting)
    : jobs(std::clamp(jobs, 1, 64)), makeClient(std::move(makeClient)), accounting(accounting) {}

TransferRunner::~TransferRunner() = default;

void TransferRunner::add(TransferJob job) {
  const std::size_t file = accounting.queue(job.name, job.counted, job.bytes);
  queue.emplace_back(file, std::move(job));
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
  loop.limitRates(limits);
  loop.OnPoll = [this, &loop] {
    const bool go = !OnPoll || OnPoll();
    if (!go) cancelled = true;
    // Jobs added by OnPoll start at once.
    if (go) fill(loop);
    return go;
  };
  fill(loop);
  loop.run();
  // A stop between two transfers leaves jobs that never started: they end cancelled.
  while (!queue.empty()) {
    auto [file, job] = std::move(queue.front());
    queue.pop_front();
    accounting.finished(file, std::make_exception_ptr(TransferCancelled()));
    if (job.finished) job.finished(std::make_exception_ptr(TransferCancelled()));
  }
  if (cancelled) throw TransferCancelled();
}

void TransferRunner::fill(RequestLoop& loop) {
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
  auto finished = std::make_shared<TransferDone>(std::move(job.finished));
  auto ended = std::make_shared<bool>(false);
  TransferDone done = [this, &loop, &slot, finished, ended](std::exception_ptr failure) {
    if (*ended) return;
    *ended = true;
    connections.give();
    if (!failure) connections.succeeded();
    if (isCrowded(failure)) connections.crowded();
    accounting.finished(slot.file, failure);
    // The slot's next transfer starts after this one's handlers have returned.
    loop.after(std::chrono::milliseconds(0), [this, &loop, &slot] {
      slot.busy = false;
      fill(loop);
    });
    if (*finished) (*finished)(failure);
  };
  try {
    job.start(*slot.client, loop, done);
  } catch (...) {
    // A failure of the finished handler itself leaves the run.
    if (*ended) throw;
    // A transfer that cannot begin ends at once.
    std::exception_ptr failure = std::current_exception();
    loop.after(std::chrono::milliseconds(0), [done, failure] { done(failure); });
  }
}

}  // namespace bucketdesk
