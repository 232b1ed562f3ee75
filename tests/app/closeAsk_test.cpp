// Closing the window while transfers run: kept queued for the next start, or stopped.

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>

#include "Unit1.h"
#include "faultyProxy.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "transferQueue.h"
#include "windowQueue.h"
#include "windowTesting.h"
#include "windowTransfers.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

class CloseAskTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void closingWhileTransfersRunAsksToKeepOrStopThem_data();
  void closingWhileTransfersRunAsksToKeepOrStopThem();
};

void CloseAskTest::initTestCase() {
  unsetSettingsVariables();
}

void CloseAskTest::closingWhileTransfersRunAsksToKeepOrStopThem_data() {
  QTest::addColumn<QString>("answer");
  QTest::addColumn<bool>("closed");
  QTest::addColumn<int>("kept");  // entries of the queue file afterwards
  QTest::newRow("keep them queued") << QStringLiteral("Keep Queued") << true << 1;
  QTest::newRow("stop them") << QStringLiteral("Stop Transfers") << true << 0;
  QTest::newRow("change one's mind") << QStringLiteral("Cancel") << false << 0;
}

// A slow upload runs; the window is closed: the box asks, and the queue file keeps the
// transfer for the next start only when the user says so.
void CloseAskTest::closingWhileTransfersRunAsksToKeepOrStopThem() {
  QFETCH(QString, answer);
  QFETCH(bool, closed);
  QFETCH(int, kept);
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::NetworkFaults slow;
  slow.rateCap = 256 << 10;
  bucketdesk::testing::FaultyProxy proxy(sandbox.address(), slow);
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
  const std::string queuePath = dir.path() + "/state/queue";
  auto form = std::make_unique<TForm1>(settings);
  auto* queue = new WindowQueue(*form, queuePath);
  Q_UNUSED(queue);
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  QStringList asked;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (!box.text().startsWith(QStringLiteral("Transfers are running"))) return;
    for (QAbstractButton* button : box.buttons()) {
      asked << button->text();
      if (button->text() == answer) button->click();
    }
  });
  const QString file = q(dir.write("big.bin", std::string(1 << 20, 'x')));
  bool closedAfter = false;
  QTimer::singleShot(0, form.get(), [&] {
    // Once the upload runs, the user closes the window.
    auto* look = new QTimer(form.get());
    QObject::connect(look, &QTimer::timeout, [&, look] {
      if (form->transfers->size() == 0 ||
          form->transfers->record(0).state != bucketdesk::TransferState::Running)
        return;
      look->stop();
      closedAfter = form->close();
    });
    look->start(5);
    form->dispatch([&] { form->uploadPaths({file}); });
  });
  QTRY_VERIFY_WITH_TIMEOUT(asked.size() == 3, 20000);
  asked.sort();  // in the order the platform lays the buttons out
  QCOMPARE(asked, QStringList({QStringLiteral("Cancel"), QStringLiteral("Keep Queued"), QStringLiteral("Stop Transfers")}));
  Q_UNUSED(closedAfter);
  if (closed) {
    // The stopped command ends, and the window closes after it.
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 20000);
  } else {
    QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 60000);
    QVERIFY(form->isVisible());
  }
  form.reset();  // the queue saves what waits as the window goes
  bucketdesk::TransferQueue left(queuePath);
  left.load();
  QCOMPARE(static_cast<int>(left.entries().size()), kept);
  if (kept > 0) {
    QCOMPARE(left.entries().front().key, std::string("big.bin"));
    QCOMPARE(left.entries().front().state, bucketdesk::QueueState::Queued);
  }
}

QTEST_MAIN(CloseAskTest)
#include "closeAsk_test.moc"
