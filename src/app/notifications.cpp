/*
 * Sends one desktop notification over D-Bus when a run of transfers ends while the window is
 * inactive. The start signal marks the run's first record, and later state changes rescan the
 * records from there until none is pending. The text is then built from their final states. The
 * start signal has to arrive before the run's records are added.
 */
#include "notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include "windowTransfers.h"

namespace {

// Failed files named in one notification; the rest are counted.
constexpr qsizetype kNamedFailures = 5;

// The member function of the same name hides this one inside BatchNotifier, so it is called there
// as ::ended.
bool ended(bucketdesk::TransferState state) {
  return state == bucketdesk::TransferState::Done || state == bucketdesk::TransferState::Failed ||
         state == bucketdesk::TransferState::Cancelled;
}

}  // namespace

// True means only that the message was queued on the bus, not that a notification was shown.
bool notifyDesktop(const QString& title, const QString& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage notify =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                     QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
  notify << QStringLiteral("Bucketdesk") << 0u << QStringLiteral("org.bucketdesk.Bucketdesk") << title << text
         << QStringList() << QVariantMap() << -1;
  // Not waited for: without a notification service the bus answers with an error nobody reads.
  return bus.send(notify);
}

BatchNotifier::BatchNotifier(WindowTransfers& transfers, QWidget& window)
    : QObject(&window), transfers(transfers), window(window) {
  connect(&transfers, &WindowTransfers::batchStarted, this, [this] {
    if (running) return;  // a batch started by another one belongs to it
    running = true;
    // With 4 records present the run begins at index 4, the next one added.
    first = this->transfers.size();
  });
  connect(&transfers, &WindowTransfers::stateChanged, this, &BatchNotifier::ended);
}

void BatchNotifier::ended(std::size_t file) {
  // A state change of a record older than the run cannot end it.
  if (!running || file < first) return;
  for (std::size_t each = first; each < transfers.size(); ++each)
    if (!::ended(transfers.state(each))) return;
  // Cleared before the window check, so a run that ends unannounced still lets the next one set
  // its own first record.
  running = false;
  if (window.isActiveWindow()) return;
  notifyDesktop(tr("Bucketdesk: transfers ended"), batchText(transfers, first));
}

QString BatchNotifier::batchText(const WindowTransfers& transfers, std::size_t first) {
  qsizetype done = 0, stopped = 0;
  QStringList failures;
  for (std::size_t file = first; file < transfers.size(); ++file) {
    const bucketdesk::TransferState state = transfers.state(file);
    if (state == bucketdesk::TransferState::Done) ++done;
    if (state == bucketdesk::TransferState::Cancelled) ++stopped;
    if (state == bucketdesk::TransferState::Failed)
      failures << tr("%1: %2").arg(QString::fromStdString(transfers.record(file).name),
                                   QString::fromStdString(transfers.record(file).lastError));
  }
  const auto total = static_cast<qsizetype>(transfers.size() - first);
  QString text = tr("%1 of %2 files done.").arg(done).arg(total);
  if (!failures.isEmpty()) {
    text += u'\n' + tr("Failed:") + u'\n' + failures.mid(0, kNamedFailures).join(u'\n');
    // With 7 failures, five are listed and this line says "and 2 more".
    if (failures.size() > kNamedFailures) text += u'\n' + tr("and %1 more").arg(failures.size() - kNamedFailures);
  }
  if (stopped > 0) text += u'\n' + tr("Stopped: %1 not transferred.").arg(stopped);
  return text;
}
