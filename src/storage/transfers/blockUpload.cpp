// The block upload: a large file sent in blocks, several at once on one request loop,
// resumable from a state file of the blocks already made.

#include "blockUpload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "connectionBound.h"
#include "contentHash.h"
#include "crypto.h"
#include "errors.h"
#include "fileHandle.h"
#include "pieceRing.h"
#include "manage.h"
#include "namedUpload.h"
#include "requestLoop.h"
#include "stateFiles.h"
#include "trace.h"
#include "text.h"

namespace bucketdesk {
namespace {

// The status of a ctx the service no longer knows, or refuses.
constexpr int kContextRefused = 701;
// The status of an insert-only upload onto a key that exists.
constexpr int kKeyExists = 614;
// A ctx is used only while this much of its life is left.
constexpr std::int64_t kExpiryMargin = 3600;


// A chunk's bytes are read ahead of its connection in pieces of this size, this many at
// once: enough that a worker briefly off its core does not leave the connection idle.
constexpr std::size_t kReadPiece = 256 << 10;
constexpr std::size_t kPiecesAhead = 8;
// How often an upload whose connection the service turned away looks for room again.
constexpr auto kRoomPoll = std::chrono::milliseconds(20);

// One chunk of a file as a request body. A worker of its own reads the chunk ahead of the
// connection and takes the chunk's CRC-32 and the block's SHA-1 from the bytes as it reads
// them, so that the file is read once and the loop's thread only copies them.
class FileChunk : public RequestBody {
 public:
  // ring: the connection's, used by one chunk at a time. blockSoFar: the SHA-1 of the
  // block's bytes before this chunk. wake: called on the worker when bytes the connection
  // waits for are there.
  FileChunk(std::shared_ptr<PieceRing> connectionRing, int fd, std::int64_t start, std::int64_t length, const std::string& path,
            const crypto::Sha1& blockSoFar, std::function<void()> wake)
      : fd(fd), start(start), length(length), path(path), base(blockSoFar.copy()), wake(std::move(wake)),
        ringHeld(std::move(connectionRing)), ring(*ringHeld) {
    ring.reset();
    launch();
  }
  ~FileChunk() override { stop(); }
  FileChunk(const FileChunk&) = delete;
  FileChunk& operator=(const FileChunk&) = delete;

  std::string contentType() const override { return "application/octet-stream"; }
  std::int64_t size() const override { return length; }
  bool ready() override { return ring.canDrain(); }

  std::size_t read(char* buffer, std::size_t capacity) override {
    std::size_t copied = 0;
    while (copied < capacity && position < length) {
      if (!piece) {
        piece = ring.toDrain(false);
        if (!piece && failed) {
          stop();
          std::rethrow_exception(failure);
        }
        // The worker wakes the loop once it has handed the next piece over.
        if (!piece) return copied > 0 ? copied : kNotReady;
        taken = 0;
      }
      const std::size_t n = std::min(piece->length - taken, capacity - copied);
      std::memcpy(buffer + copied, piece->bytes.get() + taken, n);
      copied += n;
      taken += n;
      position += static_cast<std::int64_t>(n);
      if (taken == piece->length) {
        ring.drained();
        piece = nullptr;
      }
    }
    return copied;
  }

  void rewind() override {
    if (position == 0 && !piece && !failed) return;  // the worker reads from the start already
    stop();
    ring.reset();
    position = 0;
    piece = nullptr;
    failed = false;
    failure = nullptr;
    launch();
  }

  // Once every byte was sent: the chunk's CRC-32, and the block's SHA-1 after it.
  std::uint32_t checksum() {
    stop();
    return static_cast<std::uint32_t>(crc);
  }
  crypto::Sha1 blockHash() {
    stop();
    return std::move(hash);
  }

 private:
  void launch() { worker = std::thread([this] { work(); }); }
  // Ends this chunk's worker; the ring is then free for the connection's next chunk.
  void stop() {
    if (!worker.joinable()) return;
    ring.close();
    worker.join();
  }

  void work() {
    try {
      crypto::Sha1 sum = base.copy();
      uLong check = crc32(0L, Z_NULL, 0);
      for (std::int64_t done = 0; done < length;) {
        PieceRing::Piece* into = ring.toFill(true);
        if (!into) return;  // stopped
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(ring.pieceSize(), length - done));
        for (std::size_t got = 0; got < want;) {
          ssize_t n = ::pread(fd, into->bytes.get() + got, want - got, start + done + static_cast<std::int64_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw FileError("Cannot read \"" + path + "\": " + systemReason());
          if (n == 0) throw FileError("\"" + path + "\" became shorter while it was uploaded; nothing was made");
          got += static_cast<std::size_t>(n);
        }
        check = crc32(check, reinterpret_cast<const Bytef*>(into->bytes.get()), static_cast<uInt>(want));
        sum.update(std::string_view(into->bytes.get(), want));
        into->length = want;
        done += static_cast<std::int64_t>(want);
        if (ring.filled()) wake();
      }
      crc = check;
      hash = std::move(sum);
      ring.finish();
    } catch (...) {
      failure = std::current_exception();
      failed = true;
      ring.finish();
      wake();
    }
  }

  int fd;
  std::int64_t start;
  std::int64_t length;
  std::string path;
  crypto::Sha1 base;
  std::function<void()> wake;
  std::shared_ptr<PieceRing> ringHeld;
  PieceRing& ring;
  std::thread worker;
  // The loop's side.
  std::int64_t position = 0;
  PieceRing::Piece* piece = nullptr;
  std::size_t taken = 0;  // bytes of piece copied
  // The worker's results, read once it has been joined; failed is read before.
  uLong crc = 0;
  crypto::Sha1 hash;
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
};

struct Block {
  std::int64_t start = 0;
  std::int64_t size = 0;
  std::int64_t offset = 0;  // bytes of it the service has acknowledged
  std::string ctx;          // the service's after the last acknowledged chunk
  std::int64_t expiresAt = 0;
  bool taken = false;
  crypto::Sha1 hash;   // of its acknowledged bytes
  std::string digest;  // its SHA-1 once done (or kept by an earlier run)
  bool done() const { return offset == size && !ctx.empty(); }
};

// The file that keeps the ctxs of one upload's finished blocks, readable by its owner only.
class ResumeState {
 public:
  explicit ResumeState(std::string path) : path(std::move(path)) {}

  // The blocks kept by an earlier run that are still usable at now.
  std::vector<std::pair<std::size_t, Block>> load(std::int64_t now) const {
    std::vector<std::pair<std::size_t, Block>> kept;
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return kept;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    auto state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object() || !state["blocks"].is_array()) return kept;
    for (const auto& entry : state["blocks"]) {
      if (!entry.is_object() || !entry["index"].is_number_unsigned() || !entry["ctx"].is_string() ||
          !entry["expired_at"].is_number_integer())
        continue;
      Block block;
      block.ctx = entry["ctx"].get<std::string>();
      block.expiresAt = entry["expired_at"].get<std::int64_t>();
      // A state of an earlier version has no digest: the block is then read again at mkfile.
      if (entry["sha1"].is_string()) block.digest = crypto::base64Decode(entry["sha1"].get<std::string>()).value_or("");
      if (block.digest.size() != 20) block.digest.clear();
      if (block.expiresAt - kExpiryMargin > now) kept.emplace_back(entry["index"].get<std::size_t>(), std::move(block));
    }
    return kept;
  }

  // Writes the finished blocks' ctxs; a failure to keep them only costs a later resume.
  void save(const std::vector<Block>& blocks) const {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].done())
        list.push_back({{"index", i},
                        {"ctx", blocks[i].ctx},
                        {"expired_at", blocks[i].expiresAt},
                        {"sha1", crypto::base64(blocks[i].digest)}});
    const std::string text = nlohmann::json{{"blocks", list}}.dump();
    const std::string staged = path + ".new";
    ::unlink(staged.c_str());
    FileHandle file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return;
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::unlink(staged.c_str());
      return;
    }
    file.close();
    if (::rename(staged.c_str(), path.c_str()) != 0) ::unlink(staged.c_str());
  }

  void remove() const { ::unlink(path.c_str()); }

 private:
  std::string path;
};

// Removes the state files whose blocks have all expired.
void removeOldStates(const std::string& folder, std::int64_t now) {
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Close> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (!name.ends_with(".json")) continue;
    ResumeState state(folder + "/" + name);
    if (state.load(now).empty()) state.remove();
  }
}

// The answer to a mkblk or bput, checked.
struct BlockAnswer {
  std::string ctx;
  std::uint32_t crc32 = 0;
  std::int64_t offset = 0;
  std::int64_t expiresAt = 0;
};

BlockAnswer readBlockAnswer(const std::string& text) {
  auto answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object() || !answer["ctx"].is_string() || !answer["crc32"].is_number_unsigned() ||
      !answer["offset"].is_number_integer())
    throw StorageError("The service's answer to a block is not understood: " + printableText(text.substr(0, 200)));
  BlockAnswer read;
  read.ctx = answer["ctx"].get<std::string>();
  read.crc32 = answer["crc32"].get<std::uint32_t>();
  read.offset = answer["offset"].get<std::int64_t>();
  if (answer["expired_at"].is_number_integer()) read.expiresAt = answer["expired_at"].get<std::int64_t>();
  return read;
}

bool unchangedFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

std::string uploadStateFolder() { return stateFolder() + "/uploads"; }

namespace {

// One block upload on a caller's loop: blocks, mkfile and what follows go up on
// connections of its own, which events.connect makes. Its owner holds it until done has
// returned; the requests' handlers live in its own connections, and the loop's timers see
// through lifetime whether it is still there.
struct BlockUpload {
  RequestLoop& loop;
  const Account account;
  const ConnectionOptions options;
  const TransferEvents events;
  ConnectionBound* const connections;
  std::string filename;
  std::string key;
  bool overwrite;
  bool absent;
  UploadDone done;

  FileHandle file;
  struct stat before {};
  std::int64_t size = 0;
  std::vector<Block> parts;
  std::vector<Retrier> chunkTries;  // each block's tries of its current chunk
  bool keepState = false;
  std::optional<ResumeState> state;
  std::int64_t acknowledged = 0;  // bytes of blocks the service acknowledged
  std::size_t resumed = 0;
  std::string token;
  std::int64_t chunkSize = 0;
  int jobs = 1;
  std::vector<std::unique_ptr<HttpClient>> clients;
  std::vector<std::shared_ptr<PieceRing>> rings;  // each connection's read-ahead
  std::vector<std::int64_t> inFlight;  // acknowledged of each running chunk
  // The connections this upload uses now: the first always (the run counts it as the
  // file's), the others while the run's bound lets it; busy while a chunk or its retry
  // wait is on it.
  std::vector<char> holding;
  std::vector<char> busy;
  std::int64_t reported = -1;
  bool ended = false;
  bool workBegun = false;

  Lifetime lifetime;  // last, so that it goes first

  BlockUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
              const TransferEvents& events, std::string filename, std::string key, bool overwrite, bool absent,
              UploadDone done)
      : loop(loop), account(account), options(options), events(events), connections(events.connections),
        filename(std::move(filename)), key(std::move(key)), overwrite(overwrite), absent(absent),
        done(std::move(done)) {}
  BlockUpload(const BlockUpload&) = delete;
  BlockUpload& operator=(const BlockUpload&) = delete;

  // Opens the file, finds kept blocks and makes the connections' clients; raises when
  // nothing can begin.
  void prepare() {
    file = FileHandle(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw FileError("Cannot open \"" + filename + "\": " + systemReason());
    if (::fstat(file.get(), &before) != 0) throw FileError("Cannot read \"" + filename + "\": " + systemReason());
    size = before.st_size;
    for (std::int64_t start = 0; start < size; start += kBlockSize) {
      Block block;
      block.start = start;
      block.size = std::min(kBlockSize, size - start);
      parts.push_back(std::move(block));
    }
    chunkTries.assign(parts.size(), Retrier(options.retry, events.onRetry, key));

    // The state is named by everything that must be the same for its ctxs to be of use.
    const std::string folder = uploadStateFolder();
    char* real = ::realpath(filename.c_str(), nullptr);
    const std::string fullPath = real ? real : filename;
    std::free(real);
    crypto::Sha1 name;
    name.update(account.uploadHost.prefix() + "\n" + account.bucket + "\n" + key + "\n" + fullPath + "\n" +
                std::to_string(size) + "\n" + std::to_string(before.st_mtim.tv_sec) + "." +
                std::to_string(before.st_mtim.tv_nsec) + "\n" + (overwrite ? "replace" : "insert"));
    keepState = options.blocks.keepState && makePrivateFolders(folder);
    state.emplace(folder + "/" + name.hexDigest() + ".json");
    if (keepState) removeOldStates(folder, account.clock());

    for (auto& [index, kept] : keepState ? state->load(account.clock()) : std::vector<std::pair<std::size_t, Block>>{}) {
      if (index >= parts.size() || parts[index].done()) continue;
      parts[index].ctx = kept.ctx;
      parts[index].expiresAt = kept.expiresAt;
      parts[index].digest = kept.digest;
      parts[index].offset = parts[index].size;
      acknowledged += parts[index].size;
      ++resumed;
    }
    if (resumed > 0) {
      const std::string text = "resuming: " + std::to_string(resumed) + " of " + std::to_string(parts.size()) +
                               " blocks already sent";
      trace::message(printableText(key) + ": " + text);
      if (events.onNote) events.onNote(key, text);
    }

    token = namedUploadToken(account, key, overwrite);
    chunkSize = std::clamp<std::int64_t>(options.blocks.chunkSize, 1, kBlockSize);
    jobs = std::clamp(options.blocks.blockJobs, 1, 64);
    inFlight.assign(static_cast<std::size_t>(jobs), 0);
    holding.assign(static_cast<std::size_t>(jobs), 0);
    busy.assign(static_cast<std::size_t>(jobs), 0);
    holding[0] = 1;
    for (int i = 0; i < jobs; ++i) {
      clients.push_back(events.connect());
      rings.push_back(std::make_shared<PieceRing>(kPiecesAhead, kReadPiece));
    }
  }

  void report() {
    std::int64_t now = acknowledged;
    for (std::int64_t n : inFlight) now += n;
    if (now != reported && events.onWork) events.onWork(events.connection, WorkMode::Write, now);
    reported = now;
  }

  void begin() {
    workBegun = true;
    if (events.onWorkBegin) events.onWorkBegin(events.connection, WorkMode::Write, size);
    sendBlocks();
  }

  void sendBlocks() {
    report();
    for (int c = 0; c < jobs; ++c) startNext(c);
    if (allDone()) finishBlocks();
  }

  bool allDone() const {
    return std::all_of(parts.begin(), parts.end(), [](const Block& b) { return b.done(); });
  }

  // Connection c for this upload's next chunk, when the run's bound lets it have it.
  bool hold(int c) {
    auto& held = holding[static_cast<std::size_t>(c)];
    if (!held && c > 0 && (!connections || connections->takeExtra())) held = 1;
    return held;
  }
  // The file's own connection was turned away: it is given back to the run, and the
  // upload goes on once the narrower bound has room for it.
  void stepBack() {
    holding[0] = 0;
    connections->stepBack();
    awaitRoom();
  }
  void awaitRoom() {
    loop.after(kRoomPoll, lifetime.guard([this] {
      if (ended) return;
      if (!connections->stepIn()) return awaitRoom();
      holding[0] = 1;
      widen();
    }));
  }
  // Gives a connection past the first back to the run.
  void release(int c) {
    auto& held = holding[static_cast<std::size_t>(c)];
    if (c == 0 || !held) return;
    held = 0;
    if (connections) connections->give();
  }
  // Whether connection c should give way: the run's bound was lowered below what it holds.
  bool narrowing(int c) const { return c > 0 && connections && connections->over(); }
  // Starts blocks left waiting on the connections that are free, as far as the bound lets.
  void widen() {
    for (int c = 0; c < jobs && !ended; ++c)
      if (!busy[static_cast<std::size_t>(c)]) startNext(c);
  }

  // Ends the upload once; the blocks' other requests are dropped.
  void end(std::string answer, std::exception_ptr failure) {
    if (ended) return;
    ended = true;
    for (auto& client : clients) client->abandon();
    for (int c = 1; c < jobs; ++c) release(c);
    // The run gives the file's own connection back as the upload ends.
    if (!holding[0] && connections) connections->rejoin();
    holding[0] = 1;
    if (workBegun && events.onWorkEnd) events.onWorkEnd(events.connection, WorkMode::Write);
    UploadDone told = std::move(done);
    told(failure ? std::string() : std::move(answer), failure);
  }

  void startNext(int c) {
    if (ended) return;
    for (std::size_t b = 0; b < parts.size(); ++b) {
      if (parts[b].taken || parts[b].done()) continue;
      if (!hold(c)) return;
      parts[b].taken = true;
      return sendChunk(c, b);
    }
    release(c);  // nothing left for it
  }

  void sendChunk(int c, std::size_t b) {
    if (ended) return;
    Block& block = parts[b];
    const std::int64_t length = std::min(chunkSize, block.size - block.offset);
    auto body = std::make_shared<FileChunk>(rings[static_cast<std::size_t>(c)], file.get(), block.start + block.offset,
                                            length, filename, block.hash, [&loop = loop] { loop.wake(); });
    // The upload host as configured, whatever host an answer names.
    const std::string url = account.uploadHost.prefix() +
                            (block.offset == 0 ? "/mkblk/" + std::to_string(block.size)
                                               : "/bput/" + block.ctx + "/" + std::to_string(block.offset));
    HttpClient& client = *clients[static_cast<std::size_t>(c)];
    client.clearHeaders();
    client.addHeader("Authorization", "UpToken " + token);
    client.addHeader("Content-Type", "application/octet-stream");
    client.maxAnswerSize = options.maxUploadAnswer;
    // Refers to this upload, which owns the client and outlives its events.
    client.OnWork = [this, c](HttpClient*, WorkMode mode, std::int64_t count) {
      if (mode != WorkMode::Write) return;
      inFlight[static_cast<std::size_t>(c)] = count;
      report();
    };
    busy[static_cast<std::size_t>(c)] = 1;
    try {
      // On this upload's own connection, whose handler goes with it.
      client.startPost(loop, url, *body, [this, c, b, body, length](std::string answer, std::exception_ptr failed) {
        try {
          chunkDone(c, b, *body, length, answer, failed);
        } catch (...) {
          end({}, std::current_exception());
        }
      });
    } catch (...) {
      end({}, std::current_exception());
    }
  }

  void chunkDone(int c, std::size_t b, FileChunk& body, std::int64_t length, const std::string& answer,
                 std::exception_ptr failed) {
    inFlight[static_cast<std::size_t>(c)] = 0;
    busy[static_cast<std::size_t>(c)] = 0;
    if (ended) return;
    Block& block = parts[b];
    if (connections && !failed) connections->succeeded();
    if (connections && isCrowded(failed)) connections->crowded();
    if (!failed) {
      BlockAnswer got = readBlockAnswer(answer);
      if (got.crc32 == body.checksum() && got.offset == block.offset + length) {
        block.ctx = got.ctx;
        block.expiresAt = got.expiresAt;
        block.offset += length;
        chunkTries[b].progressed();
        block.hash = body.blockHash();
        acknowledged += length;
        report();
        if (block.offset < block.size && !narrowing(c)) return sendChunk(c, b);
        if (block.offset < block.size) {
          // The rest of the block waits for a connection within the lowered bound.
          block.taken = false;
          release(c);
          return widen();
        }
        block.digest = block.hash.digest();
        if (keepState) state->save(parts);
        if (allDone()) return finishBlocks();
        if (narrowing(c)) return release(c);
        startNext(c);
        return widen();
      }
      failed = std::make_exception_ptr(
          HttpError("the service's CRC-32 or offset of a chunk of \"" + filename + "\" does not match what was sent")
              .connectionFault());
    }
    if (connections && isCrowded(failed) && connections->limit() > 1) {
      // The service is full: the connection is given up and the block waits for one within
      // the lowered bound, instead of trying again at the same width.
      trace::message(printableText(key) + ": the service is full, fewer connections: " + messageOf(failed));
      block.taken = false;
      if (c > 0) {
        release(c);
        return widen();
      }
      return stepBack();
    }
    std::chrono::milliseconds wait;
    if (statusOf(failed) == kContextRefused && block.offset > 0) {
      // An expired or refused ctx: the block starts again from its first byte.
      trace::message(printableText(key) + ": a block starts again: " + messageOf(failed));
      acknowledged -= block.offset;
      block.offset = 0;
      block.ctx.clear();
      block.hash = crypto::Sha1();
      report();
      // It goes at once unless its chunk failed before; it is said as a retry as well.
      wait = chunkTries[b].restartAfter(failed);
    } else if (auto next = chunkTries[b].retryAfter(failed)) {
      wait = *next;
    } else {
      return end({}, failed);
    }
    busy[static_cast<std::size_t>(c)] = 1;
    loop.after(wait, lifetime.guard([this, c, b] { sendChunk(c, b); }));
  }

  void finishBlocks() {
    if (ended) return;
    struct stat after {};
    if (::fstat(file.get(), &after) != 0 || !unchangedFile(before, after))
      return end({}, std::make_exception_ptr(
                         FileError("\"" + filename + "\" changed while it was uploaded; nothing was made")));
    std::string ctxs;
    for (const Block& block : parts) ctxs += (ctxs.empty() ? "" : ",") + block.ctx;
    auto list = std::make_shared<TextBody>(ctxs, "text/plain");
    const std::string url = account.uploadHost.prefix() + "/mkfile/" + std::to_string(size) + "/key/" +
                            crypto::base64UrlSafe(key) + "/mimeType/" + crypto::base64UrlSafe(mediaTypeFor(filename));
    std::vector<std::string> digests;
    for (Block& block : parts) {
      // A block kept by a state of an earlier version is read for its digest.
      if (block.digest.empty()) block.digest = blockDigestOf(file.get(), block.start, block.size, filename);
      digests.push_back(block.digest);
    }
    const std::string localHash = contentHashOfBlocks(digests);
    auto answer = std::make_shared<std::string>();
    retryOn(
        loop, Retrier(options.retry, events.onRetry, key),
        lifetime.guard([this, list, url, localHash, answer](int tried, RetrySettle settle) {
          // On the upload's first connection, which the run counts as the file's.
          HttpClient& http = *clients.front();
          http.clearHeaders();
          http.addHeader("Authorization", "UpToken " + token);
          http.handleRedirects = false;
          http.quietWork();  // the list of ctxs is none of the file's bytes
          http.maxAnswerSize = options.maxUploadAnswer;
          http.startPost(loop, url, *list, [this, tried, localHash, answer, settle](std::string got, std::exception_ptr failure) {
            *answer = std::move(got);
            // A retried insert-only mkfile whose earlier try made the object: the same content is success.
            if (statusOf(failure) != kKeyExists || tried == 1 || overwrite) return settle(failure);
            startStat(*clients.front(), loop, account, options, account.bucket, key,
                      [this, localHash, answer, settle, failure](const ObjectStat& stored, std::exception_ptr failed) {
                        if (failed || stored.hash != localHash) return settle(failure);
                        *answer = nlohmann::json{{"name", key}, {"size", stored.size}, {"hash", stored.hash}}.dump();
                        settle(nullptr);
                      });
          });
        }),
        lifetime.guard([this, localHash, answer](std::exception_ptr failure) {
          try {
            mkfileDone(localHash, *answer, failure);
          } catch (...) {
            end({}, std::current_exception());
          }
        }));
  }

  void mkfileDone(const std::string& localHash, const std::string& answer, std::exception_ptr failure) {
    if (ended) return;
    const int status = statusOf(failure);
    if (failure && status == kContextRefused && resumed > 0) {
      // A kept ctx the service no longer takes: every block is sent again, once.
      trace::message(printableText(key) + ": the kept blocks were refused, sending them again: " + messageOf(failure));
      state->remove();
      for (Block& block : parts) {
        block.offset = 0;
        block.ctx.clear();
        block.taken = false;
        block.hash = crypto::Sha1();
        block.digest.clear();
      }
      for (Retrier& tries : chunkTries) tries.progressed();
      acknowledged = 0;
      resumed = 0;
      return sendBlocks();
    }
    if (failure) {
      if (status == kContextRefused) state->remove();
      if (status == kKeyExists && !overwrite) failure = std::make_exception_ptr(KeyExistsError(key, statusLineOf(failure)));
      return end({}, failure);
    }
    // A delete of a mismatch goes on this upload's first connection too.
    TransferEvents own = events;
    own.connection = clients.front().get();
    startVerifyUpload(loop, account, options, own, answer, localHash, key, !overwrite || absent,
                      lifetime.guard([this, answer](std::exception_ptr failed) {
                        if (!failed) state->remove();
                        end(answer, failed);
                      }));
  }
};

}  // namespace

std::shared_ptr<void> startBlockUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                                       const TransferEvents& events, const std::string& filename,
                                       const std::string& key, bool overwrite, bool absent, UploadDone done) {
  auto upload = std::make_shared<BlockUpload>(loop, account, options, events, filename, key, overwrite, absent,
                                              std::move(done));
  try {
    upload->prepare();
    upload->begin();
  } catch (...) {
    upload->end({}, std::current_exception());
  }
  return upload;
}

}  // namespace bucketdesk
