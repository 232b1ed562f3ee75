/*
 * Connects a RequestLoop to Qt's event dispatch. The loop asks for sockets, a timer and wake-ups
 * through watch(), arm() and wake(); when Qt reports one of them, deliver() calls back into the
 * loop. The map of watches holds up to two notifiers for a socket, and the eventfd carries
 * wake-ups from other threads.
 */
#include "qtLoopDriver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

QtLoopDriver::QtLoopDriver(bucketdesk::RequestLoop& loop, QObject* parent) : QObject(parent), loop(loop) {
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) throw std::runtime_error(std::string("Cannot make the transfers' wake-up channel: ") + strerror(errno));
  wakeNotifier = new QSocketNotifier(wakeFd, QSocketNotifier::Read, this);
  connect(wakeNotifier, &QSocketNotifier::activated, this, [this] {
    std::uint64_t count = 0;
    // A read returns the counter and sets it to zero; the next one fails because the descriptor
    // does not block, which ends the loop. Several wakes before this point thus lead to one
    // woken() call.
    while (::read(wakeFd, &count, sizeof count) > 0) {
    }
    deliver([this] { this->loop.woken(); });
  });
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  connect(&timer, &QTimer::timeout, this, [this] { deliver([this] { this->loop.timerFired(); }); });
  loop.drive(this);
}

QtLoopDriver::~QtLoopDriver() {
  // Detaches the loop first, while the timer and notifiers it may still call on exist. The wake-up
  // notifier then goes before its descriptor is closed, so that Qt never watches a closed one.
  loop.drive(nullptr);
  delete wakeNotifier;
  ::close(wakeFd);
}

template <typename Call>
void QtLoopDriver::deliver(Call&& call) {
  try {
    call();
  } catch (const std::exception& failure) {
    qCritical("The transfers stopped: %s", failure.what());
  } catch (...) {
    qCritical("The transfers stopped after an unknown failure");
  }
}

void QtLoopDriver::want(QSocketNotifier*& notifier, int fd, QSocketNotifier::Type type, bool wanted) {
  // A direction that was never wanted gets no notifier. One that is no longer wanted is only
  // disabled, so turning it on again is cheap.
  if (!notifier) {
    if (!wanted) return;
    notifier = new QSocketNotifier(fd, type, this);
    const bool readable = type == QSocketNotifier::Read;
    connect(notifier, &QSocketNotifier::activated, this,
            [this, fd, readable] { deliver([&] { loop.socketReady(fd, readable, !readable); }); });
  }
  notifier->setEnabled(wanted);
}

void QtLoopDriver::drop(QSocketNotifier*& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier->disconnect();
  notifier->deleteLater();
  notifier = nullptr;
}

void QtLoopDriver::watch(int fd, bool read, bool write) {
  Watch& watched = watches[fd];
  want(watched.read, fd, QSocketNotifier::Read, read);
  want(watched.write, fd, QSocketNotifier::Write, write);
}

void QtLoopDriver::unwatch(int fd) {
  auto at = watches.find(fd);
  if (at == watches.end()) return;
  drop(at->second.read);
  drop(at->second.write);
  watches.erase(at);
}

void QtLoopDriver::arm(Clock::duration delay) {
  // Rounds up, so the timer does not fire before the loop's time has come: 1.2 ms becomes 2 ms,
  // where cutting off would give 1 ms and an early look.
  timer.start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(delay).count()));
}

void QtLoopDriver::disarm() { timer.stop(); }

void QtLoopDriver::wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}
