#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileHandle.h"

namespace bucketdesk::testing {

// What a FaultyProxy does to the traffic it forwards. Every fault is off by default.
struct NetworkFaults {
  // Added to every piece of data in each direction before it is passed on.
  std::chrono::milliseconds delay{0};
  // Most bytes a second per connection and direction; 0 for no cap.
  std::int64_t rateCap = 0;
  // A connection is reset once this many bytes (both directions together) went through
  // it; 0 never. Only every cutEvery-th connection is cut (1: each one).
  std::int64_t cutAfter = 0;
  int cutEvery = 1;
  // At most this many connections are cut; 0 for no limit.
  int cutTimes = 0;
  // Connections arriving within this time from the start are refused (nothing listens).
  std::chrono::milliseconds refuseFor{0};
  // Every answer503Every-th request (counted over all connections) is answered with 503
  // by the proxy itself and never reaches the service; 0 never.
  int answer503Every = 0;
  // The first answer503First requests are answered with 503 the same way.
  int answer503First = 0;
  // Connections past this many open at once are turned away as the service turns them
  // away past its limit: answered 503 "too many connections from your address" at once
  // and closed; 0 for no limit.
  int connectionLimit = 0;
  // The receive buffer (SO_RCVBUF) of the connections from clients; 0 for the system's.
  // A small one keeps what a client sees acknowledged close to what the proxy has read.
  int receiveBuffer = 0;
  // The proxy stops by itself after this time.
  std::chrono::milliseconds lifetime{std::chrono::seconds(120)};
};

// A loopback TCP proxy in front of a service, on a free port, that misbehaves as told: the
// network of a slow, lossy or overloaded link, for tests and benchmarks. One thread.
class FaultyProxy {
 public:
  FaultyProxy(const std::string& targetAddress, NetworkFaults faults);
  ~FaultyProxy();
  FaultyProxy(const FaultyProxy&) = delete;
  FaultyProxy& operator=(const FaultyProxy&) = delete;

  void stop();
  // Ends a refusal (refuseFor) now: connections are taken from the proxy's next look on.
  void listenNow() { listenAsked = true; }
  // "127.0.0.1:PORT"
  std::string address() const;
  int port() const { return boundPort; }

  // Counts so far: connections accepted, connections cut, requests answered with 503,
  // and the bytes passed on towards the service (request heads and bodies) and back.
  int connections() const { return connectionCount; }
  int cuts() const { return cutCount; }
  int refusedRequests() const { return answered503; }
  std::int64_t bytesToService() const { return upstreamBytes; }
  // The bytes read from clients so far (before any is answered with 503 or delayed).
  std::int64_t bytesFromClients() const { return clientBytes; }
  // Connections open now, each with its client.
  int openConnections() const { return openCount; }
  // Open connections whose client has not closed its end: a client's close is seen at once,
  // while the proxy may still be passing on, under the rate cap, what was sent before it.
  int clientsOpen() const { return clientsOpenCount; }
  // The most connections open at once so far, and those turned away (connectionLimit).
  int mostOpen() const { return mostOpenCount; }
  int turnedAway() const { return turnedAwayCount; }
  std::int64_t bytesToClients() const { return downstreamBytes; }
  // The head of every request seen so far (those answered with 503 included), in order.
  std::vector<std::string> requestHeads() const;

 private:
  void serve();

  std::string target;
  NetworkFaults faults;
  int boundPort = -1;
  FileHandle listener;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenAsked{false};
  std::atomic<int> connectionCount{0};
  std::atomic<int> cutCount{0};
  std::atomic<int> answered503{0};
  std::atomic<std::int64_t> upstreamBytes{0};
  std::atomic<std::int64_t> clientBytes{0};
  std::atomic<int> openCount{0};
  std::atomic<int> clientsOpenCount{0};
  std::atomic<int> mostOpenCount{0};
  std::atomic<int> turnedAwayCount{0};
  std::atomic<std::int64_t> downstreamBytes{0};
  mutable std::mutex headsLock;
  std::vector<std::string> heads;
  std::thread thread;
};

}  // namespace bucketdesk::testing
