// TStorageClient::blockUploadAs: a large file sent in blocks, several at once on one
// request loop, resumable from a state file of the blocks already made.

#include "blockUpload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "bucketOps.h"
#include "contentHash.h"
#include "crypto.h"
#include "errors.h"
#include "fileHandle.h"
#include "requestLoop.h"
#include "storageUtils.h"
#include "trace.h"

namespace bucketdesk {
namespace {

// The status of a ctx the service no longer knows, or refuses.
constexpr int kContextRefused = 701;
// The status of an insert-only upload onto a key that exists.
constexpr int kKeyExists = 614;
// A ctx is used only while this much of its life is left.
constexpr std::int64_t kExpiryMargin = 3600;

std::string systemReason() { return std::strerror(errno); }

// One chunk of a file, read from its descriptor as it is sent; its CRC-32 is taken on the way.
class FileChunk : public RequestBody {
 public:
  FileChunk(int fd, std::int64_t start, std::int64_t length, const std::string& path)
      : fd(fd), start(start), length(length), path(path) {}
  std::string contentType() const override { return "application/octet-stream"; }
  std::int64_t size() const override { return length; }
  std::size_t read(char* buffer, std::size_t capacity) override {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(capacity), length - position));
    if (want == 0) return 0;
    ssize_t n;
    do n = ::pread(fd, buffer, want, start + position);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw FileError("Cannot read \"" + path + "\": " + systemReason());
    if (n == 0) throw FileError("\"" + path + "\" became shorter while it was uploaded; nothing was made");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
    position += n;
    return static_cast<std::size_t>(n);
  }
  void rewind() override {
    position = 0;
    crc = crc32(0L, Z_NULL, 0);
  }
  std::uint32_t checksum() const { return static_cast<std::uint32_t>(crc); }

 private:
  int fd;
  std::int64_t start;
  std::int64_t length;
  const std::string& path;
  std::int64_t position = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
};

struct Block {
  std::int64_t start = 0;
  std::int64_t size = 0;
  std::int64_t offset = 0;  // bytes of it the service has acknowledged
  std::string ctx;          // the service's after the last acknowledged chunk
  std::int64_t expiresAt = 0;
  int tries = 0;  // failed tries of the current chunk in a row
  bool taken = false;
  bool done() const { return offset == size && !ctx.empty(); }
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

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
      if (block.expiresAt - kExpiryMargin > now) kept.emplace_back(entry["index"].get<std::size_t>(), block);
    }
    return kept;
  }

  // Writes the finished blocks' ctxs; a failure to keep them only costs a later resume.
  void save(const std::vector<Block>& blocks) const {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].done()) list.push_back({{"index", i}, {"ctx", blocks[i].ctx}, {"expired_at", blocks[i].expiresAt}});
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

// Makes folder and its parents, the last readable by its owner only.
bool makeFolders(const std::string& folder) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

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

int statusOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& http) {
    return http.status();
  } catch (...) {
    return 0;
  }
}

std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return messageWithReason(error);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

std::string uploadStateFolder() {
  std::string base = environment("XDG_STATE_HOME");
  if (base.empty() || base.front() != '/') base = environment("HOME") + "/.local/state";
  return base + "/bucketdesk/uploads";
}

std::string TStorageClient::blockUploadAs(const std::string& _filename, const std::string& _key, bool _overwrite,
                                          bool _absent) {
  FileHandle file(::open(_filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileError("Cannot open \"" + _filename + "\": " + systemReason());
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) throw FileError("Cannot read \"" + _filename + "\": " + systemReason());
  const std::int64_t size = before.st_size;

  std::vector<Block> parts;
  for (std::int64_t start = 0; start < size; start += kBlockSize) {
    Block block;
    block.start = start;
    block.size = std::min(kBlockSize, size - start);
    parts.push_back(block);
  }

  // The state is named by everything that must be the same for its ctxs to be of use.
  const std::string folder = uploadStateFolder();
  char* real = ::realpath(_filename.c_str(), nullptr);
  const std::string fullPath = real ? real : _filename;
  std::free(real);
  crypto::Sha1 name;
  name.update(uploadHost.prefix() + "\n" + scope + "\n" + _key + "\n" + fullPath + "\n" + std::to_string(size) + "\n" +
              std::to_string(before.st_mtim.tv_sec) + "." + std::to_string(before.st_mtim.tv_nsec) + "\n" +
              (_overwrite ? "replace" : "insert"));
  const bool keepState = blocks.keepState && makeFolders(folder);
  ResumeState state(folder + "/" + name.hexDigest() + ".json");
  if (keepState) removeOldStates(folder, clock());

  std::int64_t acknowledged = 0;  // bytes of blocks the service acknowledged
  std::size_t resumed = 0;
  for (auto& [index, kept] : keepState ? state.load(clock()) : std::vector<std::pair<std::size_t, Block>>{}) {
    if (index >= parts.size() || parts[index].done()) continue;
    parts[index].ctx = kept.ctx;
    parts[index].expiresAt = kept.expiresAt;
    parts[index].offset = parts[index].size;
    acknowledged += parts[index].size;
    ++resumed;
  }
  if (resumed > 0) {
    const std::string text = "resuming: " + std::to_string(resumed) + " of " + std::to_string(parts.size()) +
                             " blocks already sent";
    trace::message(printableText(_key) + ": " + text);
    if (OnNote) OnNote(_key, text);
  }

  const std::string token = namedUploadToken(_key, _overwrite);
  const std::int64_t chunkSize = std::clamp<std::int64_t>(blocks.chunkSize, 1, kBlockSize);
  const int jobs = std::clamp(blocks.blockJobs, 1, 64);
  std::vector<std::unique_ptr<HttpClient>> clients;
  std::vector<std::int64_t> inFlight(static_cast<std::size_t>(jobs), 0);  // acknowledged of each running chunk
  std::int64_t reported = -1;
  auto report = [&] {
    std::int64_t now = acknowledged;
    for (std::int64_t n : inFlight) now += n;
    if (now != reported && FOnWork) FOnWork(idhttp.get(), WorkMode::Write, now);
    reported = now;
  };
  for (int i = 0; i < jobs; ++i) {
    auto client = std::make_unique<HttpClient>();
    client->connectTimeout = idhttp->connectTimeout;
    client->stallTimeout = idhttp->stallTimeout;
    client->maxAnswerSize = maxUploadAnswer;
    client->addHeader("Authorization", "UpToken " + token);
    client->addHeader("Content-Type", "application/octet-stream");
    client->OnWork = [&, i](HttpClient*, WorkMode mode, std::int64_t count) {
      if (mode != WorkMode::Write) return;
      inFlight[static_cast<std::size_t>(i)] = count;
      report();
    };
    clients.push_back(std::move(client));
  }

  RequestLoop loop;
  loop.OnPoll = idhttp->OnPoll;
  std::function<void(int)> startNext;
  std::function<void(int, std::size_t)> sendChunk = [&](int c, std::size_t b) {
    Block& block = parts[b];
    const std::int64_t length = std::min(chunkSize, block.size - block.offset);
    auto body = std::make_shared<FileChunk>(file.get(), block.start + block.offset, length, _filename);
    // The upload host as configured, whatever host an answer names.
    const std::string url = uploadHost.prefix() + (block.offset == 0 ? "/mkblk/" + std::to_string(block.size)
                                                                       : "/bput/" + block.ctx + "/" +
                                                                             std::to_string(block.offset));
    clients[static_cast<std::size_t>(c)]->startPost(loop, url, *body, [&, c, b, body, length](std::string answer,
                                                                                                std::exception_ptr failed) {
      inFlight[static_cast<std::size_t>(c)] = 0;
      Block& block = parts[b];
      if (!failed) {
        BlockAnswer got = readBlockAnswer(answer);
        if (got.crc32 == body->checksum() && got.offset == block.offset + length) {
          block.ctx = got.ctx;
          block.expiresAt = got.expiresAt;
          block.offset += length;
          block.tries = 0;
          acknowledged += length;
          report();
          if (block.offset < block.size) return sendChunk(c, b);
          if (keepState) state.save(parts);
          return startNext(c);
        }
        failed = std::make_exception_ptr(
            HttpError("the service's CRC-32 or offset of a chunk of \"" + _filename + "\" does not match what was sent")
                .connectionFault());
      }
      if (statusOf(failed) == kContextRefused && block.offset > 0) {
        // An expired or refused ctx: the block starts again from its first byte.
        trace::message(printableText(_key) + ": a block starts again: " + messageOf(failed));
        acknowledged -= block.offset;
        block.offset = 0;
        block.ctx.clear();
        report();
      } else if (!isTransient(failed) || ++block.tries >= retry.tries) {
        std::rethrow_exception(failed);
      }
      // A block started again after a refused ctx goes at once; it is said as a retry as well.
      std::chrono::milliseconds wait = block.tries == 0 ? std::chrono::milliseconds(0) : retry.waitBefore(block.tries);
      if (OnRetry) OnRetry(_key, wait, messageOf(failed));
      loop.after(wait, [&sendChunk, c, b] { sendChunk(c, b); });
    });
  };
  startNext = [&](int c) {
    for (std::size_t b = 0; b < parts.size(); ++b) {
      if (parts[b].taken || parts[b].done()) continue;
      parts[b].taken = true;
      return sendChunk(c, b);
    }
  };

  if (FOnWorkBegin) FOnWorkBegin(idhttp.get(), WorkMode::Write, size);
  struct EndWork {
    TStorageClient& client;
    ~EndWork() {
      if (client.FOnWorkEnd) client.FOnWorkEnd(client.idhttp.get(), WorkMode::Write);
    }
  } endWork{*this};
  auto sendBlocks = [&] {
    report();
    for (int c = 0; c < jobs; ++c) startNext(c);
    loop.run();
  };
  sendBlocks();

  std::function<std::string()> finishBlocks = [&]() -> std::string {
    struct stat after {};
    if (::fstat(file.get(), &after) != 0 || !sameFile(before, after))
      throw FileError("\"" + _filename + "\" changed while it was uploaded; nothing was made");

    std::string ctxs;
    for (const Block& block : parts) ctxs += (ctxs.empty() ? "" : ",") + block.ctx;
    TextBody list(ctxs, "text/plain");
    const std::string url = uploadHost.prefix() + "/mkfile/" + std::to_string(size) + "/key/" +
                            crypto::base64UrlSafe(_key) + "/mimeType/" + crypto::base64UrlSafe(mediaTypeFor(_filename));
    idhttp->clearHeaders();
    idhttp->addHeader("Authorization", "UpToken " + token);
    idhttp->handleRedirects = false;
    idhttp->maxAnswerSize = maxUploadAnswer;
    std::string answer;
    const std::string localHash = contentHashOfFile(_filename, 2);
    try {
      retrying(_key, [&](int tried) {
        try {
          answer = idhttp->post(url, list);
        } catch (const HttpError& failure) {
          // A retried insert-only mkfile whose earlier try made the object: the same content is success.
          if (failure.status() != kKeyExists || tried == 1 || _overwrite) throw;
          ObjectStat stored = statObject(*this, scope, _key);
          if (stored.hash != localHash) throw;
          answer = nlohmann::json{{"name", _key}, {"size", stored.size}, {"hash", stored.hash}}.dump();
        }
      });
    } catch (const HttpError& failure) {
      if (failure.status() == kContextRefused && resumed > 0) {
        // A kept ctx the service no longer takes: every block is sent again, once.
        trace::message(printableText(_key) + ": the kept blocks were refused, sending them again: " + failure.what());
        state.remove();
        for (Block& block : parts) {
          block.offset = 0;
          block.ctx.clear();
          block.tries = 0;
          block.taken = false;
        }
        acknowledged = 0;
        resumed = 0;
        sendBlocks();
        return finishBlocks();
      }
      if (failure.status() == kContextRefused) state.remove();
      if (failure.status() == kKeyExists && !_overwrite) throw KeyExistsError(_key);
      throw;
    }
    verifyUpload(answer, localHash, _key, !_overwrite || _absent);
    state.remove();
    return answer;
  };
  return finishBlocks();
}

}  // namespace bucketdesk
