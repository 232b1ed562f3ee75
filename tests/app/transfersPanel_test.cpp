// The transfers panel of the desktop window against the sandbox, through the test proxy:
// each file's row, state and error; Retry of the failed ones; Show in Bucket, Open Folder,
// Clear Finished; the panel shown when a batch starts and by View > Transfers.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <map>
#include <set>
#include <string>

#include "Unit1.h"
#include "bucketOps.h"
#include "contentHash.h"
#include "faultyProxy.h"
#include "mainWindow.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "singleInstance.h"
#include "transferQueue.h"
#include "transfersPanel.h"
#include "windowQueue.h"
#include "windowTesting.h"
#include "windowTransfers.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The panel's rows as name -> (state, error).
std::map<QString, std::pair<QString, QString>> rowsOf(const TransfersPanel& panel) {
  std::map<QString, std::pair<QString, QString>> rows;
  const QAbstractItemModel* model = panel.TransfersView->model();
  for (int row = 0; row < model->rowCount(); ++row)
    rows[model->index(row, TransfersModel::NameColumn).data().toString()] = {
        model->index(row, TransfersModel::StateColumn).data().toString(),
        model->index(row, TransfersModel::ErrorColumn).data().toString()};
  return rows;
}

// Selects the panel's rows whose state is state.
void selectState(TransfersPanel& panel, const QString& state) {
  panel.TransfersView->clearSelection();
  const QAbstractItemModel* model = panel.TransfersView->model();
  for (int row = 0; row < model->rowCount(); ++row)
    if (model->index(row, TransfersModel::StateColumn).data().toString() == state)
      panel.TransfersView->selectionModel()->select(model->index(row, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The keys of the bucket's listing answer.
std::set<std::string> bucketKeys(const SandboxProcess& sandbox) {
  std::set<std::string> keys;
  const std::string answer = sandbox.listingAnswer();
  static const QRegularExpression key(QStringLiteral("\"key\":\"([^\"]*)\""));
  for (const QRegularExpressionMatch& match : key.globalMatch(QString::fromStdString(answer)))
    keys.insert(match.captured(1).toStdString());
  return keys;
}

// The lines of a batch's summary: "KEY: REASON" as key -> reason; the others as they are.
struct Summary {
  explicit Summary(const QString& text) {
    for (const QString& line : text.split(u'\n')) {
      const qsizetype colon = line.indexOf(QStringLiteral(": "));
      if (colon > 0 && !line.startsWith(QStringLiteral("Stopped")))
        reasons[line.left(colon)] = line.mid(colon + 2);
      else
        lines << line;
    }
  }
  std::map<QString, QString> reasons;
  QStringList lines;
};

// The desktop window on settings, shown, as the window's tests' Form1.
struct ShownWindow {
  explicit ShownWindow(bucketdesk::Settings settings) : window(std::move(settings)) {
    Form1 = window.form;
    window.show();
  }
  MainWindow window;
};

// The window's transfers running with bytes moved.
int runningWithBytes(MainWindow& window) {
  int running = 0;
  for (const auto& record : window.form->transfers->accounting().records())
    running += record.state == bucketdesk::TransferState::Running && record.bytes > 0;
  return running;
}

// Selects the panel's row of name alone.
void selectName(TransfersPanel& panel, const QString& name) {
  const QAbstractItemModel* model = panel.TransfersView->model();
  panel.TransfersView->clearSelection();
  for (int row = 0; row < model->rowCount(); ++row)
    if (model->index(row, TransfersModel::NameColumn).data().toString() == name)
      panel.TransfersView->selectionModel()->select(model->index(row, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The sandbox behind a proxy that answers its first requests 503, and its account uploading
// through the proxy with tries tries in all per file.
struct FirstAnswers503 {
  FirstAnswers503(int answered, int tries) : proxy(sandbox.address(), faults(answered)) {
    settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
    settings.retries = tries;
  }
  static bucketdesk::testing::NetworkFaults faults(int answered) {
    bucketdesk::testing::NetworkFaults faults;
    faults.answer503First = answered;
    return faults;
  }
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::FaultyProxy proxy;
  bucketdesk::Settings settings = sandbox.settings();
};

// Four files of 5 MiB each in dir/four; contents, when given, gets each one's key (its
// name) and bytes.
QStringList fourFiles(const TempDir& dir, std::map<std::string, std::string>* contents = nullptr) {
  QStringList paths;
  for (int i = 0; i < 4; ++i) {
    const std::string bytes = bucketdesk::testing::patternedBytes(5 << 20, i);
    const std::string name = "f" + std::to_string(i) + ".bin";
    if (contents) (*contents)[name] = bytes;
    paths << q(dir.write("four/" + name, bytes));
  }
  return paths;
}

// The network of the tests of four uploads at once: 2 MiB/s a connection.
bucketdesk::testing::NetworkFaults cappedLink() {
  bucketdesk::testing::NetworkFaults capped;
  capped.rateCap = 2 << 20;
  return capped;
}

// Four files of 5 MiB to upload through a capped proxy, one connection each, and the
// window to send them (and to download through the same proxy), shown.
struct FourUploads {
  bucketdesk::Settings settingsThroughProxy() const {
    bucketdesk::Settings settings = sandbox.settings();
    settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
    settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
    settings.blockJobs = 1;
    return settings;
  }
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::FaultyProxy proxy{sandbox.address(), cappedLink()};
  std::map<std::string, std::string> contents;
  QStringList paths = fourFiles(dir, &contents);
  ShownWindow shown{settingsThroughProxy()};
  MainWindow& window = shown.window;
};

// One file of 24 MiB to upload, or to download from the bucket (where it is big.bin too)
// into saved, through a proxy capped at 8 MiB/s with small buffers, one block at a time.
struct OneBigTransfer {
  explicit OneBigTransfer(bool upload) : upload(upload) {
    if (!upload) bucketdesk::TStorageClient(sandbox.settings()).uploadAs(path, "big.bin", true);
    settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
    settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
    settings.blockJobs = 1;
    QDir().mkpath(saved);
  }
  static bucketdesk::testing::NetworkFaults cappedLink() {
    bucketdesk::testing::NetworkFaults capped;
    capped.rateCap = 8 << 20;
    capped.receiveBuffer = 16384;
    return capped;
  }
  // Starts it in form as the user's command.
  void start(TForm1& form) const {
    if (upload)
      form.dispatch([&] { form.uploadPaths({q(path)}); });
    else
      form.dispatch([&] { form.downloadKeys({QStringLiteral("big.bin")}, saved); });
  }
  QString summary() const { return upload ? QStringLiteral("Uploaded 1 file.") : QStringLiteral("Downloaded 1 file."); }
  // Whether it arrived byte-exact.
  bool whole() const {
    return upload ? sandbox.object("big.bin") == bytes
                  : bucketdesk::testing::fileContents(saved.toStdString() + "/big.bin") == bytes;
  }
  // The bytes the proxy carried in its direction so far.
  std::int64_t sent() const { return upload ? proxy.bytesFromClients() : proxy.bytesToClients(); }

  bool upload;
  SandboxProcess sandbox;
  TempDir dir;
  std::string bytes = bucketdesk::testing::patternedBytes(24 << 20, 7);
  std::string path = dir.write("big.bin", bytes);
  bucketdesk::testing::FaultyProxy proxy{sandbox.address(), cappedLink()};
  bucketdesk::Settings settings = sandbox.settings();
  QString saved = q(dir.path()) + QStringLiteral("/saved");
};

// While alive, the environment of the program as a start has it: the user's state folder
// (the queue file, the block upload's resume state) in dir, and the account of sandbox that
// kept transfers are taken up with, its uploads and downloads through the hosts given.
class StartEnvironment {
 public:
  StartEnvironment(const SandboxProcess& sandbox, const TempDir& dir, const std::string& uploadHost,
                   const std::string& downloadUrl) {
    qputenv("XDG_STATE_HOME", QFile::encodeName(q(dir.path()) + QStringLiteral("/state")));
    qputenv("BUCKETDESK_CONFIG", sandbox.configPath().c_str());
    qputenv("BUCKETDESK_LIST_HOST", sandbox.address().c_str());
    qputenv("BUCKETDESK_MANAGE_HOST", sandbox.address().c_str());
    qputenv("BUCKETDESK_UPLOAD_HOST", uploadHost.c_str());
    qputenv("BUCKETDESK_DOWNLOAD_URL", downloadUrl.c_str());
  }
  ~StartEnvironment() {
    if (stateHome.isNull())
      qunsetenv("XDG_STATE_HOME");
    else
      qputenv("XDG_STATE_HOME", stateHome);
    unsetSettingsVariables();
  }
  StartEnvironment(const StartEnvironment&) = delete;
  StartEnvironment& operator=(const StartEnvironment&) = delete;

 private:
  QByteArray stateHome = qgetenv("XDG_STATE_HOME");
};

// While alive, looks every few milliseconds and presses the window's Stop once holds() is true.
class StopWhen {
 public:
  StopWhen(MainWindow& window, std::function<bool()> holds) {
    QObject::connect(&look, &QTimer::timeout, &window, [this, &window, holds = std::move(holds)] {
      if (stopped || !holds()) return;
      stopped = true;
      window.StopAction->trigger();
    });
    look.start(5);
  }
  bool stopped = false;

 private:
  QTimer look;
};

// While alive and check() holds, posts a key press (Down) to view every 20 ms and keeps how
// long each took from being posted to reaching view, through whatever filters the
// application has (the window's, while a command runs, among them).
class InputLatency : public QObject {
 public:
  using Clock = std::chrono::steady_clock;
  InputLatency(QWidget& view, std::function<bool()> check) : view(view) {
    view.installEventFilter(this);
    QObject::connect(&ticks, &QTimer::timeout, this, [this, check = std::move(check)] {
      if (!check()) return;
      posted.push_back(Clock::now());
      QCoreApplication::postEvent(&this->view, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
    });
    ticks.start(20);
  }
  ~InputLatency() override { view.removeEventFilter(this); }

  std::vector<Clock::duration> latencies;
  std::size_t lost() const { return posted.size() - latencies.size(); }
  std::size_t over(Clock::duration bound) const {
    return std::size_t(std::count_if(latencies.begin(), latencies.end(), [&](auto latency) { return latency > bound; }));
  }
  QString text() const {
    QStringList all;
    for (auto latency : latencies)
      all << QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    return all.join(u' ');
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &view && event->type() == QEvent::KeyPress && latencies.size() < posted.size())
      latencies.push_back(Clock::now() - posted[latencies.size()]);
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget& view;
  QTimer ticks;
  std::vector<Clock::time_point> posted;
};

}  // namespace

class TransfersPanelTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init() { QSettings(QStringLiteral("bucketdesk"), QStringLiteral("bucketdesk")).clear(); }
  void cleanup() { Form1 = nullptr; }
  void failedFilesShowTheirErrorsAndRetryCompletesThem();
  void aRetryCountsOnlyItsOwnRetries();
  void showInBucketOpenFolderAndClearFinished();
  void viewTransfersShowsAndHidesThePanel();
  void aStopSaysWhichFilesAreInTheBucket();
  void aStoppedTransferContinuesOnRetry_data();
  void aStoppedTransferContinuesOnRetry();
  void aPausedTransferStaysPausedAcrossARestart_data();
  void aPausedTransferStaysPausedAcrossARestart();
  void aKeptFailedTransferIsRetriedIntoItsOwnBucket();
  void inputIsHandledWhileFourTransfersRun_data();
  void inputIsHandledWhileFourTransfersRun();
  void commandsRunBesideABatch();
  void escapeStopsEveryBatch();
  void cancelOfOneRunningFileLeavesTheOthersGoing();
  void pauseAllAndResumeAll();
  void aSwitchOfBucketLeavesRunningTransfersTheirOwn();
};

void TransfersPanelTest::initTestCase() {
  unsetSettingsVariables();
}

// 50 files, the first requests answered 503 by the proxy and no retry allowed: each row
// says done or failed with the service's answer; the bucket holds exactly the done ones;
// Retry of the failed ones completes them, on their own records and rows.
void TransfersPanelTest::failedFilesShowTheirErrorsAndRetryCompletesThem() {
  FirstAnswers503 served(12, 1);
  const SandboxProcess& sandbox = served.sandbox;
  const TempDir& dir = served.dir;
  const bucketdesk::Settings& settings = served.settings;
  QStringList paths;
  for (int i = 0; i < 50; ++i)
    paths << q(dir.write("files/f" + std::to_string(100 + i) + ".txt", "file " + std::to_string(i)));
  ShownWindow shown(settings);
  MainWindow& window = shown.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QVERIFY(!window.Transfers->isVisible());
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(paths); });
  QVERIFY(window.Transfers->isVisible());
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);

  QTRY_COMPARE(window.Transfers->model->rowCount(), 50);
  QTRY_VERIFY(!window.Transfers->model->anyUnfinished());
  std::map<QString, std::pair<QString, QString>> rows = rowsOf(*window.Transfers);
  QCOMPARE(rows.size(), std::size_t{50});
  const std::set<std::string> stored = bucketKeys(sandbox);
  int failed = 0;
  for (const auto& [name, row] : rows) {
    const auto& [state, error] = row;
    if (state == QStringLiteral("failed")) {
      ++failed;
      QVERIFY2(error.contains(QStringLiteral("503")), qPrintable(name + ": " + error));
      QVERIFY2(!stored.count(name.toStdString()), qPrintable(name));
    } else {
      QVERIFY2(state == QStringLiteral("done") && error.isEmpty(), qPrintable(name + ": " + state + " " + error));
      QVERIFY2(stored.count(name.toStdString()), qPrintable(name));
    }
  }
  QVERIFY2(failed > 0 && failed <= 12, qPrintable(QString::number(failed)));
  // The rows read the records as they are; the totals follow them at the panel's next tick.
  QTRY_COMPARE(window.Transfers->TotalsLabel->text().section(u',', 0, 0),
               QStringLiteral("%1 of 50 files").arg(50 - failed));

  selectState(*window.Transfers, QStringLiteral("failed"));
  QVERIFY(window.Transfers->RetryAction->isEnabled());
  closer.boxes.clear();
  window.Transfers->RetryAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Uploaded %1 files.").arg(failed)}));
  QTRY_VERIFY(!window.Transfers->model->anyUnfinished());
  rows = rowsOf(*window.Transfers);
  QCOMPARE(rows.size(), std::size_t{50});
  for (const auto& [name, row] : rows) QVERIFY2(row.first == QStringLiteral("done"), qPrintable(name + ": " + row.first));
  QCOMPARE(window.Transfers->model->rowCount(), 50);
  QCOMPARE(window.form->transfers->size(), std::size_t{50});  // retried on their own records
  QCOMPARE(bucketKeys(sandbox).size(), std::size_t{50});
  QTRY_COMPARE(window.Transfers->TotalsLabel->text().section(u',', 0, 0), QStringLiteral("50 of 50 files"));
}

// A file that failed after a retry of its own, sent again with Retry: the new summary counts
// the retries of the new try only.
void TransfersPanelTest::aRetryCountsOnlyItsOwnRetries() {
  FirstAnswers503 served(2, 2);
  served.settings.retryWait = 40;
  const SandboxProcess& sandbox = served.sandbox;
  const TempDir& dir = served.dir;
  ShownWindow shown(served.settings);
  MainWindow& window = shown.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths({q(dir.write("one.txt", "one"))}); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QCOMPARE(closer.texts().size(), 1);
  const QString first = closer.texts().first();
  QVERIFY2(first.startsWith(QStringLiteral("Uploaded 0 of 1 file.\none.txt: ")) &&
               first.endsWith(QStringLiteral("\n1 retry after a transient failure.")),
           qPrintable(first));
  QTRY_COMPARE(rowsOf(*window.Transfers)[QStringLiteral("one.txt")].first, QStringLiteral("failed"));
  selectState(*window.Transfers, QStringLiteral("failed"));
  QVERIFY(window.Transfers->RetryAction->isEnabled());
  closer.boxes.clear();
  window.Transfers->RetryAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Uploaded 1 file.")}));
  QCOMPARE(sandbox.object("one.txt"), std::string("one"));
}

// Show in Bucket selects the object's row in the folder shown; Open Folder hands the
// download's folder to the file manager; Clear Finished empties the panel.
void TransfersPanelTest::showInBucketOpenFolderAndClearFinished() {
  SandboxProcess sandbox;
  TempDir dir;
  ShownWindow shown(sandbox.settings());
  MainWindow& window = shown.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.form->FoldersBox->setChecked(true);
  ModalBoxCloser closer;
  const QString folder = q(dir.path()) + QStringLiteral("/photos");
  QVERIFY(QDir().mkpath(folder + QStringLiteral("/2024")));
  dir.write("photos/2024/x.jpg", "x");
  dir.write("photos/y.jpg", "yy");
  window.form->dispatch([&] { window.form->uploadPaths({folder}); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QTRY_COMPARE(window.Transfers->model->rowCount(), 2);

  selectState(*window.Transfers, QStringLiteral("done"));
  const QAbstractItemModel* model = window.Transfers->TransfersView->model();
  for (int row = 0; row < model->rowCount(); ++row)
    if (model->index(row, 0).data().toString() != QStringLiteral("photos/2024/x.jpg"))
      window.Transfers->TransfersView->selectionModel()->select(model->index(row, 0),
                                                                QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  QVERIFY(window.Transfers->ShowInBucketAction->isEnabled());
  QVERIFY(!window.Transfers->OpenFolderAction->isEnabled());  // an upload's
  window.Transfers->ShowInBucketAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QCOMPARE(q(window.form->currentFolder()), QStringLiteral("photos/2024/"));
  QCOMPARE(window.form->selectedKeys(), QStringList({QStringLiteral("photos/2024/x.jpg")}));

  // A download of it: Open Folder gives the folder it was written to.
  const QString saved = q(dir.path()) + QStringLiteral("/saved");
  QVERIFY(QDir().mkpath(saved));
  window.form->dispatch([&] { window.form->downloadKeys({QStringLiteral("photos/2024/x.jpg")}, saved, "photos/2024/"); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QTRY_COMPARE(window.Transfers->model->rowCount(), 3);
  QTRY_COMPARE(model->index(2, TransfersModel::StateColumn).data().toString(), QStringLiteral("done"));
  QCOMPARE(model->index(2, TransfersModel::DirectionColumn).data().toString(), QStringLiteral("Download"));
  QCOMPARE(readFile(saved + QStringLiteral("/x.jpg")), QByteArray("x"));
  QList<QUrl> opened;
  window.Transfers->openFolder = [&](const QUrl& url) { opened << url; };
  window.Transfers->TransfersView->selectionModel()->select(model->index(2, 0), QItemSelectionModel::ClearAndSelect |
                                                                                     QItemSelectionModel::Rows);
  QVERIFY(window.Transfers->OpenFolderAction->isEnabled());
  window.Transfers->OpenFolderAction->trigger();
  QCOMPARE(opened, QList<QUrl>({QUrl::fromLocalFile(saved)}));

  QVERIFY(window.Transfers->ClearFinishedAction->isEnabled());
  window.Transfers->ClearFinishedAction->trigger();
  QCOMPARE(window.Transfers->model->rowCount(), 0);
  QVERIFY(!window.Transfers->ClearFinishedAction->isEnabled());
}

// The panel is hidden at first; Ctrl+T shows it and hides it again; a batch shows it.
void TransfersPanelTest::viewTransfersShowsAndHidesThePanel() {
  SandboxProcess sandbox;
  TempDir dir;
  ShownWindow shown(sandbox.settings());
  MainWindow& window = shown.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QVERIFY(!window.Transfers->isVisible());
  QCOMPARE(window.TransfersAction->toolTip(), QStringLiteral("Transfers (Ctrl+T)"));
  window.activateWindow();
  window.form->ListView1->setFocus();
  QTest::keyClick(window.form->ListView1, Qt::Key_T, Qt::ControlModifier);
  QTRY_VERIFY(window.Transfers->isVisible());
  QVERIFY(window.TransfersAction->isChecked());
  QCOMPARE(window.dockWidgetArea(window.Transfers), Qt::BottomDockWidgetArea);
  QTest::keyClick(window.form->ListView1, Qt::Key_T, Qt::ControlModifier);
  QTRY_VERIFY(!window.Transfers->isVisible());
  QVERIFY(!window.TransfersAction->isChecked());

  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths({q(dir.write("one.txt", "one"))}); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QVERIFY(window.Transfers->isVisible());
  QVERIFY(window.TransfersAction->isChecked());
  QTRY_COMPARE(rowsOf(*window.Transfers),
               (std::map<QString, std::pair<QString, QString>>{{"one.txt", {"done", ""}}}));
  QCOMPARE(window.Transfers->model->index(0, TransfersModel::AccountColumn).data().toString(), QStringLiteral("demo"));
}

// A stop while files are in flight, some stored by the service with their answers on the
// way back (the proxy delays each piece of data): the summary counts as uploaded exactly
// the keys in the bucket, names each file stopped in flight that is not, and the panel's
// rows say done for exactly the keys in the bucket.
void TransfersPanelTest::aStopSaysWhichFilesAreInTheBucket() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::NetworkFaults late;
  late.delay = std::chrono::milliseconds(120);
  bucketdesk::testing::FaultyProxy proxy(sandbox.address(), late);
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
  QStringList paths;
  for (int i = 0; i < 40; ++i) paths << q(dir.write("late/l" + std::to_string(100 + i) + ".txt", "late " + std::to_string(i)));
  ShownWindow shown(settings);
  MainWindow& window = shown.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Once the service has answered more uploads than the window has heard of.
  StopWhen stop(window, [&] {
    const std::string log = sandbox.log();
    std::size_t answered = 0;
    for (std::size_t at = log.find("POST / 200"); at != std::string::npos; at = log.find("POST / 200", at + 1)) ++answered;
    return answered >= 6 && answered > window.form->transfers->accounting().filesDone();
  });
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(paths); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QVERIFY(stop.stopped);
  QCOMPARE(closer.texts().size(), 1);
  const Summary summary(closer.texts().first());
  const std::set<std::string> stored = bucketKeys(sandbox);
  QVERIFY2(stored.size() < 40, qPrintable(QString::number(stored.size())));
  QCOMPARE(summary.lines.value(0), QStringLiteral("Uploaded %1 of 40 files.").arg(stored.size()));
  for (const auto& [key, reason] : summary.reasons) {
    QCOMPARE(reason, QStringLiteral("stopped, not uploaded"));
    QVERIFY2(!stored.count(key.toStdString()), qPrintable(key));
  }
  const qsizetype untried = 40 - qsizetype(stored.size()) - qsizetype(summary.reasons.size());
  QCOMPARE(summary.lines.value(1), QStringLiteral("Stopped: %1 more not uploaded.").arg(untried));
  // The panel: done exactly for the keys in the bucket, key for key.
  QTRY_VERIFY(!window.Transfers->model->anyUnfinished());
  std::set<std::string> done;
  for (const auto& [name, row] : rowsOf(*window.Transfers))
    if (row.first == QStringLiteral("done")) done.insert(name.toStdString());
  QCOMPARE(done, stored);
}

void TransfersPanelTest::aStoppedTransferContinuesOnRetry_data() {
  QTest::addColumn<bool>("upload");
  QTest::newRow("a block upload keeps its finished blocks") << true;
  QTest::newRow("a download keeps its partial file") << false;
}

// A transfer of 24 MiB stopped after a third of its bytes, then retried from the panel:
// it completes byte-exact, with at most 1.3 times its bytes sent over both runs.
void TransfersPanelTest::aStoppedTransferContinuesOnRetry() {
  QFETCH(bool, upload);
  OneBigTransfer big(upload);
  ShownWindow shown(big.settings);
  MainWindow& window = shown.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  StopWhen stop(window, [&] {
    const auto& records = window.form->transfers->accounting().records();
    return !records.empty() && records.front().bytes >= (8 << 20);
  });
  ModalBoxCloser closer;
  big.start(*window.form);
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QVERIFY(stop.stopped);
  QTRY_COMPARE(rowsOf(*window.Transfers).size(), std::size_t{1});
  QTRY_COMPARE(rowsOf(*window.Transfers).begin()->second.first, QStringLiteral("cancelled"));

  selectState(*window.Transfers, QStringLiteral("cancelled"));
  closer.boxes.clear();
  window.Transfers->RetryAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QCOMPARE(closer.texts(), QStringList({big.summary()}));
  QTRY_COMPARE(rowsOf(*window.Transfers).begin()->second.first, QStringLiteral("done"));
  QVERIFY(big.whole());
  QVERIFY2(big.sent() <= std::int64_t(big.bytes.size()) * 13 / 10, qPrintable(QString::number(big.sent())));
}

void TransfersPanelTest::aPausedTransferStaysPausedAcrossARestart_data() { aStoppedTransferContinuesOnRetry_data(); }

// A transfer paused from the panel halfway, then the window closed keeping it queued: at
// the next start its row is paused and nothing is sent until Resume, which sends only what
// was not kept (the block upload's finished blocks, the download's partial file); the
// file ends byte-exact.
void TransfersPanelTest::aPausedTransferStaysPausedAcrossARestart() {
  QFETCH(bool, upload);
  OneBigTransfer big(upload);
  const StartEnvironment start(big.sandbox, big.dir, big.proxy.address(), big.settings.downloadUrl);
  qputenv("BUCKETDESK_BLOCK_JOBS", "1");
  const std::int64_t size = std::int64_t(big.bytes.size());
  const auto pausedRow = [](TransfersPanel& panel) {
    panel.model->refresh();
    const auto rows = rowsOf(panel);
    return rows.size() == 1 && rows.begin()->second.first == QStringLiteral("paused");
  };
  {
    ShownWindow shown(big.settings);
    MainWindow& window = shown.window;
    new WindowQueue(*window.form);  // the form's
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ModalBoxCloser closer([](QMessageBox& box) {
      for (QAbstractButton* button : box.buttons())
        if (button->text() == QStringLiteral("Keep Queued")) button->click();
    });
    enum { Running, Pausing, Closing } stage = Running;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &window, [&] {
      TransfersPanel& panel = *window.Transfers;
      const auto& records = window.form->transfers->accounting().records();
      if (stage == Running && !records.empty() && records.front().bytes >= size / 2) {
        panel.model->refresh();
        selectName(panel, QStringLiteral("big.bin"));
        panel.updateActions();
        QVERIFY(panel.PauseAction->isEnabled());
        panel.PauseAction->trigger();
        stage = Pausing;
      } else if (stage == Pausing && pausedRow(panel)) {
        stage = Closing;
        window.close();
      }
    });
    look.start(5);
    QTimer::singleShot(0, &window, [&] { big.start(*window.form); });
    QTRY_VERIFY_WITH_TIMEOUT(stage == Closing && !window.isVisible() && !window.form->isBusy(), 30000);
    QCOMPARE(closer.texts(),
             QStringList({QStringLiteral("Transfers are running. Keep them queued for the next start, or stop them?")}));
  }
  bucketdesk::TransferQueue left(bucketdesk::queueFilePath());
  left.load();
  QCOMPARE(left.entries().size(), std::size_t{1});
  QCOMPARE(left.entries().front().state, bucketdesk::QueueState::Paused);
  const std::int64_t sentBefore = big.sent();
  QVERIFY2(sentBefore < size, qPrintable(QString::number(sentBefore)));

  ShownWindow shown(big.settings);
  MainWindow& window = shown.window;
  auto* queue = new WindowQueue(*window.form);
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  ModalBoxCloser closer;
  std::int64_t sentWhilePaused = -1;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &window, [&] {
    TransfersPanel& panel = *window.Transfers;
    if (sentWhilePaused >= 0 || !pausedRow(panel)) return;
    sentWhilePaused = big.sent();
    selectName(panel, QStringLiteral("big.bin"));
    panel.updateActions();
    QVERIFY(panel.ResumeAction->isEnabled());
    panel.ResumeAction->trigger();
  });
  look.start(5);
  // As the program's start takes the queue up.
  QTimer::singleShot(0, &window, [queue] { queue->resume(); });
  QTRY_VERIFY_WITH_TIMEOUT(sentWhilePaused >= 0, 20000);
  QCOMPARE(sentWhilePaused, sentBefore);
  QTRY_VERIFY_WITH_TIMEOUT(!closer.boxes.isEmpty() && !window.form->isBusy(), 60000);
  QCOMPARE(closer.texts(), QStringList({big.summary()}));
  QTRY_COMPARE(rowsOf(*window.Transfers).begin()->second.first, QStringLiteral("done"));
  QVERIFY(big.whole());
  // Half had gone at the pause, and was kept: the restart sends no more than the rest and
  // what was on its way at the pause.
  const std::int64_t sentAfter = big.sent() - sentBefore;
  QVERIFY2(sentAfter <= size * 3 / 4, qPrintable(QStringLiteral("%1 before, %2 after").arg(sentBefore).arg(sentAfter)));
  QVERIFY2(big.sent() <= size * 13 / 10, qPrintable(QString::number(big.sent())));
  QTRY_VERIFY(queue->queue().entries().empty());
}

// A transfer that an earlier window kept failed, queued for bucket "other": the next start
// shows it failed with its reason and that bucket, Retry sends it there whatever bucket the
// window shows, and once done it is no longer kept.
void TransfersPanelTest::aKeptFailedTransferIsRetriedIntoItsOwnBucket() {
  SandboxProcess sandbox;
  sandbox.addBucket("other");
  TempDir dir;
  const StartEnvironment start(sandbox, dir, sandbox.address(), sandbox.downloadUrl());
  const std::string file = dir.write("notes.txt", "kept failed");
  const QString reason = QStringLiteral("HTTP/1.1 503 Service Unavailable");
  {
    bucketdesk::TransferQueue queue;
    bucketdesk::QueueEntry entry;
    entry.localPath = file;
    entry.key = "notes.txt";
    entry.bucket = "other";
    const auto identity = bucketdesk::fileIdentity(file);
    entry.size = identity->size;
    entry.modifiedNs = identity->modifiedNs;
    entry.state = bucketdesk::QueueState::Failed;
    entry.reason = reason.toStdString();
    queue.add(entry);
    queue.save();
  }
  ShownWindow shown(sandbox.settings());
  MainWindow& window = shown.window;
  auto* queue = new WindowQueue(*window.form);
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  ModalBoxCloser closer;
  queue->resume();
  QTRY_VERIFY(rowsOf(*window.Transfers).count(QStringLiteral("notes.txt")) == 1);
  QCOMPARE(rowsOf(*window.Transfers)[QStringLiteral("notes.txt")], std::make_pair(QStringLiteral("failed"), reason));
  QCOMPARE(window.Transfers->model->index(0, TransfersModel::AccountColumn).data().toString(), QStringLiteral("other"));
  QCOMPARE(window.form->bucketName(), QStringLiteral("demo"));

  selectState(*window.Transfers, QStringLiteral("failed"));
  window.Transfers->updateActions();
  window.Transfers->RetryAction->trigger();
  QTRY_VERIFY(!closer.boxes.isEmpty() && !window.form->isBusy());
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Uploaded 1 file.")}));
  QVERIFY(bucketKeys(sandbox).empty());
  bucketdesk::Settings other = sandbox.settings();
  other.bucket = "other";
  bucketdesk::TStorageClient storage(other);
  QCOMPARE(bucketdesk::statObject(storage, "other", "notes.txt").hash, bucketdesk::contentHashOfFile(file));
  QTRY_VERIFY(queue->queue().entries().empty());
}

void TransfersPanelTest::inputIsHandledWhileFourTransfersRun_data() {
  QTest::addColumn<int>("downloads");
  QTest::addColumn<QStringList>("summaries");
  QTest::newRow("four uploads") << 0 << QStringList({QStringLiteral("Uploaded 4 files.")});
  QTest::newRow("two uploads and two downloads, two batches")
      << 2 << QStringList({QStringLiteral("Downloaded 2 files."), QStringLiteral("Uploaded 2 files.")});
}

// While 4 transfers run at once (a rate-capped proxy), key presses reach the panel's table
// within 100 ms of being posted: nearly all of them (a loaded machine may keep the process
// off its core now and then) and none later than half a second.
void TransfersPanelTest::inputIsHandledWhileFourTransfersRun() {
  QFETCH(int, downloads);
  QFETCH(QStringList, summaries);
  FourUploads four;
  MainWindow& window = four.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // The last files are in the bucket already, to be downloaded instead.
  QStringList keys;
  for (int i = 4 - downloads; i < 4; ++i) {
    keys << QStringLiteral("f%1.bin").arg(i);
    bucketdesk::TStorageClient(four.sandbox.settings()).uploadAs(four.paths[i].toStdString(), keys.back().toStdString(), true);
  }
  const QString saved = q(four.dir.path()) + QStringLiteral("/saved");
  QVERIFY(QDir().mkpath(saved));
  InputLatency input(*window.Transfers->TransfersView, [&] { return runningWithBytes(window) == 4; });
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(four.paths.mid(0, 4 - downloads)); });
  if (downloads > 0) window.form->dispatch([&] { window.form->downloadKeys(keys, saved); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QStringList told = closer.texts();
  told.sort();
  QCOMPARE(told, summaries);
  for (const QString& key : keys)
    QVERIFY(bucketdesk::testing::fileContents(saved.toStdString() + "/" + key.toStdString()) == four.contents[key.toStdString()]);
  QVERIFY2(input.latencies.size() >= 20, qPrintable(input.text()));
  QVERIFY2(input.lost() <= 1, qPrintable(input.text()));  // one posted as the batch ended
  QVERIFY2(input.over(std::chrono::milliseconds(100)) <= std::max<std::size_t>(3, input.latencies.size() / 10),
           qPrintable(input.text()));
  QVERIFY2(input.over(std::chrono::milliseconds(500)) == 0, qPrintable(input.text()));
}

// While four uploads run, the commands that do not conflict run beside them: a listing
// (Refresh) and Properties finish while the batch goes on, and a file handed over by a
// later start is queued at once, as a batch of its own; each batch ends with its summary.
void TransfersPanelTest::commandsRunBesideABatch() {
  FourUploads four;
  bucketdesk::TStorageClient(four.sandbox.settings()).uploadContentAs("seeded", "seeded.txt", false);
  MainWindow& window = four.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  TForm1& form = *window.form;
  const QString handed = q(four.dir.write("handed/late.txt", "handed over"));
  // The Properties dialog, closed once it is up, its key read.
  QString propertiesOf;
  QTimer closeProperties;
  QObject::connect(&closeProperties, &QTimer::timeout, &window, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || dialog->objectName() != QStringLiteral("PropertiesDialog") || !dialog->isVisible()) return;
    if (auto* key = dialog->findChild<QLineEdit*>()) propertiesOf = key->text();
    dialog->reject();
  });
  closeProperties.start(5);
  bool began = false, listedBeside = false, propertiesBeside = false, handedBeside = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &window, [&] {
    if (!began && runningWithBytes(window) == 4) {
      began = true;
      window.RefreshAction->trigger();  // runs to its end, as a command
      const QStringList listed = columnTexts(form, 0);
      listedBeside = form.batchesRunning() && listed.contains(QStringLiteral("seeded.txt"));
      form.ListView1->selectRow(int(listed.indexOf(QStringLiteral("seeded.txt"))));
      form.PropertiesAction->trigger();
      propertiesBeside = form.batchesRunning() && propertiesOf == QStringLiteral("seeded.txt");
      uploadWhenIdle(form, {handed});
    } else if (began && !handedBeside && form.transfers->size() == 5) {
      // Queued while the first batch's files were still under way.
      int running = 0;
      for (std::size_t file = 0; file < 4; ++file)
        running += form.transfers->record(file).state == bucketdesk::TransferState::Running;
      handedBeside = running > 0 && form.transfers->originOf(4).key == "late.txt";
    }
  });
  look.start(5);
  ModalBoxCloser closer;
  form.dispatch([&] { form.uploadPaths(four.paths); });
  QVERIFY(!atRest(form));  // the handler has returned; the batch runs on
  QTRY_VERIFY_WITH_TIMEOUT(began && form.transfers->size() == 5 && atRest(form), 30000);
  look.stop();
  QVERIFY(listedBeside);
  QVERIFY2(propertiesBeside, qPrintable(propertiesOf));
  QVERIFY(handedBeside);
  QStringList told = closer.texts();
  told.sort();
  QCOMPARE(told, QStringList({QStringLiteral("Uploaded 1 file."), QStringLiteral("Uploaded 4 files.")}));
  QCOMPARE(bucketKeys(four.sandbox),
           (std::set<std::string>{"f0.bin", "f1.bin", "f2.bin", "f3.bin", "late.txt", "seeded.txt"}));
  for (const auto& [key, bytes] : four.contents) QVERIFY(four.sandbox.object(key) == bytes);
}

// Esc while no command runs stops every batch running: two batches of two uploads each end,
// each with its own summary, which names its files not in the bucket as stopped.
void TransfersPanelTest::escapeStopsEveryBatch() {
  FourUploads four;
  MainWindow& window = four.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window));
  bool pressed = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &window, [&] {
    if (pressed || runningWithBytes(window) < 4) return;
    pressed = true;
    QTest::keyClick(window.form->ListView1, Qt::Key_Escape);
  });
  look.start(5);
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(four.paths.mid(0, 2)); });
  window.form->dispatch([&] { window.form->uploadPaths(four.paths.mid(2, 2)); });
  QTRY_VERIFY_WITH_TIMEOUT(pressed && atRest(*window.form), 30000);
  look.stop();
  const std::set<std::string> stored = bucketKeys(four.sandbox);
  QVERIFY2(stored.size() < 4, qPrintable(QString::number(stored.size())));
  QCOMPARE(closer.texts().size(), 2);
  for (const QString& text : closer.texts()) {
    const Summary summary(text);
    QCOMPARE(summary.lines.value(0), QStringLiteral("Uploaded %1 of 2 files.").arg(2 - summary.reasons.size()));
    for (const auto& [key, reason] : summary.reasons) {
      QCOMPARE(reason, QStringLiteral("stopped, not uploaded"));
      QVERIFY2(!stored.count(key.toStdString()), qPrintable(key));
    }
  }
}

// Cancel of one of four running uploads, from the panel while the batch runs: the others
// complete, nothing is stored for it, its row says cancelled and the summary names it.
void TransfersPanelTest::cancelOfOneRunningFileLeavesTheOthersGoing() {
  FourUploads four;
  MainWindow& window = four.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  bool cancelled = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &window, [&] {
    if (cancelled || runningWithBytes(window) < 4) return;
    cancelled = true;
    window.Transfers->model->refresh();
    selectName(*window.Transfers, QStringLiteral("f1.bin"));
    window.Transfers->updateActions();
    QVERIFY(window.Transfers->CancelAction->isEnabled());
    window.Transfers->CancelAction->trigger();
  });
  look.start(5);
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(four.paths); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  look.stop();
  QVERIFY(cancelled);
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Uploaded 3 of 4 files.\nf1.bin: stopped, not uploaded")}));
  QCOMPARE(bucketKeys(four.sandbox), (std::set<std::string>{"f0.bin", "f2.bin", "f3.bin"}));
  for (const char* key : {"f0.bin", "f2.bin", "f3.bin"}) QVERIFY(four.sandbox.object(key) == four.contents[key]);
  QTRY_COMPARE(rowsOf(*window.Transfers)[QStringLiteral("f1.bin")].first, QStringLiteral("cancelled"));
}

// Pause All while four uploads run: each row says paused and the batch waits; Resume All:
// they go on from where they were and complete byte-exact.
void TransfersPanelTest::pauseAllAndResumeAll() {
  FourUploads four;
  MainWindow& window = four.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  enum { Running, Paused, Resumed } stage = Running;
  QStringList statesWhilePaused;
  QString statusWhilePaused;
  std::int64_t sentBeforePause = 0;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &window, [&] {
    TransfersPanel& panel = *window.Transfers;
    panel.model->refresh();
    panel.updateActions();
    if (stage == Running && runningWithBytes(window) == 4) {
      QVERIFY(panel.PauseAllAction->isEnabled());
      panel.PauseAllAction->trigger();
      stage = Paused;
    } else if (stage == Paused) {
      QStringList states;
      for (const auto& [name, row] : rowsOf(panel)) states << row.first;
      if (states != QStringList(4, QStringLiteral("paused"))) return;
      statesWhilePaused = states;
      sentBeforePause = four.proxy.bytesFromClients();
      statusWhilePaused = window.CommandStatus->text();
      QVERIFY(panel.ResumeAllAction->isEnabled() && !panel.PauseAllAction->isEnabled());
      panel.ResumeAllAction->trigger();
      stage = Resumed;
    }
  });
  look.start(5);
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(four.paths); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  look.stop();
  QCOMPARE(int(stage), int(Resumed));
  QCOMPARE(statesWhilePaused, QStringList(4, QStringLiteral("paused")));
  // The status bar tells the batch's totals while it runs.
  QVERIFY2(QRegularExpression(QStringLiteral("^Transferring: 0 of 4 files, .* of 20\\.0 MiB \\(Esc stops it\\)$"))
               .match(statusWhilePaused)
               .hasMatch(),
           qPrintable(statusWhilePaused));
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Uploaded 4 files.")}));
  for (const auto& [key, bytes] : four.contents) QVERIFY(four.sandbox.object(key) == bytes);
  // Each file is paused inside its first block, which the resume sends again: after the
  // pause, at most the files once more, and what was still on its way as the pause came.
  const std::int64_t bound = 4 * (std::int64_t{5} << 20) + sentBeforePause + 4 * (std::int64_t{1} << 20);
  QVERIFY2(four.proxy.bytesFromClients() <= bound,
           qPrintable(QStringLiteral("%1 sent, %2 by the pause").arg(four.proxy.bytesFromClients()).arg(sentBeforePause)));
}

// A switch to another bucket while four uploads run: they go on into the bucket they
// started with, and their rows keep saying so; the window shows the other bucket after.
void TransfersPanelTest::aSwitchOfBucketLeavesRunningTransfersTheirOwn() {
  FourUploads four;
  four.sandbox.addBucket("other");
  MainWindow& window = four.window;
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  bool switched = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &window, [&] {
    if (switched || runningWithBytes(window) < 4) return;
    switched = true;
    window.switchBucket(QStringLiteral("other"));
  });
  look.start(5);
  ModalBoxCloser closer;
  window.form->dispatch([&] { window.form->uploadPaths(four.paths); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  look.stop();
  QVERIFY(switched);
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Uploaded 4 files.")}));
  QCOMPARE(bucketKeys(four.sandbox), (std::set<std::string>{"f0.bin", "f1.bin", "f2.bin", "f3.bin"}));
  QCOMPARE(window.form->bucketName(), QStringLiteral("other"));
  const QAbstractItemModel* model = window.Transfers->TransfersView->model();
  QCOMPARE(model->rowCount(), 4);
  for (int row = 0; row < model->rowCount(); ++row)
    QCOMPARE(model->index(row, TransfersModel::AccountColumn).data().toString(), QStringLiteral("demo"));
}

QTEST_MAIN(TransfersPanelTest)
#include "transfersPanel_test.moc"
