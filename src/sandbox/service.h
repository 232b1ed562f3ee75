#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors.h"
#include "objectStore.h"

// The sandbox's HTTP front: HTTP/1.1 over an event loop, one coroutine per connection,
// the routes' answers (routes.h) on top. Idle connections cost no thread; every phase of a
// request has its deadline; a client address, and all clients together, have a bounded
// number of connections, so that accepting never stalls for want of descriptors.
namespace bucketdesk::sandbox {

// The listening address cannot be used; the message says why.
class ListenError : public StorageError {
 public:
  using StorageError::StorageError;
};

// The least bound on body memory: one block's chunk and the buffer it is read through.
constexpr std::int64_t kMinBodyMemory = 8 << 20;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 9400;  // 0 picks a free port
  // A client may pause between its headers and its body, or within the body, this long
  // (a person closing a dialog); an idle connection is kept as long.
  std::chrono::seconds readTimeout{600};
  // The request line and headers must arrive within this time of the request's first byte.
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds writeTimeout{60};
  // Connections from one client address beyond this are refused at once.
  int maxConnectionsPerAddress = 64;
  // Connections in all; 0 sets it from the descriptor limit, leaving room for the store.
  // A new one past it makes the connection that has waited longest for a request close,
  // or is answered 503 at once when none waits.
  int maxConnections = 0;
  // While more than half of maxConnections are open, a connection that has waited this
  // long for a request is closed.
  std::chrono::seconds busyIdleTimeout{30};
  std::int64_t maxSize = std::int64_t{8} << 30;  // bytes of one object
  // Bytes of request bodies held in memory at once, for the whole service; a request past
  // it waits for room up to headerTimeout, then is answered 503.
  std::int64_t maxBodyMemory = std::int64_t{256} << 20;
};

class Service {
 public:
  // store must outlive the service.
  Service(ObjectStore& store, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening socket and returns its port; raises ListenError.
  int bind();
  // Serves until stop(); one line per request goes to standard error.
  void run();
  // Stops accepting and closes idle connections; run() returns once the requests in
  // progress are done. Any thread.
  void stop();

 private:
  struct Server;
  std::unique_ptr<Server> server;
};

}  // namespace bucketdesk::sandbox
