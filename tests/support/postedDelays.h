#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "readyWait.h"

namespace bucketdesk::testing {

// While it lives, posts an event every 5 ms from a thread of its own (as input comes
// from the display server) and keeps the longest wait of one to be handled on the
// thread that made it: how long the event loop there was kept from its input, less the time
// that thread waited for a core (other programs on a loaded machine); worstWall() with it.
class PostedDelays : public QObject {
 public:
  using Clock = std::chrono::steady_clock;

  PostedDelays()
      : owner(currentThreadId()), poster([this] {
          while (!stopping) {
            const std::chrono::nanoseconds ready = readyWaitOf(owner);
            QCoreApplication::postEvent(this, new Posted(Clock::now(), ready));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PostedDelays() override {
    stopping = true;
    poster.join();
    QCoreApplication::removePostedEvents(this);
  }
  Clock::duration worst() const { return longest; }
  Clock::duration worstWall() const { return longestWall; }
  int handled() const { return count; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kType) return QObject::event(e);
    const auto* posted = static_cast<Posted*>(e);
    const Clock::duration waited = Clock::now() - posted->at;
    longestWall = std::max(longestWall, waited);
    longest = std::max(longest, ownPartOf(waited, posted->ready, readyWaitOf(owner)));
    ++count;
    return true;
  }

 private:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 36);
  struct Posted : QEvent {
    Posted(Clock::time_point at, std::chrono::nanoseconds ready) : QEvent(kType), at(at), ready(ready) {}
    Clock::time_point at;
    std::chrono::nanoseconds ready;
  };
  Clock::duration longest{}, longestWall{};
  int count = 0;
  const pid_t owner;
  std::atomic<bool> stopping{false};
  std::thread poster;
};

}  // namespace bucketdesk::testing
