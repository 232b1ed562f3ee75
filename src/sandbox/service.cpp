#include "service.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "blockStore.h"
#include "routes.h"
#include "text.h"

namespace bucketdesk::sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr std::size_t kMaxLoggedPath = 256;
constexpr std::size_t kHeaderLimit = 64 << 10;
constexpr std::size_t kFirstRead = 16 << 10;  // a request's first bytes, usually its whole head
constexpr std::size_t kDropChunk = 64 << 10;
constexpr std::size_t kBodyBlock = 1 << 20;
// The most one sendfile() call moves, so that one download does not hold its loop long.
constexpr std::int64_t kSendfileStep = 4 << 20;
// A download's blocks where sendfile() cannot read the file.
constexpr std::size_t kFileBlock = 256 << 10;
// After an answer sent before its body was read, what the client still sends is read and
// dropped this long, so that it gets to read the answer before the connection closes.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr int kIoThreads = 4;
// Threads for the work that blocks: SQLite, fsync, and the commits that wait for their batch.
constexpr int kBlockingThreads = 64;

// Printable ASCII only, and "\\" escaped too, so that a logged line reads back unambiguously.
std::string loggedPath(std::string_view path) {
  std::string text = escapedBytes(path.substr(0, kMaxLoggedPath),
                                  [](unsigned char c) { return c < 0x20 || c >= 0x7f || c == '\\'; });
  return path.size() > kMaxLoggedPath ? text + "..." : text;
}

// Only the method, the path without its query, the status, the sizes and the time:
// never a header or a query value, which may carry credentials.
void logRequest(const std::string& method, std::string_view target, int status, std::string_view declared,
                std::int64_t sent, std::chrono::steady_clock::time_point start) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1fms", static_cast<double>(micros) / 1000.0);
  std::string path(target.substr(0, target.find('?')));
  std::string line = (method.empty() ? "-" : loggedPath(method)) + " " + (path.empty() ? "-" : loggedPath(path)) +
                     " " + std::to_string(status) + " in=" + (declared.empty() ? "0" : loggedPath(declared)) +
                     " out=" + std::to_string(sent) + " " + elapsed + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The service's own statuses (612, 614...) by the phrases the clients name them with.
std::string reasonFor(int status) {
  if (status >= 600 || status == 298) return std::string(statusReason(status));
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

// The reply to a request the parser refused, by the parser's reason.
Reply replyForParseError(const beast::error_code& error) {
  if (error == http::error::body_limit) return errorReply(413, "the request is larger than the service takes");
  if (error == http::error::header_limit) return errorReply(431, "the request's headers are too large");
  if (error == http::error::bad_content_length)
    return errorReply(400, "the request's Content-Length is not a whole number of bytes");
  return errorReply(400, "the request is malformed: " + error.message());
}

using SteadyClock = std::chrono::steady_clock;

// How often a request waiting for body memory looks again.
constexpr auto kBodyMemoryPoll = std::chrono::milliseconds(2);

// A part of the bound on body memory, given back when this goes.
class BodyMemory {
 public:
  BodyMemory() = default;
  BodyMemory(std::atomic<std::int64_t>& pool, std::int64_t bytes) : pool(&pool), bytes(bytes) {}
  BodyMemory(BodyMemory&& other) noexcept : pool(std::exchange(other.pool, nullptr)), bytes(other.bytes) {}
  BodyMemory& operator=(BodyMemory&& other) noexcept {
    if (this != &other) {
      release();
      pool = std::exchange(other.pool, nullptr);
      bytes = other.bytes;
    }
    return *this;
  }
  ~BodyMemory() { release(); }

 private:
  void release() {
    if (pool) *pool -= bytes;
    pool = nullptr;
  }
  std::atomic<std::int64_t>* pool = nullptr;
  std::int64_t bytes = 0;
};

std::int64_t steadyNow() { return SteadyClock::now().time_since_epoch().count(); }

// The part of one connection that stop() and the connection limit may touch; the stream
// only on the connection's loop.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), fd(stream.socket().native_handle()) {}
  beast::tcp_stream stream;
  const int fd;  // the socket's, which other threads may ask how much waits unread
  std::atomic<bool> idle{true};                      // waiting for a request's first byte
  std::atomic<std::int64_t> idleSince{steadyNow()};  // since when (the accept, or the last answer), on the steady clock
  bool closing = false;  // asked to close to make room; under the server's mutex
};

// Whether connection waits for a request: idle, with no byte of one arrived and still
// unread, so that a request just sent is not closed as idleness.
bool waitsForRequest(const Connection& connection) {
  if (!connection.idle) return false;
  int unread = 0;
  return ::ioctl(connection.fd, FIONREAD, &unread) != 0 || unread == 0;
}

// Of the 256 descriptors that a limit set from the descriptor limit leaves, those that
// connections still closing may hold; the rest is the store's.
constexpr std::int64_t kCloseSlack = 128;

// Connections that the descriptor limit leaves room for, beside the store's files, the
// database and the blocking threads' open objects.
int connectionLimit(int configured) {
  if (configured > 0) return configured;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 65536;
  const auto soft = static_cast<std::int64_t>(std::min<rlim_t>(files.rlim_cur, 1 << 24));
  return static_cast<int>(soft > 512 ? soft - 256 : std::max<std::int64_t>(soft / 2, 1));
}

// A short answer that fits any socket buffer, sent without waiting before the close.
std::string refusalOf(const std::string& reason) {
  std::string body = errorReply(503, reason).body;
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

struct Service::Server {
  Server(ObjectStore& store, ServiceOptions options)
      : store(store), options(std::move(options)), limit(connectionLimit(this->options.maxConnections)),
        closeSlack(this->options.maxConnections > 0 ? 0 : kCloseSlack),
        loops(kIoThreads), blocking(kBlockingThreads), acceptor(loops[0]) {
    // Each loop runs on one thread and keeps running until stop(), connections or not.
    for (auto& loop : loops) running.emplace_back(loop.get_executor());
  }

  ~Server() { blocking.join(); }

  // Runs f on a blocking thread and resumes with its reply; a failure becomes its reply.
  template <class F, class R = std::invoke_result_t<F&>>
  awaitable<R> offload(F f) {
    co_return co_await asio::co_spawn(
        blocking.get_executor(),
        [f = std::move(f)]() mutable -> awaitable<R> {
          try {
            co_return f();
          } catch (...) {
            co_return R(replyFor(std::current_exception()));
          }
        },
        asio::use_awaitable);
  }

  // Takes bytes of the bound on body memory, waiting while other requests hold it; false
  // when not enough came free within the header timeout.
  awaitable<bool> takeBodyMemory(std::int64_t bytes) {
    const auto deadline = SteadyClock::now() + options.headerTimeout;
    while (true) {
      std::int64_t held = bodyMemory.load();
      while (held + bytes <= options.maxBodyMemory)
        if (bodyMemory.compare_exchange_weak(held, held + bytes)) co_return true;
      if (SteadyClock::now() >= deadline || stopping) co_return false;
      asio::steady_timer pause(co_await asio::this_coro::executor, kBodyMemoryPoll);
      beast::error_code error;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
  }

  enum class Admission { Admitted, AddressFull, ServiceFull };

  // Counts the connection against its address and the limit. At the limit, the connection
  // that has waited longest for a request is asked to close to make room; when none waits,
  // the new one is refused.
  Admission admit(const asio::ip::address& address, const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = perAddress.find(address);
    if (found != perAddress.end() && found->second >= options.maxConnectionsPerAddress) return Admission::AddressFull;
    if (static_cast<std::int64_t>(connections.size()) - leaving >= limit) {
      std::shared_ptr<Connection> longest;
      for (const auto& open : connections)
        if (!open->closing && waitsForRequest(*open) && (!longest || open->idleSince < longest->idleSince))
          longest = open;
      if (!longest) return Admission::ServiceFull;
      closeIdle(longest);
    }
    ++perAddress[address];
    connections.insert(connection);
    return Admission::Admitted;
  }

  // Closes connection if it still waits for a request once its loop gets to it; the
  // server's mutex is held.
  void closeIdle(const std::shared_ptr<Connection>& connection) {
    connection->closing = true;
    ++leaving;
    asio::post(connection->stream.get_executor(), [this, connection] {
      if (waitsForRequest(*connection)) {
        beast::error_code ignored;
        connection->stream.socket().close(ignored);
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);  // a request came first: it stays
      if (std::exchange(connection->closing, false)) --leaving;
    });
  }

  void release(const asio::ip::address& address, const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    if (--perAddress[address] == 0) perAddress.erase(address);
    if (std::exchange(connection->closing, false)) --leaving;
    connections.erase(connection);
  }

  // While more than half the limit is open, closes the connections that have waited for
  // a request longer than busyIdleTimeout; looks every second, or sooner for a shorter one.
  awaitable<void> sweepLoop() {
    const auto timeout = std::chrono::duration_cast<SteadyClock::duration>(options.busyIdleTimeout);
    const auto every = std::min<SteadyClock::duration>(std::chrono::seconds(1), timeout / 2);
    while (!stopping) {
      sweepTimer.expires_after(every);
      beast::error_code error;
      co_await sweepTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (error || stopping) co_return;
      std::lock_guard<std::mutex> lock(mutex);
      if (static_cast<std::int64_t>(connections.size()) - leaving <= limit / 2) continue;
      const std::int64_t before = steadyNow() - timeout.count();
      for (const auto& open : connections)
        if (!open->closing && waitsForRequest(*open) && open->idleSince <= before) closeIdle(open);
    }
  }

  // Removes expired blocks while serving, whether or not uploads arrive.
  awaitable<void> blockSweepLoop() {
    while (!stopping) {
      blockSweepTimer.expires_after(std::chrono::seconds(store.blocks().sweepInterval()));
      beast::error_code error;
      co_await blockSweepTimer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (stopping) co_return;
      asio::post(blocking, [this] {
        try {
          store.blocks().removeExpired(static_cast<std::int64_t>(std::time(nullptr)));
        } catch (const std::exception& failure) {
          std::fprintf(stderr, "bucketdesk-sandbox: sweeping blocks: %s\n", failure.what());
        }
      });
    }
  }

  // True while connections asked to close still hold the descriptors the next one needs.
  bool waitingForCloses() {
    std::lock_guard<std::mutex> lock(mutex);
    return leaving > 0 && static_cast<std::int64_t>(connections.size()) >= limit + closeSlack;
  }

  awaitable<void> acceptLoop() {
    while (true) {
      beast::error_code error;
      // The closes made for room run on the connections' loops: accepting waits the moment
      // they take rather than running past the descriptors the limit leaves.
      while (waitingForCloses() && !stopping) {
        asio::steady_timer pause(loops[0], std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      // Connections go round the loops; each stays on its loop, so it needs no strand.
      asio::io_context& loop = loops[accepted++ % loops.size()];
      tcp::socket socket = co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) {
        // Out of descriptors, say: the next accept may work once connections have closed.
        std::fprintf(stderr, "bucketdesk-sandbox: accept: %s\n", error.message().c_str());
        asio::steady_timer pause(loops[0], std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        continue;
      }
      socket.set_option(tcp::no_delay(true), error);
      auto address = socket.remote_endpoint(error).address();
      if (error) continue;
      auto connection = std::make_shared<Connection>(std::move(socket));
      Admission admission = admit(address, connection);
      if (admission != Admission::Admitted) {
        static const std::string addressFull = refusalOf("too many connections from your address");
        static const std::string serviceFull = refusalOf("the service has too many connections; try again shortly");
        const std::string& refusal = admission == Admission::AddressFull ? addressFull : serviceFull;
        auto& refused = connection->stream.socket();
        (void)::send(refused.native_handle(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        refused.close(error);
        continue;
      }
      auto executor = connection->stream.get_executor();
      asio::co_spawn(executor, serveConnection(connection, address), asio::detached);
    }
  }

  awaitable<void> serveConnection(std::shared_ptr<Connection> connection, asio::ip::address address) {
    try {
      co_await serveRequests(*connection);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bucketdesk-sandbox: connection: %s\n", error.what());
    }
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.close();
    release(address, connection);
  }

  // Serves requests on one connection until it closes, fails, or an answer closes it.
  awaitable<void> serveRequests(Connection& connection) {
    beast::tcp_stream& stream = connection.stream;
    beast::flat_buffer buffer;
    // Idle since the accept at first: the order of the connections' waits is that of
    // their arrival, whichever loop gets to its connection first.
    bool answered = false;
    while (true) {
      beast::error_code error;
      if (buffer.size() == 0) {
        if (answered) connection.idleSince = steadyNow();
        connection.idle = true;
        if (stopping) co_return;
        stream.expires_after(options.readTimeout);
        std::size_t got = co_await stream.async_read_some(buffer.prepare(kFirstRead),
                                                          asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;  // closed, idle too long, or stopped
        buffer.commit(got);
      }
      connection.idle = false;
      answered = true;
      auto start = std::chrono::steady_clock::now();

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(static_cast<std::uint64_t>(payloadLimit(options.maxSize)));
      // The whole head within the header deadline of its first byte.
      stream.expires_after(options.headerTimeout);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      if (error == beast::error::timeout || error == http::error::end_of_stream ||
          error == asio::error::eof || error == asio::error::connection_reset)
        co_return;
      if (error) {
        Reply reply = replyForParseError(error);
        co_await answer(stream, reply, 11, false, true);
        logRequest("-", "-", reply.status, "", static_cast<std::int64_t>(reply.body.size()), start);
        co_return;
      }

      auto& header = parser.get();
      RequestHead head;
      head.method = std::string(header.method_string());
      head.target = std::string(header.target());
      for (const auto& field : header)
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      std::string declared = head.header("Content-Length");
      // A body in any transfer coding but chunked alone cannot be read: refused before it.
      std::string coding = head.header("Transfer-Encoding");
      if (!coding.empty() && asciiLower(trimmed(coding)) != "chunked") {
        Reply reply = errorReply(501, "the service takes no transfer coding but chunked");
        std::int64_t sent = co_await answer(stream, reply, header.version(), false, true);
        logRequest(head.method, head.target, reply.status, declared, sent, start);
        co_return;
      }
      auto announced = parser.content_length();
      bool raw = announced.has_value() && !header.chunked();
      std::uint64_t left = raw ? *announced : 0;
      bool complete = raw ? left == 0 : parser.is_done();
      Route route = routeOf(head);
      // A request that its head shows not to be allowed is answered before any more of its
      // body is read, and no buffer is made for that body.
      if (!complete) {
        std::optional<Reply> refusal;
        if (route != Route::Upload)
          refusal = co_await offload([&] { return refusalFromHead(store, route, head); });
        if (refusal) {
          std::int64_t sent = co_await answer(stream, *refusal, header.version(), false, true);
          logRequest(head.method, head.target, refusal->status, declared, sent, start);
          co_return;
        }
      }
      // The body's buffer, and the whole of a body read before its answer, count against
      // one bound for the service; past it the request waits, or is answered 503.
      const bool streamed = route == Route::Upload || route == Route::MakeBlock || route == Route::PutBlock;
      const std::size_t wholeBody = streamed ? 0 : bodyLimit(route);
      const std::size_t blockSize =
          raw ? static_cast<std::size_t>(std::min<std::uint64_t>(kBodyBlock, left)) : kBodyBlock;
      BodyMemory held;
      std::unique_ptr<char[]> block;
      if (!complete) {
        const auto charge = static_cast<std::int64_t>(
            blockSize + (raw ? static_cast<std::size_t>(std::min<std::uint64_t>(wholeBody, left)) : wholeBody));
        if (!co_await takeBodyMemory(charge)) {
          Reply busy = errorReply(503, "the service is receiving too many request bodies at once; try again shortly");
          std::int64_t sent = co_await answer(stream, busy, header.version(), false, true);
          logRequest(head.method, head.target, busy.status, declared, sent, start);
          co_return;
        }
        held = BodyMemory(bodyMemory, charge);
        block = std::make_unique_for_overwrite<char[]>(blockSize);
      }
      if (beast::iequals(head.header("Expect"), "100-continue")) {
        http::response<http::empty_body> goOn{http::status::continue_, header.version()};
        stream.expires_after(options.writeTimeout);
        co_await http::async_write(stream, goOn, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
      }

      // Hands the next piece of the body to consume(bytes); false once the body has ended
      // (complete is then true) or failed. A body of known length is read straight into
      // block, in large reads; a chunked one goes through the parser.
      auto nextPiece = [&](auto consume) -> awaitable<bool> {
        if (complete) co_return false;
        // A body may pause for the read deadline between any two pieces.
        stream.expires_after(options.readTimeout);
        if (raw) {
          auto room = asio::buffer(block.get(), static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, left)));
          std::size_t got = 0;
          if (buffer.size() > 0) {
            got = asio::buffer_copy(room, buffer.data());
            buffer.consume(got);
          } else {
            got = co_await stream.async_read_some(room, asio::redirect_error(asio::use_awaitable, error));
          }
          left -= got;
          complete = left == 0;
          if (got > 0) consume(std::string_view(block.get(), got));
          co_return !error;
        }
        header.body().data = block.get();
        header.body().size = blockSize;
        co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        if (error == http::error::need_buffer) error = {};
        std::size_t got = blockSize - header.body().size;
        complete = parser.is_done();
        if (got > 0) consume(std::string_view(block.get(), got));
        co_return !error;
      };

      Reply reply;
      if (route == Route::Upload) {
        std::optional<UploadForm> form;
        try {
          form.emplace(store, options.maxSize, head);
          while (!form->failed() && co_await nextPiece([&](std::string_view bytes) { form->feed(bytes); })) {
          }
          if (!complete && !form->failed()) {
            reply = error == http::error::body_limit
                        ? errorReply(413, "the upload is larger than the limit of " + std::to_string(options.maxSize) +
                                              " bytes")
                        : errorReply(400, "the upload was cut off");
          } else if (form->failed()) {
            reply = form->finish();  // raises the failure
          } else {
            reply = co_await offload([&] { return form->finish(); });
          }
        } catch (...) {
          reply = replyFor(std::current_exception());
        }
        // A form that failed early goes (and its staged bytes with it) before the answer.
        form.reset();
      } else if (route == Route::MakeBlock || route == Route::PutBlock) {
        // A block's chunk goes to its file piece by piece, on a blocking thread.
        std::unique_ptr<BlockWrite> write;
        const std::int64_t length = raw ? static_cast<std::int64_t>(*announced) : -1;
        reply = co_await offload([&] {
          write = startBlockWrite(store, route, head, length);
          return Reply{};
        });
        std::string_view piece;
        while (write && reply.status == 200 && co_await nextPiece([&](std::string_view bytes) { piece = bytes; })) {
          if (piece.empty()) continue;
          reply = co_await offload([&] {
            write->feed(piece);
            return Reply{};
          });
          piece = {};
        }
        if (write && reply.status == 200) {
          if (!complete)
            reply = error == http::error::body_limit ? errorReply(413, "the request is larger than the service takes")
                                                     : errorReply(400, "the request's body ended early");
          else
            reply = co_await offload([&] { return blockWritten(head, *write); });
        }
        write.reset();
      } else {
        // The other requests have small bodies, if any: read in full, then answered.
        std::string body;
        const std::size_t limit = bodyLimit(route);
        if (raw && left <= limit) body.reserve(static_cast<std::size_t>(left));
        bool tooLarge = false;
        while (co_await nextPiece([&](std::string_view bytes) {
          tooLarge = tooLarge || body.size() + bytes.size() > limit;
          if (!tooLarge) body.append(bytes);
        })) {
          if (tooLarge) break;
        }
        if (tooLarge || error == http::error::body_limit) {
          reply = bodyTooLarge(route);
        } else if (!complete) {
          reply = errorReply(400, "the request's body ended early");
        } else {
          switch (route) {
            case Route::Listing: reply = co_await offload([&] { return listing(store, head, body); }); break;
            case Route::Buckets: reply = co_await offload([&] { return bucketList(store, head, body); }); break;
            case Route::Delete:
            case Route::Move:
            case Route::Copy: reply = co_await offload([&] { return objectOp(store, head, body); }); break;
            case Route::Batch: reply = co_await offload([&] { return batch(store, head, body); }); break;
            case Route::Download: reply = co_await offload([&] { return download(store, head); }); break;
            case Route::Stat: reply = co_await offload([&] { return statObject(store, head, body); }); break;
            case Route::MakeFile:
              reply = co_await offload([&] { return makeFile(store, head, body, options.maxSize); });
              break;
            default: reply = notAllowed(); break;
          }
        }
      }

      reply.headOnly = head.method == "HEAD";
      // Any answer sent before its body was read in full closes the connection.
      bool keepAlive = complete && parser.keep_alive() && !stopping;
      std::int64_t sent = co_await answer(stream, reply, header.version(), keepAlive, !complete);
      logRequest(head.method, head.target, reply.status, declared, sent, start);
      if (!reply.leftovers.empty())
        asio::post(blocking, [leftovers = std::move(reply.leftovers)]() mutable {
          for (FileRemoval& leftover : leftovers) leftover.run();
        });
      if (sent < 0 || !keepAlive) co_return;
    }
  }

  // Writes reply; returns the body bytes sent, or -1 when the connection failed. With
  // linger, the client's further bytes are read and dropped for a moment afterwards.
  // Waits until socket takes more bytes, for at most the write timeout.
  awaitable<void> writable(tcp::socket& socket, beast::error_code& error) {
    asio::steady_timer timer(socket.get_executor(), options.writeTimeout);
    timer.async_wait([&socket](const beast::error_code& expired) {
      if (!expired) socket.cancel();
    });
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, error));
    timer.cancel();
  }

  // Sends the bytes of slice, counting them in sent; a file that shrank ends it early.
  awaitable<void> sendSlice(beast::tcp_stream& stream, FileSlice& slice, std::int64_t& sent, beast::error_code& error) {
    // The kernel moves the file's bytes to the socket itself (sendfile), whole answers and
    // ranges alike: none pass through this process, and memory does not grow with the object.
    tcp::socket& socket = stream.socket();
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, error);
    off_t offset = static_cast<off_t>(slice.offset);
    std::int64_t done = 0;
    bool copyInstead = false;  // a file that sendfile() cannot read from
    while (!error && !copyInstead && done < slice.length) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kSendfileStep, slice.length - done));
      const ssize_t n = ::sendfile(socket.native_handle(), slice.file.get(), &offset, want);
      if (n > 0) {
        done += n;
      } else if (n == 0) {
        break;  // the file shrank: the client sees a short body
      } else if (errno == EAGAIN) {
        co_await writable(socket, error);
      } else if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
        copyInstead = true;
      } else if (errno != EINTR) {
        error = beast::error_code(errno, beast::system_category());
      }
    }
    if (copyInstead) {
      // The bytes go in blocks, read as they are sent.
      std::vector<char> chunk(
          static_cast<std::size_t>(std::min<std::int64_t>(kFileBlock, std::max<std::int64_t>(slice.length, 1))));
      while (!error && done < slice.length) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), slice.length - done));
        ssize_t n = ::pread(slice.file.get(), chunk.data(), want, slice.offset + done);
        if (n <= 0) break;
        stream.expires_after(options.writeTimeout);
        co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (!error) done += n;
      }
    }
    sent += done;
  }

  awaitable<std::int64_t> answer(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keepAlive,
                                 bool linger) {
    http::response<http::empty_body> head;
    head.version(version);
    head.result(static_cast<unsigned>(reply.status));
    head.reason(reasonFor(reply.status));
    head.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) head.set(name, value);
    std::int64_t length = static_cast<std::int64_t>(reply.body.size());
    if (!reply.files.empty()) {
      length = 0;
      for (const FileSlice& slice : reply.files) length += slice.length;
    }
    head.content_length(static_cast<std::uint64_t>(length));
    head.keep_alive(keepAlive);

    beast::error_code error;
    stream.expires_after(options.writeTimeout);
    std::int64_t sent = 0;
    if (reply.files.empty() && !reply.headOnly) {
      // The head and a body held in memory go out together, in one write.
      http::response<http::string_body> whole(std::move(head.base()), std::move(reply.body));
      co_await http::async_write(stream, whole, asio::redirect_error(asio::use_awaitable, error));
      if (!error) sent = length;
    } else {
      // A HEAD's answer: the head a GET would have had, Content-Length included, no body.
      http::response_serializer<http::empty_body> serializer(head);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
    }
    for (std::size_t i = 0; !error && !reply.headOnly && i < reply.files.size(); ++i) {
      const std::int64_t before = sent;
      co_await sendSlice(stream, reply.files[i], sent, error);
      if (!error && sent - before < reply.files[i].length) error = asio::error::broken_pipe;
    }
    if (error) co_return -1;
    if (linger) {
      stream.socket().shutdown(tcp::socket::shutdown_send, error);
      stream.expires_after(kLinger);
      // What is dropped is never looked at: the connections of a loop share one buffer.
      static thread_local std::vector<char> dropped(kDropChunk);
      while (!error)
        co_await stream.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, error));
    }
    co_return sent;
  }

  // Stops accepting, closes the connections that wait for a request; the others end
  // after their answer.
  void stop() {
    asio::post(loops[0], [this] {
      stopping = true;
      running.clear();
      beast::error_code ignored;
      acceptor.close(ignored);
      sweepTimer.cancel();
      blockSweepTimer.cancel();
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& connection : connections)
        asio::post(connection->stream.get_executor(), [connection] {
          if (connection->idle) connection->stream.socket().close();
        });
    });
  }

  ObjectStore& store;
  ServiceOptions options;
  const std::int64_t limit;       // connections in all
  const std::int64_t closeSlack;  // descriptors of connections closing, beyond the limit
  std::vector<asio::io_context> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> running;
  std::size_t accepted = 0;
  asio::thread_pool blocking;
  tcp::acceptor acceptor;
  asio::steady_timer sweepTimer{loops[0]};
  asio::steady_timer blockSweepTimer{loops[0]};
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> bodyMemory{0};  // bytes of the bound on body memory taken
  std::mutex mutex;
  std::map<asio::ip::address, int> perAddress;
  std::set<std::shared_ptr<Connection>> connections;
  std::int64_t leaving = 0;  // connections asked to close that have not yet
};

Service::Service(ObjectStore& store, ServiceOptions options)
    : server(std::make_unique<Server>(store, std::move(options))) {}

Service::~Service() = default;

int Service::bind() {
  const auto& options = server->options;
  std::string shown = options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
  auto fail = [&](const std::string& reason) {
    return ListenError("cannot listen on " + shown + ":" + std::to_string(options.port) + ": " + reason);
  };
  beast::error_code error;
  tcp::resolver resolver(server->loops[0]);
  auto found = resolver.resolve(options.host, std::to_string(options.port),
                                tcp::resolver::numeric_service | tcp::resolver::passive, error);
  if (error || found.empty()) throw fail(error ? error.message() : "no such address");
  tcp::endpoint endpoint = found.begin()->endpoint();
  auto& acceptor = server->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // SO_REUSEADDR, not SO_REUSEPORT: a second service on a taken port must fail.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw fail(error.message());
  }
  return acceptor.local_endpoint().port();
}

void Service::run() {
  asio::co_spawn(server->loops[0], server->acceptLoop(), asio::detached);
  asio::co_spawn(server->loops[0], server->sweepLoop(), asio::detached);
  asio::co_spawn(server->loops[0], server->blockSweepLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < server->loops.size(); ++i) threads.emplace_back([this, i] { server->loops[i].run(); });
  server->loops[0].run();
  for (auto& thread : threads) thread.join();
}

void Service::stop() { server->stop(); }

}  // namespace bucketdesk::sandbox
