#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QLocalServer;
class QLocalSocket;
class TForm1;

// One window per user and display. The first start listens on a local socket of the
// user's own; a later start hands its files to it (handOver) and exits. The socket lives
// in a folder only the user may enter ($XDG_RUNTIME_DIR/bucketdesk, else
// /tmp/bucketdesk-UID), is named after the display, and is used only when the folder and
// the socket are the user's; the window takes files only from a peer of the same user.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // The socket's path for this user and display ($WAYLAND_DISPLAY, else $DISPLAY).
  static QString socketPath();

  // Hands files (absolute paths) to the window running for this user and display and
  // waits until it has taken them; false when none runs. A socket or folder that is not
  // the user's is refused: false, with the reason in problem().
  bool handOver(const QStringList& files);
  // Listens for later starts; false with the reason in problem() when it cannot.
  bool listen();
  const QString& problem() const { return trouble; }

  // Told with the files of each later start (maybe none: a start without files), on the
  // event loop; the later start is answered once it returns, so what it keeps for good
  // (the queue file) survives a kill from then on. It must not wait for a transfer.
  std::function<void(const QStringList& files)> onFiles;

 private:
  void take(QLocalSocket* peer);
  QLocalServer* server = nullptr;
  QString trouble;
};

// Uploads files into the folder form shows, now or, while a command runs, as soon as it
// has ended; files handed over meanwhile join them.
void uploadWhenIdle(TForm1& form, const QStringList& files);

// The paths of arguments as absolute paths (relative ones against the current folder).
QStringList absolutePaths(const QStringList& arguments);
