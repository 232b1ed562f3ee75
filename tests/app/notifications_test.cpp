// The desktop notification at the end of a batch, checked against a notification service
// of the test's own on the session bus of a dbus-run-session.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>
#include <QVariantMap>

#include <string>

#include "Unit1.h"
#include "faultyProxy.h"
#include "modalBoxes.h"
#include "notifications.h"
#include "sandboxProcess.h"
#include "windowTesting.h"
#include "windowTransfers.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

// What a desktop's notification server offers, as much as the window uses: Notify, kept.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    QString app, icon, title, text;
  };
  QList<Shown> shown;

 public slots:
  uint Notify(const QString& app, uint, const QString& icon, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    shown << Shown{app, icon, summary, body};
    return static_cast<uint>(shown.size());
  }
};

class NotificationsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void aBatchThatEndsBehindAnotherWindowIsTold();

 private:
  NotificationService service;
};

void NotificationsTest::initTestCase() {
  unsetSettingsVariables();
  // A connection of its own, as the desktop's server would be another program.
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("server"));
  if (!bus.isConnected()) QSKIP("no D-Bus session bus (run under dbus-run-session)");
  QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                             QDBusConnection::ExportAllSlots));
  QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

// Three files, the first request answered 503 with no retry, while another window is the
// active one: the batch ends with 2 done and the failed one named with its error. A batch
// that ends while the window is the active one is not told; the next one behind another
// window is, after it.
void NotificationsTest::aBatchThatEndsBehindAnotherWindowIsTold() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::NetworkFaults faults;
  faults.answer503First = 1;
  bucketdesk::testing::FaultyProxy proxy(sandbox.address(), faults);
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
  settings.retries = 1;
  settings.jobs = 1;
  TForm1 form(settings);
  BatchNotifier notifier(*form.transfers, form);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QWidget other;
  other.show();
  QVERIFY(QTest::qWaitForWindowExposed(&other));
  ModalBoxCloser closer;
  const auto uploadWhileActive = [&](QWidget& active, const QStringList& paths) {
    active.activateWindow();
    QTRY_VERIFY(active.isActiveWindow());
    form.dispatch([&] { form.uploadPaths(paths); });
    QTRY_VERIFY_WITH_TIMEOUT(atRest(form), 30000);
  };

  uploadWhileActive(other, {q(dir.write("a/one.txt", "one")), q(dir.write("a/two.txt", "two")),
                            q(dir.write("a/three.txt", "three"))});
  QTRY_COMPARE(service.shown.size(), 1);
  const NotificationService::Shown told = service.shown.front();
  QCOMPARE(told.app, QStringLiteral("Bucketdesk"));
  QCOMPARE(told.icon, QStringLiteral("org.bucketdesk.Bucketdesk"));
  QCOMPARE(told.title, QStringLiteral("Bucketdesk: transfers ended"));
  QVERIFY2(told.text.startsWith(QStringLiteral("2 of 3 files done.\nFailed:\n")), qPrintable(told.text));
  QVERIFY2(told.text.contains(QStringLiteral(".txt: HTTP/1.1 503")), qPrintable(told.text));
  QCOMPARE(told.text.count(u'\n'), 2);

  uploadWhileActive(form, {q(dir.write("b/four.txt", "four"))});
  uploadWhileActive(other, {q(dir.write("c/five.txt", "five")), q(dir.write("c/six.txt", "six"))});
  QTRY_COMPARE(service.shown.size(), 2);
  QCOMPARE(service.shown.back().text, QStringLiteral("2 of 2 files done."));
}

QTEST_MAIN(NotificationsTest)
#include "notifications_test.moc"
