/*
 * Passes the files of a later start to the window already running, over a local socket, and queues
 * them there for upload. A start calls handOver() first and listen() only when no window answered,
 * because listen() removes whatever socket is at the path. Both check the folder before they touch
 * the socket. The message is a greeting and a string list written by QDataStream; the answer is
 * the single byte "1", sent by take() after onFiles has returned.
 */
#include "singleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "Unit1.h"

namespace {

// What a later start sends before its files, so that nothing else is taken for them.
constexpr quint32 kGreeting = 0x42444b31;  // "BDK1"
constexpr int kConnectMs = 2000;
// How long a later start waits for the window to take its files.
constexpr int kAnswerMs = 10000;

QString socketFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/')) return QFile::decodeName(runtime) + QStringLiteral("/bucketdesk");
  return QStringLiteral("/tmp/bucketdesk-%1").arg(::getuid());
}

// Makes folder when missing; true when it is a folder of the user's that no one else may enter.
bool ownFolder(const QString& folder, QString& trouble) {
  // The result of mkdir is ignored, since the folder usually exists already; the check below
  // decides alone. lstat does not follow a symbolic link, so a link at this path is refused even
  // when it leads to a folder of the user's. The mask 077 covers group and others: 0700 passes,
  // 0755 leaves 055 and is refused.
  const QByteArray path = QFile::encodeName(folder);
  ::mkdir(path.constData(), 0700);
  struct stat status {};
  if (::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
      (status.st_mode & 077) == 0)
    return true;
  trouble = QStringLiteral("%1 is not a folder of this user's own that others cannot enter; "
                           "Bucketdesk does not use the window's socket there.")
                .arg(folder);
  return false;
}

// The uid of the process at the other end of peer; -1 when unknown.
long peerUser(const QLocalSocket& peer) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(static_cast<int>(peer.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return -1;
  return static_cast<long>(credentials.uid);
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  if (server) server->close();
}

QString SingleInstance::socketPath() {
  QByteArray display = qgetenv("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qgetenv("DISPLAY");
  QString name;
  // Other characters, '/' among them, become '_', so the name stays a single path component: the
  // display ":0" gives "window-_0", while "wayland-0" is kept as it is.
  for (char c : display) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? QChar(c) : QChar('_');
  if (name.isEmpty()) name = QStringLiteral("none");
  return socketFolder() + QStringLiteral("/window-") + name;
}

bool SingleInstance::handOver(const QStringList& files) {
  trouble.clear();
  if (!ownFolder(socketFolder(), trouble)) return false;
  const QString path = socketPath();
  struct stat status {};
  // A missing socket is the ordinary case of a first start, so it returns false and leaves
  // problem() empty.
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return false;  // no window runs
  if (!S_ISSOCK(status.st_mode) || status.st_uid != ::getuid()) {
    trouble = QStringLiteral("%1 is not a socket of this user's; no files were handed to it.").arg(path);
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kConnectMs)) return false;  // left by a window that has ended
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  // Both ends fix the same stream version, so that starts built with different Qt 6 releases still
  // read each other's lists.
  out.setVersion(QDataStream::Qt_6_0);
  out << kGreeting << files;
  socket.write(message);
  if (!socket.waitForBytesWritten(kAnswerMs)) return false;
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(kAnswerMs)) {
      trouble = QStringLiteral("The running window did not take the files in time.");
      return false;
    }
  // Only the byte "1" counts as taken; it is written after the window's onFiles has returned.
  return socket.read(1) == "1";
}

bool SingleInstance::listen() {
  trouble.clear();
  if (!ownFolder(socketFolder(), trouble)) return false;
  const QString path = socketPath();
  // Only called when no window answered there: what is left is a dead window's socket.
  QLocalServer::removeServer(path);
  server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    trouble = QStringLiteral("Cannot listen on %1: %2").arg(path, server->errorString());
    return false;
  }
  connect(server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server->nextPendingConnection()) take(peer);
  });
  return true;
}

// Serves one connection. The peer deletes itself once disconnected, whichever side ends the
// connection, and a peer of another user is cut off before a byte of it is read.
void SingleInstance::take(QLocalSocket* peer) {
  connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
  if (peerUser(*peer) != static_cast<long>(::getuid())) {
    peer->abort();
    return;
  }
  connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
    QDataStream in(peer);
    in.setVersion(QDataStream::Qt_6_0);
    // A long list may arrive in several pieces. An incomplete read is rolled back, so the next
    // readyRead starts again from the greeting with all bytes so far.
    in.startTransaction();
    quint32 greeting = 0;
    QStringList files;
    in >> greeting >> files;
    if (!in.commitTransaction()) return;  // more to come
    if (greeting != kGreeting) {
      peer->abort();
      return;
    }
    if (onFiles) onFiles(files);
    peer->write("1");
    peer->flush();
    peer->disconnectFromServer();
  });
}

// Keeps the waiting files in a property of the form, so that calls made while a command runs add
// to one list. If two calls come before the event loop runs, the first start takes the files of
// both and the second finds the list empty and returns.
void uploadWhenIdle(TForm1& form, const QStringList& files) {
  static const char* const kPending = "bucketdesk.pendingUploads";
  form.setProperty(kPending, form.property(kPending).toStringList() + files);
  const auto start = [&form] {
    const QStringList waiting = form.property(kPending).toStringList();
    if (form.isBusy() || waiting.isEmpty()) return;
    // Emptied before the upload is dispatched, so that files arriving during it form a new list
    // and these are not sent twice.
    form.setProperty(kPending, QStringList());
    form.dispatch([&form, waiting] { form.uploadPaths(waiting); });
  };
  // The mark keeps later calls from connecting again; one connection serves all of them. The zero
  // timer starts the upload from the event loop and not from inside the busyChanged signal.
  if (!form.property("bucketdesk.pendingWatched").toBool()) {
    form.setProperty("bucketdesk.pendingWatched", true);
    QObject::connect(&form, &TForm1::busyChanged, &form, [&form, start](bool busy) {
      if (!busy) QTimer::singleShot(0, &form, start);
    });
  }
  QTimer::singleShot(0, &form, start);
}

// Relative paths are resolved against the current folder of the calling process, so this has to
// run before the paths go to another one. The files need not exist.
QStringList absolutePaths(const QStringList& arguments) {
  QStringList paths;
  for (const QString& argument : arguments) paths << QFileInfo(argument).absoluteFilePath();
  return paths;
}
