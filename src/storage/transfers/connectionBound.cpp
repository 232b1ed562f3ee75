// The bound on a run's connections to the service.

#include "connectionBound.h"

#include <algorithm>


namespace bucketdesk {
namespace {

// The bound grows again only this long after it last changed, so that a full service
// meets a wider run now and then, not after every few requests.
constexpr auto kSettle = std::chrono::seconds(1);

}  // namespace

ConnectionBound::ConnectionBound(int most) : ceiling(std::clamp(most, 1, 1024)), bound(ceiling) {}

bool ConnectionBound::take() {
  if (used + reclaiming >= bound) return false;
  ++used;
  return true;
}

bool ConnectionBound::takeExtra() {
  if (transfersWait) return false;
  return take();
}

void ConnectionBound::stepBack() {
  give();
  ++reclaiming;
}

bool ConnectionBound::stepIn() {
  if (used >= bound) return false;
  rejoin();
  return true;
}

void ConnectionBound::rejoin() {
  reclaiming = std::max(0, reclaiming - 1);
  ++used;
}

void ConnectionBound::give() { used = std::max(0, used - 1); }

void ConnectionBound::crowded() {
  successes = 0;
  // Refusals of connections taken under a wider bound are echoes of the one that lowered it.
  if (used > bound) return;
  bound = std::max(1, bound / 2);
  changed = std::chrono::steady_clock::now();
}

void ConnectionBound::succeeded() {
  if (bound >= ceiling) return;
  if (++successes < bound) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - changed < kSettle) return;
  successes = 0;
  ++bound;
  changed = now;
}

}  // namespace bucketdesk
