#pragma once

#include <QObject>
#include <QString>

#include <cstddef>

class QWidget;
class WindowTransfers;

// Sends a desktop notification through the freedesktop notification service on the
// session bus (org.freedesktop.Notifications); false when there is no session bus.
bool notifyDesktop(const QString& title, const QString& text);

// Tells the desktop when a batch of the window's transfers has ended while the window is
// not the active one: what was done and what failed.
class BatchNotifier : public QObject {
  Q_OBJECT

 public:
  BatchNotifier(WindowTransfers& transfers, QWidget& window);

  // The notification's text for the records from first on: "2 of 3 files done.", then
  // each failed file with its error, and how many were stopped.
  static QString batchText(const WindowTransfers& transfers, std::size_t first);

 private:
  void ended(std::size_t file);
  WindowTransfers& transfers;
  QWidget& window;
  std::size_t first = 0;  // the running batch's first record
  bool running = false;
};
