// RangedDownload: an object's bytes as several ranges at once on one request loop.

#include "rangedDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "contentHash.h"
#include "crypto.h"
#include "errors.h"
#include "httpClient.h"
#include "pieceRing.h"
#include "requestLoop.h"
#include "text.h"
#include "transferEvents.h"

namespace bucketdesk {
namespace {

constexpr std::int64_t kLongestRange = std::int64_t{32} << 20;
// The bytes of a connection go to the file in pieces of this size, this many waiting at once.
constexpr std::size_t kWritePiece = 256 << 10;
constexpr std::size_t kPiecesBehind = 4;
// Progress is told when the count has grown by this much, and at the end.
constexpr std::int64_t kProgressStep = std::int64_t{64} << 10;


std::int64_t blockStart(std::int64_t offset) { return offset / kBlockSize * kBlockSize; }

// Reads length bytes at offset of file into hash.
void hashBack(int file, std::int64_t offset, std::int64_t length, crypto::Sha1& hash) {
  std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 20)), '\0');
  while (length > 0) {
    ssize_t n = ::pread(file, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(length, buffer.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("Cannot read back the partial file: " + systemReason());
    if (n == 0) throw FileError("Cannot read back the partial file: it is shorter than the bytes it should hold");
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
    length -= n;
  }
}

struct Range;

// Writes the bytes of one connection's ranges at their offsets and hashes each block, on a
// worker of its own, so that the loop's thread only copies them into pieces. When the
// disk is slower than the connection, take() waits for a piece as it waited for pwrite.
class RangeWriter {
 public:
  using BlockDone = std::function<void(std::int64_t blockOffset, std::string digest)>;
  // shown: what the file is called in messages.
  RangeWriter(int file, std::int64_t size, bool hashing, std::string shown, std::atomic<std::int64_t>& written,
              BlockDone blockDone)
      : file(file), size(size), hashing(hashing), shown(std::move(shown)), written(written),
        blockDone(std::move(blockDone)),
        ring(kPiecesBehind, kWritePiece), worker([this] { work(); }) {}
  ~RangeWriter() {
    ring.close();
    worker.join();
  }
  RangeWriter(const RangeWriter&) = delete;
  RangeWriter& operator=(const RangeWriter&) = delete;

  // Takes length bytes that belong at offset of range.
  void take(Range& range, std::int64_t offset, const char* data, std::size_t length) {
    raiseFailure();
    while (length > 0) {
      if (piece && (piece->tag != &range || piece->offset + static_cast<std::int64_t>(piece->length) != offset)) hand();
      if (!piece) {
        piece = ring.toFill(true);
        if (!piece) raiseFailure();
        piece->length = 0;
        piece->offset = offset;
        piece->tag = &range;
      }
      const std::size_t n = std::min(length, ring.pieceSize() - piece->length);
      std::memcpy(piece->bytes.get() + piece->length, data, n);
      piece->length += n;
      data += n;
      offset += static_cast<std::int64_t>(n);
      length -= n;
      if (piece->length == ring.pieceSize()) hand();
    }
  }

  // Waits until every byte taken is in the file; raises the worker's failure.
  void flush() {
    raiseFailure();
    if (piece) hand();
    ring.waitDrained();
    raiseFailure();
  }

 private:
  void hand() {
    ring.filled();
    piece = nullptr;
  }
  void raiseFailure() {
    if (failed) std::rethrow_exception(failure);
  }
  void work();

  int file;
  std::int64_t size;
  bool hashing;
  std::string shown;
  std::atomic<std::int64_t>& written;
  BlockDone blockDone;
  PieceRing ring;
  PieceRing::Piece* piece = nullptr;  // the one the loop fills
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // set before failed
  std::thread worker;          // last, so that it starts once the rest is made
};

struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;  // one past the last byte
  std::int64_t got = 0;  // bytes of it in the file
  bool written = false;  // answered whole, every byte of it flushed to the file
  Retrier tries;         // its failed tries in a row without a byte
  crypto::Sha1 block;    // the SHA-1 of its current block so far, kept by its writer
  std::int64_t length() const { return end - start; }
  bool done() const { return got == length(); }
};

void RangeWriter::work() {
  try {
    while (PieceRing::Piece* full = ring.toDrain(true)) {
      Range& range = *static_cast<Range*>(full->tag);
      const char* data = full->bytes.get();
      for (std::size_t done = 0; done < full->length;) {
        ssize_t n = ::pwrite(file, data + done, full->length - done, full->offset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError("Cannot write " + shown + ": " + systemReason());
        done += static_cast<std::size_t>(n);
      }
      if (hashing) {
        for (std::size_t fed = 0; fed < full->length;) {
          const std::int64_t at = full->offset + static_cast<std::int64_t>(fed);
          const auto piece = static_cast<std::size_t>(
              std::min<std::int64_t>(static_cast<std::int64_t>(full->length - fed), blockStart(at) + kBlockSize - at));
          range.block.update(std::string_view(data + fed, piece));
          fed += piece;
          if ((at + static_cast<std::int64_t>(piece)) % kBlockSize == 0 || at + static_cast<std::int64_t>(piece) == size)
            blockDone(blockStart(at), range.block.digest());
        }
      }
      written += static_cast<std::int64_t>(full->length);
      ring.drained();
    }
  } catch (...) {
    failure = std::current_exception();
    failed = true;
    ring.close();
  }
}

}  // namespace

bool readContentRange(const std::string& value, std::int64_t& first, std::int64_t& last, std::int64_t& size) {
  if (!value.starts_with("bytes ")) return false;
  const char* at = value.data() + 6;
  const char* end = value.data() + value.size();
  auto number = [&](std::int64_t& out, char after) {
    auto parsed = std::from_chars(at, end, out);
    if (parsed.ec != std::errc() || parsed.ptr == at || out < 0) return false;
    at = parsed.ptr;
    if (after == 0) return at == end;
    if (at == end || *at != after) return false;
    ++at;
    return true;
  };
  return number(first, '-') && number(last, '/') && number(size, 0);
}

std::int64_t chooseRangeSize(std::int64_t from, std::int64_t size, std::size_t clients) {
  const std::int64_t rest = std::max<std::int64_t>(size - from, 0);
  // About eight ranges per connection, so that one slow connection holds up the end little.
  const std::int64_t share = rest / static_cast<std::int64_t>(std::max<std::size_t>(clients, 1) * 8);
  return std::clamp((share + kBlockSize - 1) / kBlockSize * kBlockSize, kBlockSize, kLongestRange);
}

// Owned by the download's handle alone; the requests' handlers, on clients it does not own,
// are abandoned before it goes, and its retry waits see through lifetime that it has gone.
struct RangedDownload::State {
  struct Slot {
    HttpClient* client = nullptr;
    BodySink sink;
    std::unique_ptr<RangeWriter> writer;
    Range* range = nullptr;  // the range its request or its retry wait is for
    std::int64_t asked = 0;  // bytes of the range it had when the request went
    bool busy = false;       // a request runs or a retry waits
  };

  State(RequestLoop& loop, Job job, Done done) : loop(loop), job(std::move(job)), done(std::move(done)) {}
  // The writers stop first: they use the ranges and the digests.
  ~State() {
    for (Slot& slot : slots) slot.writer.reset();
  }

  RequestLoop& loop;
  Job job;
  Done done;
  std::vector<Range> ranges;
  std::vector<Slot> slots;
  std::vector<std::string> digests;  // of each block, once whole, set by the writers
  std::size_t next = 0;              // the first range no slot has taken
  std::exception_ptr failure;
  bool ended = false;
  std::atomic<std::int64_t> written{0};  // counted by the writers
  std::int64_t told = -1;
  Lifetime lifetime;  // last, so that it goes first

  // Ends every request without its handler and stops the writers, so that nothing more
  // reaches the file.
  void drop() {
    for (Slot& slot : slots) {
      if (slot.client) slot.client->abandon();
      slot.writer.reset();
    }
  }

  void plan(std::size_t clients) {
    const std::int64_t length = job.rangeSize > 0 ? (job.rangeSize + kBlockSize - 1) / kBlockSize * kBlockSize
                                                  : chooseRangeSize(job.from, job.size, clients);
    // Every range but the first starts on a block, so that each block is hashed by one range.
    // The spans the file holds already are ranges of their own, whole from the start.
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;
    for (const auto& [start, end] : job.whole)
      if (start > (kept.empty() ? job.from : kept.back().second) && start % kBlockSize == 0 && end > start &&
          end <= job.size && (end % kBlockSize == 0 || end == job.size))
        kept.emplace_back(start, end);
    written = job.from;
    auto span = kept.begin();
    for (std::int64_t at = job.from; at < job.size;) {
      Range range;
      range.tries = Retrier(job.retry, job.onRetry, job.key);
      range.start = at;
      if (span != kept.end() && span->first == at) {
        range.end = span->second;
        range.got = range.length();
        range.written = true;
        written += range.length();
        ++span;
      } else {
        range.end = std::min({job.size, blockStart(at) + length, span != kept.end() ? span->first : job.size});
      }
      at = range.end;
      ranges.push_back(std::move(range));
    }
    if (!job.hashing) return;
    digests.resize(static_cast<std::size_t>((job.size + kBlockSize - 1) / kBlockSize));
    crypto::Sha1 whole;
    auto hashKept = [&](std::int64_t from, std::int64_t to) {
      for (std::int64_t at = from; at < to; at += kBlockSize) {
        hashBack(job.file, at, std::min(kBlockSize, to - at), whole);
        digests[static_cast<std::size_t>(at / kBlockSize)] = whole.digest();
      }
    };
    hashKept(0, blockStart(job.from));
    for (const auto& [start, end] : kept) hashKept(start, end);
    if (!ranges.empty()) hashBack(job.file, blockStart(job.from), job.from - blockStart(job.from), ranges.front().block);
  }

  void tell(bool last) {
    const std::int64_t now = written;
    if (!job.onProgress || now == told) return;
    if (!last && now - told < kProgressStep) return;
    told = now;
    job.onProgress(now);
  }

  // Takes the bytes that arrived for a slot's range: written at their offset and hashed block by block.
  void take(Slot& slot, const char* data, std::size_t length) {
    if (failure) throw TransferCancelled();  // another range failed: this one stops
    Range& range = *slot.range;
    if (static_cast<std::int64_t>(length) > range.length() - range.got)
      throw HttpError("The service sent more bytes of \"" + printableText(job.key) + "\" than the range asked for");
    slot.writer->take(range, range.start + range.got, data, length);
    range.got += static_cast<std::int64_t>(length);
    tell(false);
  }

  // Checks that an answer is the rest of the slot's range, of the same version.
  void check(Slot& slot, const AnswerHead& head) {
    if (failure) throw TransferCancelled();
    const Range& range = *slot.range;
    const std::int64_t wanted = range.start + range.got;
    const std::string shown = printableText(job.key);
    if (head.status != 206) {
      if (!head.etag.empty() && head.etag != job.version)
        throw HttpError("\"" + shown + "\" changed on the service while it was downloaded; download it again", head.status);
      throw HttpError("The service sent the whole of \"" + shown + "\" when asked for the bytes from " +
                          std::to_string(wanted),
                      head.status);
    }
    std::int64_t first = -1, last = -1, total = -1;
    const bool fits = readContentRange(head.contentRange, first, last, total) && first == wanted &&
                      last == range.end - 1 && total == job.size &&
                      (head.contentLength < 0 ? head.chunked : head.contentLength == last - first + 1) &&
                      (head.etag.empty() || head.etag == job.version);
    if (!fits)
      throw HttpError("The service answered the request for bytes " + std::to_string(wanted) + "-" +
                          std::to_string(range.end - 1) + " of \"" + shown + "\" with the range \"" +
                          printableText(head.contentRange) + "\"" +
                          (head.etag.empty() || head.etag == job.version ? "" : " of another version"),
                      head.status);
  }

  void launch(Slot& slot) {
    if (!slot.range) {
      while (next < ranges.size() && ranges[next].done()) ++next;
      if (next == ranges.size() || failure) {
        slot.busy = false;
        return settle();
      }
      slot.range = &ranges[next++];
    }
    Range& range = *slot.range;
    slot.busy = true;
    slot.asked = range.got;
    HttpClient& client = *slot.client;
    client.clearHeaders();
    client.addHeader("Host", job.host);
    client.addHeader("Range", "bytes=" + std::to_string(range.start + range.got) + "-" + std::to_string(range.end - 1));
    client.addHeader("If-Range", job.version);
    try {
      client.startGet(loop, job.url(), slot.sink, [this, &slot](const AnswerHead&, std::exception_ptr raised) {
        answered(slot, raised);
      });
    } catch (...) {
      slot.busy = false;
      fail(std::current_exception());
      settle();
    }
  }

  void answered(Slot& slot, std::exception_ptr raised) {
    Range& range = *slot.range;
    // What arrived is in the file before the range is judged, so that a retry goes on from it.
    try {
      slot.writer->flush();
    } catch (...) {
      slot.busy = false;
      fail(std::current_exception());
      return settle();
    }
    if (!raised && !range.done())
      raised = std::make_exception_ptr(HttpError("The answer for a range of \"" + printableText(job.key) +
                                                 "\" ended after " + std::to_string(range.got - slot.asked) + " of " +
                                                 std::to_string(range.length() - slot.asked) + " bytes")
                                           .connectionFault());
    if (!raised) {
      // Writeback starts as each range is whole, so that the sync before the rename finds little to do.
      ::sync_file_range(job.file, range.start, range.length(), SYNC_FILE_RANGE_WRITE);
      range.written = true;
      slot.range = nullptr;
      if (job.onWhole) job.onWhole(writtenFromStart(), writtenBeyond());
      return launch(slot);
    }
    if (failure) {
      slot.busy = false;
      return settle();
    }
    if (range.got > slot.asked) range.tries.progressed();  // bytes came: the range goes on from them
    const auto wait = range.tries.retryAfter(raised);
    if (!wait) {
      slot.busy = false;
      fail(raised);
      return settle();
    }
    loop.after(*wait, lifetime.guard([this, &slot] {
      if (!failure) return launch(slot);
      slot.busy = false;
      settle();
    }));
  }

  void fail(std::exception_ptr raised) {
    if (!failure) failure = raised;
  }

  // Bytes from the start with none missing.
  std::int64_t contiguous() const {
    std::int64_t at = job.from;
    for (const Range& range : ranges) {
      if (range.start != at) break;
      at += range.got;
      if (!range.done()) break;
    }
    return at;
  }

  // Bytes from the start in ranges that were answered whole and flushed: the bytes of
  // other ranges may still be on their way to the file.
  std::int64_t writtenFromStart() const {
    std::int64_t at = job.from;
    for (const Range& range : ranges) {
      if (range.start != at || !range.written) break;
      at = range.end;
    }
    return at;
  }

  // The spans after writtenFromStart() in ranges answered whole and flushed, those that
  // touch joined.
  std::vector<std::pair<std::int64_t, std::int64_t>> writtenBeyond() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    const std::int64_t from = writtenFromStart();
    for (const Range& range : ranges) {
      if (range.start < from || !range.written) continue;
      if (!spans.empty() && spans.back().second == range.start)
        spans.back().second = range.end;
      else
        spans.emplace_back(range.start, range.end);
    }
    return spans;
  }

  // Calls done once no slot is busy any more.
  void settle() {
    if (ended || std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.busy; })) return;
    ended = true;
    Result result;
    result.failure = failure;
    result.contiguous = contiguous();
    if (!failure) {
      tell(true);
      if (job.hashing) result.hash = contentHashOfBlocks(digests);
    }
    // Released before done runs, which may drop the download's last owner.
    Done finished = std::move(done);
    for (Slot& slot : slots) slot.sink = {};
    finished(result);
  }
};

std::shared_ptr<RangedDownload> RangedDownload::start(RequestLoop& loop, std::vector<HttpClient*> clients, Job job,
                                                      Done done) {
  if (clients.empty()) throw StorageError("A ranged download needs at least one connection");
  std::shared_ptr<RangedDownload> download(new RangedDownload());
  download->state = std::make_unique<State>(loop, std::move(job), std::move(done));
  State* state = download->state.get();
  state->plan(clients.size());
  state->slots.resize(std::min(clients.size(), std::max<std::size_t>(state->ranges.size(), 1)));
  for (std::size_t i = 0; i < state->slots.size(); ++i) {
    State::Slot& slot = state->slots[i];
    slot.client = clients[i];
    State* s = state;
    slot.sink.head = [s, &slot](const AnswerHead& head) { s->check(slot, head); };
    slot.sink.data = [s, &slot](const char* data, std::size_t length) { s->take(slot, data, length); };
    slot.writer = std::make_unique<RangeWriter>(
        state->job.file, state->job.size, state->job.hashing,
        "the partial file of \"" + printableText(state->job.key) + "\"", state->written,
        [s](std::int64_t block, std::string digest) { s->digests[static_cast<std::size_t>(block / kBlockSize)] = std::move(digest); });
  }
  for (State::Slot& slot : state->slots) slot.busy = true;  // none settles before all have started
  for (State::Slot& slot : state->slots) {
    slot.busy = false;
    state->launch(slot);
  }
  return download;
}

bool RangedDownload::failing() const { return state->failure && !state->ended; }

RangedDownload::~RangedDownload() { state->drop(); }

}  // namespace bucketdesk
