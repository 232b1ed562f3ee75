#pragma once

#include <chrono>

namespace bucketdesk {

// How many connections a run of transfers keeps open to the service at once: at most
// `most`; halved (at least 1) when the service turns connections away (a 503 "too many
// connections", a reset at connect) and regained one at a time after successes, so that
// the run narrows instead of retrying every connection at full width. One thread only:
// the request loop's.
class ConnectionBound {
 public:
  explicit ConnectionBound(int most = kDefaultMost);

  static constexpr int kDefaultMost = 16;

  int most() const { return ceiling; }
  // The bound now, and the connections taken under it.
  int limit() const { return bound; }
  int inUse() const { return used; }

  // Takes a connection for a transfer if the bound has room.
  bool take();
  // Takes one more for a transfer that runs already (a block upload's next block), only
  // when no transfer waits for its first connection.
  bool takeExtra();
  // Gives back a connection taken by either.
  void give();
  // A transfer whose connection the service turned away gives it back and waits for
  // room (stepIn), ahead of transfers that have not started; rejoin() takes it back
  // without waiting, for a transfer that ends meanwhile.
  void stepBack();
  bool stepIn();
  void rejoin();
  // Transfers wait to start: extra connections go to them first.
  void waiting(bool any) { transfersWait = any; }
  // A connection shows the service full: the bound is halved, unless more connections than
  // it allows are still out (they were taken under the wider bound that met the refusal).
  void crowded();
  // A request succeeded: after as many successes as the bound is wide, and a second since
  // it last changed, it grows by one.
  void succeeded();
  // Whether a connection taken now would be over the bound (it was lowered since).
  bool over() const { return used > bound; }

 private:
  int ceiling;
  int bound;
  int used = 0;
  int successes = 0;
  int reclaiming = 0;  // transfers stepped back, waiting for room
  std::chrono::steady_clock::time_point changed{};
  bool transfersWait = false;
};

}  // namespace bucketdesk
