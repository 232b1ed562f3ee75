#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace bucketdesk::testing {

// While it lives, posts an event every 5 ms from a thread of its own (as input comes
// from the display server) and keeps the longest wait of one to be handled on the
// thread that made it: how long the event loop there was kept from its input.
class PostedDelays : public QObject {
 public:
  using Clock = std::chrono::steady_clock;

  PostedDelays()
      : poster([this] {
          while (!stopping) {
            QCoreApplication::postEvent(this, new Posted(Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PostedDelays() override {
    stopping = true;
    poster.join();
    QCoreApplication::removePostedEvents(this);
  }
  Clock::duration worst() const { return longest; }
  int handled() const { return count; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kType) return QObject::event(e);
    longest = std::max(longest, Clock::now() - static_cast<Posted*>(e)->at);
    ++count;
    return true;
  }

 private:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 36);
  struct Posted : QEvent {
    explicit Posted(Clock::time_point at) : QEvent(kType), at(at) {}
    Clock::time_point at;
  };
  Clock::duration longest{};
  int count = 0;
  std::atomic<bool> stopping{false};
  std::thread poster;
};

}  // namespace bucketdesk::testing
