#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>

#include "requestLoop.h"

// Runs a RequestLoop on the Qt event loop of the calling thread: a QSocketNotifier per
// socket and direction libcurl waits for, one QTimer for the loop's next look, and an
// eventfd that other threads' wake() writes to. The loop's handlers run from Qt's event
// dispatch, so the window goes on handling input while requests run. Made after the loop
// and destroyed before it; the loop is driven from construction on.
class QtLoopDriver : public QObject, public bucketdesk::LoopDriver {
 public:
  explicit QtLoopDriver(bucketdesk::RequestLoop& loop, QObject* parent = nullptr);
  ~QtLoopDriver() override;

  void watch(int fd, bool read, bool write) override;
  void unwatch(int fd) override;
  void arm(Clock::duration delay) override;
  void disarm() override;
  void wake() override;

 private:
  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };
  // The notifier for fd in one direction, made on first use, enabled as wanted.
  void want(QSocketNotifier*& notifier, int fd, QSocketNotifier::Type type, bool wanted);
  // A notifier that may be emitting right now goes once control is back in the event loop.
  static void drop(QSocketNotifier*& notifier);
  // Calls into the loop; a failure its OnFailure does not take is reported, not thrown
  // through Qt's event dispatch.
  template <typename Call>
  void deliver(Call&& call);

  bucketdesk::RequestLoop& loop;
  std::map<int, Watch> watches;
  QTimer timer;
  int wakeFd = -1;
  QSocketNotifier* wakeNotifier = nullptr;
};
