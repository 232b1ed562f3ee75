#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTableView>
#include <QUrl>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Unit1.h"
#include "batchBarWatcher.h"
#include "fileHandle.h"
#include "faultyProxy.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The table's rows as key -> size.
std::map<QString, QString> tableOf(const TForm1& form) {
  const QAbstractItemModel* model = form.ListView1->model();
  std::map<QString, QString> rows;
  for (int row = 0; row < model->rowCount(); ++row)
    rows[model->index(row, 0).data().toString()] = model->index(row, 1).data().toString();
  return rows;
}

// Uploads bytes as key through the library, as another client would have.
void seedKey(const SandboxProcess& sandbox, const TempDir& dir, const std::string& key, const std::string& bytes) {
  bucketdesk::Settings settings = sandbox.settings();
  bucketdesk::TStorageClient storage(settings);
  storage.uploadAs(dir.write("seed/" + std::to_string(std::hash<std::string>{}(key)), bytes), key, true);
}

// Drags urls onto the form and drops them; returns whether the form took the drag.
bool dropOn(TForm1& form, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPoint at = form.ListView1->geometry().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &drop);
  return drop.isAccepted();
}

QList<QUrl> fileUrls(const QStringList& paths) {
  QList<QUrl> urls;
  for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
  return urls;
}

// The box whose text starts with "Uploaded", once it has come and gone.
bool summaryShown(const ModalBoxCloser& closer) {
  for (const ShownBox& box : closer.boxes)
    if (box.text.startsWith(QStringLiteral("Uploaded"))) return true;
  return false;
}

}  // namespace

class NamedUploadsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void summary_data();
  void summary();
  void emptyTableHint();
  void dropOfFilesAndAFolder();
  void replaceQuestion_data();
  void replaceQuestion();
  void theBarWaitsForTheQuestion_data();
  void theBarWaitsForTheQuestion();
  void ctrlOOpensAFileDialog();
  void noDropWhileARequestRuns();
  void retriesAreCountedInTheSummary();
  void aBatchRunsFourAtOnceAndTheBarFollowsTheService();
  void closingDuringABatchCancelsEveryConnection();
};

void NamedUploadsTest::initTestCase() {
  for (const QString& name : QProcessEnvironment::systemEnvironment().keys())
    if (name.startsWith(QStringLiteral("BUCKETDESK_"))) qunsetenv(name.toLocal8Bit());
}

void NamedUploadsTest::cleanup() { Form1 = nullptr; }

void NamedUploadsTest::summary_data() {
  QTest::addColumn<int>("uploaded");
  QTest::addColumn<int>("total");
  QTest::addColumn<int>("failures");
  QTest::addColumn<int>("skipped");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("icon");
  const int none = QMessageBox::NoIcon, information = QMessageBox::Information, warning = QMessageBox::Warning;
  QTest::newRow("all of several") << 3 << 3 << 0 << 0 << "Uploaded 3 files." << none;
  QTest::newRow("the only file") << 1 << 1 << 0 << 0 << "Uploaded 1 file." << none;
  QTest::newRow("the only file failed") << 0 << 1 << 1 << 0 << "Uploaded 0 of 1 file.\nf1: reason 1" << warning;
  QTest::newRow("two failures") << 3 << 5 << 2 << 0 << "Uploaded 3 of 5 files.\nf1: reason 1\nf2: reason 2" << warning;
  QString twenty = QStringLiteral("Uploaded 0 of 20 files.");
  for (int i = 1; i <= 20; ++i) twenty += QStringLiteral("\nf%1: reason %1").arg(i);
  QTest::newRow("twenty failures, all listed") << 0 << 20 << 20 << 0 << twenty << warning;
  QString more = QStringLiteral("Uploaded 5 of 30 files.");
  for (int i = 1; i <= 20; ++i) more += QStringLiteral("\nf%1: reason %1").arg(i);
  QTest::newRow("twenty-five failures") << 5 << 30 << 25 << 0 << more + "\nand 5 more" << warning;
  QTest::newRow("all skipped") << 0 << 3 << 0 << 3 << "3 files skipped: they exist in the bucket already." << information;
  QTest::newRow("the only file skipped") << 0 << 1 << 0 << 1 << "1 file skipped: it exists in the bucket already."
                                         << information;
  QTest::newRow("one skipped") << 2 << 3 << 0 << 1
                               << "Uploaded 2 of 3 files.\n1 file skipped: it exists in the bucket already."
                               << information;
  QTest::newRow("skipped and failed")
      << 1 << 4 << 1 << 2 << "Uploaded 1 of 4 files.\n2 files skipped: they exist in the bucket already.\nf1: reason 1"
      << warning;
}

void NamedUploadsTest::summary() {
  QFETCH(int, uploaded);
  QFETCH(int, total);
  QFETCH(int, failures);
  QFETCH(int, skipped);
  QFETCH(QString, text);
  QFETCH(int, icon);
  QList<BatchFailure> list;
  for (int i = 1; i <= failures; ++i) list << BatchFailure{QStringLiteral("f%1").arg(i), QStringLiteral("reason %1").arg(i)};
  QCOMPARE(uploadSummary(uploaded, total, list, skipped), text);
  QCOMPARE(int(batchIcon(list, skipped)), icon);
}

void NamedUploadsTest::emptyTableHint() {
  TForm1 form(bucketdesk::Settings{});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  auto* hint = form.ListView1->findChild<QLabel*>(QStringLiteral("EmptyListHint"));
  QVERIFY(hint);
  QCOMPARE(hint->text(), QStringLiteral("Drop files here to upload them, or press Ctrl+O."));
  QTRY_VERIFY(hint->isVisible());
  QVERIFY(hint->testAttribute(Qt::WA_TransparentForMouseEvents));

  bucketdesk::Listing listing;
  listing.rows.push_back({"a.txt", "1", 1700000000, ""});
  form.showListing(listing);
  QTRY_VERIFY(!hint->isVisible());
  form.showListing({});
  QTRY_VERIFY(hint->isVisible());
}

// Two files and a folder with nested files and a socket: each file under its name, the
// socket in the summary, the bar over the files' bytes, the table refreshed.
void NamedUploadsTest::dropOfFilesAndAFolder() {
  SandboxProcess sandbox;
  TempDir dir;
  const QString first = q(dir.write("drop/a.txt", "first"));
  const QString second = q(dir.write("drop/my report 报告 2026.txt", std::string(70000, 'r')));
  dir.write("drop/photos/2024/x.jpg", std::string(100000, 'x'));
  dir.write("drop/photos/say \"hi\".txt", "quoted");
  bucketdesk::FileHandle socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.path() + "/drop/photos/socket";
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  QCOMPARE(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QList<int> values;
  QList<int> maximums;
  connect(form.ProgressBar1, &QProgressBar::valueChanged, this, [&](int value) {
    values << value;
    maximums << form.ProgressBar1->maximum();
  });
  ModalBoxCloser closer;
  QVERIFY(dropOn(form, fileUrls({first, second, q(dir.path() + "/drop/photos")})));
  QTRY_VERIFY_WITH_TIMEOUT(summaryShown(closer), 20000);

  QCOMPARE(closer.texts(), QStringList({"Uploaded 4 of 5 files.\nphotos/socket: it is a socket, not a regular file"}));
  QCOMPARE(closer.boxes[0].icon, QMessageBox::Warning);
  QCOMPARE(closer.boxes[0].parent.data(), &form);
  const std::map<QString, QString> expected = {{"a.txt", "5"},
                                               {QStringLiteral("my report 报告 2026.txt"), "70000"},
                                               {"photos/2024/x.jpg", "100000"},
                                               {"photos/say \"hi\".txt", "6"}};
  QTRY_COMPARE(tableOf(form), expected);
  // The bar ran up to the files' total and back to 0, never backwards before the end.
  QVERIFY(!values.isEmpty());
  QCOMPARE(values.last(), 0);
  values.removeLast();
  QVERIFY2(std::is_sorted(values.begin(), values.end()), "the bar went back");
  QCOMPARE(values.last(), 5 + 70000 + 100000 + 6);
  for (int maximum : maximums) QCOMPARE(maximum, 5 + 70000 + 100000 + 6);
}

void NamedUploadsTest::replaceQuestion_data() {
  QTest::addColumn<int>("answer");
  QTest::addColumn<int>("questions");
  QTest::addColumn<bool>("replaced");
  QTest::newRow("Yes") << int(QMessageBox::Yes) << 2 << true;
  QTest::newRow("Yes to All") << int(QMessageBox::YesToAll) << 1 << true;
  QTest::newRow("No") << int(QMessageBox::No) << 2 << false;
  QTest::newRow("No to All") << int(QMessageBox::NoToAll) << 1 << false;
}

// Two keys exist with other content, a third with the same, a fourth not at all: the
// question comes once per key that differs (or once for "to All"), the same content
// and the new key need none.
void NamedUploadsTest::replaceQuestion() {
  QFETCH(int, answer);
  QFETCH(int, questions);
  QFETCH(bool, replaced);
  SandboxProcess sandbox;
  TempDir dir;
  seedKey(sandbox, dir, "one.txt", "old");
  seedKey(sandbox, dir, "two.txt", "old");
  seedKey(sandbox, dir, "same.txt", "unchanged");
  const QStringList paths = {q(dir.write("new/one.txt", "new one")), q(dir.write("new/two.txt", "new two")),
                             q(dir.write("new/same.txt", "unchanged")), q(dir.write("new/fresh.txt", "fresh"))};

  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // The table shows the bucket before; the uploads change its rows in place.
  form.Button1Click();
  QCOMPARE(form.ListView1->model()->rowCount(), 3);
  QStringList asked;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.text().startsWith(QStringLiteral("Uploaded"))) return;
    asked << box.text();
    QCOMPARE(box.windowTitle(), programTitle());
    QCOMPARE(box.icon(), QMessageBox::Question);
    QCOMPARE(box.standardButtons(),
             QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll);
    box.button(QMessageBox::StandardButton(answer))->click();
  });
  form.uploadPaths(paths);
  QTRY_VERIFY_WITH_TIMEOUT(atRest(form), 20000);

  QStringList expectedQuestions = {"one.txt already exists in the bucket. Replace it?",
                                   "two.txt already exists in the bucket. Replace it?"};
  QCOMPARE(asked, expectedQuestions.mid(0, questions));
  QCOMPARE(closer.texts().last(), replaced ? QStringLiteral("Uploaded 4 files.")
                                           : QStringLiteral("Uploaded 2 of 4 files.\n"
                                                            "2 files skipped: they exist in the bucket already."));
  QCOMPARE(closer.boxes.last().icon, replaced ? QMessageBox::NoIcon : QMessageBox::Information);
  const std::map<QString, QString> table = {{"fresh.txt", "5"},
                                            {"one.txt", replaced ? "7" : "3"},
                                            {"same.txt", "9"},
                                            {"two.txt", replaced ? "7" : "3"}};
  QCOMPARE(tableOf(form), table);
}

void NamedUploadsTest::theBarWaitsForTheQuestion_data() {
  QTest::addColumn<int>("answer");
  QTest::newRow("replaced") << int(QMessageBox::Yes);
  QTest::newRow("kept") << int(QMessageBox::No);
}

// A key that exists adds to the bar once the answer settles it (kept at once, replaced as
// its bytes go), and the bar ends at the files' total.
void NamedUploadsTest::theBarWaitsForTheQuestion() {
  QFETCH(int, answer);
  SandboxProcess sandbox;
  TempDir dir;
  seedKey(sandbox, dir, "taken.bin", "old");
  const std::string taken(300000, 't');
  const std::string fresh(200000, 'f');
  const QStringList paths = {q(dir.write("new/taken.bin", taken)), q(dir.write("new/fresh.bin", fresh))};
  const int total = static_cast<int>(taken.size() + fresh.size());

  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QList<int> values;
  connect(form.ProgressBar1, &QProgressBar::valueChanged, this, [&](int value) { values << value; });
  int barAtQuestion = -1;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.icon() != QMessageBox::Question) return;
    barAtQuestion = form.ProgressBar1->value();
    box.button(QMessageBox::StandardButton(answer))->click();
  });
  form.uploadPaths(paths);
  QTRY_VERIFY_WITH_TIMEOUT(atRest(form), 20000);

  QCOMPARE(closer.boxes.size(), 2);
  QCOMPARE(barAtQuestion, static_cast<int>(fresh.size()));
  QVERIFY(!values.isEmpty());
  QCOMPARE(values.last(), 0);
  values.removeLast();
  QCOMPARE(values.last(), total);
}

// Ctrl+O offers a dialog in which several files are chosen; they are uploaded as a drop is.
// The dialog opens in the user's home, later in the folder last chosen from.
void NamedUploadsTest::ctrlOOpensAFileDialog() {
  SandboxProcess sandbox;
  TempDir dir;
  dir.write("pick/one.txt", "1");
  dir.write("pick/two.txt", "22");
  const QString pick = QDir(q(dir.path() + "/pick")).absolutePath();
  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ModalBoxCloser closer;

  // Qt's own dialog, once: it comes up in the user's home for several files under its
  // caption, and cancelling it sends nothing.
  QString title;
  QString openedIn;
  bool multiple = false;
  QTimer look;
  connect(&look, &QTimer::timeout, &form, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || !title.isEmpty()) return;
    title = dialog->windowTitle();
    openedIn = dialog->directory().absolutePath();
    multiple = dialog->fileMode() == QFileDialog::ExistingFiles;
    QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
  });
  look.start(5);
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 20000);
  look.stop();
  QCOMPARE(title, QStringLiteral("Upload files"));
  QCOMPARE(openedIn, QDir::homePath());
  QVERIFY(multiple);
  QVERIFY(closer.boxes.isEmpty());
  QVERIFY(tableOf(form).empty());

  PathAnswers answers({{pick + "/one.txt", pick + "/two.txt"}, {pick + "/one.txt", pick + "/two.txt"}});
  form.choosePaths = answers.chooser();
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  QTRY_VERIFY_WITH_TIMEOUT(summaryShown(closer), 20000);
  QCOMPARE(answers.asked.size(), 1);
  QCOMPARE(answers.asked[0].kind, PathKind::Files);
  QCOMPARE(answers.asked[0].caption, QStringLiteral("Upload files"));
  QCOMPARE(answers.asked[0].parent, &form);
  QCOMPARE(closer.texts(), QStringList({"Uploaded 2 files."}));
  QCOMPARE(tableOf(form), (std::map<QString, QString>{{"one.txt", "1"}, {"two.txt", "2"}}));
  // The same files again (the same content is taken as it stands). Ctrl+O is ignored
  // while the rows uploaded are still being fetched, so it is pressed until it asks.
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        if (answers.asked.size() < 2) QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
        return answers.asked.size() == 2;
      }(),
      20000);
  QTRY_COMPARE_WITH_TIMEOUT(closer.texts().size(), 2, 20000);
  QCOMPARE(answers.asked[0].folder, QDir::homePath());
  QCOMPARE(answers.asked[1].folder, pick);
}

// While the button's upload waits on its box, a drag is refused and Ctrl+O does nothing.
void NamedUploadsTest::noDropWhileARequestRuns() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadFile = dir.write("button.txt", "from the button");
  const QString dropped = q(dir.write("dropped.txt", "dropped"));
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  PathAnswers answers;
  form.choosePaths = answers.chooser();
  int tookDrag = -1;
  ModalBoxCloser closer([&](QMessageBox&) {
    if (tookDrag >= 0) return;
    tookDrag = dropOn(form, fileUrls({dropped}));
    QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
    QApplication::processEvents();
  });
  form.Button2->click();
  QCOMPARE(tookDrag, 0);
  QCOMPARE(answers.asked.size(), 0);
  QCoreApplication::sendPostedEvents();  // what a taken drop or key would have posted
  QCOMPARE(closer.texts(), QStringList({"begin upload", "OK", "begin upload", "OK"}));
  form.Button1->click();
  QCOMPARE(form.ListView1->model()->rowCount(), 1);
  QVERIFY(!tableOf(form).contains("dropped.txt"));
}

// A drop that meets a refused connection is tried again; the summary counts the retries.
void NamedUploadsTest::retriesAreCountedInTheSummary() {
  SandboxProcess sandbox;
  TempDir dir;
  // Refused from the proxy's start while the window opens and takes the drop, for at least
  // two tries on a loaded machine, and shorter than five tries' waits (at least 30 + 60 +
  // 120 + 240 ms).
  bucketdesk::testing::NetworkFaults refused;
  refused.refuseFor = std::chrono::milliseconds(420);
  bucketdesk::testing::FaultyProxy proxy(sandbox.address(), refused);
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
  settings.retryWait = 40;
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ModalBoxCloser closer;
  QVERIFY(dropOn(form, fileUrls({q(dir.write("late.txt", "late"))})));
  QTRY_VERIFY_WITH_TIMEOUT(summaryShown(closer), 20000);
  QCOMPARE(closer.texts().size(), 1);
  const QString text = closer.texts().first();
  QVERIFY2(QRegularExpression(QStringLiteral("^Uploaded 1 file\\.\\n[2-4] retries after transient failures\\.$"))
               .match(text)
               .hasMatch(),
           qPrintable(text));
  QTRY_COMPARE(tableOf(form), (std::map<QString, QString>{{"late.txt", "4"}}));
}

// A drop of large files (two whole blocks each) sends four at once; the bar follows the bytes the service side has
// received over all of them (read by a proxy whose small receive buffers hold little that
// is acknowledged but unread), within a few MiB at every look, and reads "N of M files".
void NamedUploadsTest::aBatchRunsFourAtOnceAndTheBarFollowsTheService() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::NetworkFaults capped;
  capped.rateCap = 6 << 20;
  capped.receiveBuffer = 16384;
  bucketdesk::testing::FaultyProxy proxy(sandbox.address(), capped);
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
  settings.blockJobs = 1;  // one connection per file
  QStringList paths;
  std::map<QString, std::string> contents;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "large" + std::to_string(i) + ".bin";
    contents[q(name)] = bucketdesk::testing::patternedBytes((std::size_t{8} << 20) + 1000 * i, i);
    paths << q(dir.write("drop/" + name, contents[q(name)]));
  }
  const std::int64_t total = 6 * (std::int64_t{8} << 20) + 15000;
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  BatchBarWatcher watcher(form, total, [&] { return proxy.bytesFromClients(); }, [&] { return proxy.openConnections(); });
  ModalBoxCloser closer;
  QVERIFY(dropOn(form, fileUrls(paths)));
  QTRY_VERIFY_WITH_TIMEOUT(summaryShown(closer), 30000);
  QCOMPARE(closer.texts().first(), QStringLiteral("Uploaded 6 files."));
  QVERIFY2(watcher.looks >= 5, qPrintable(QString::number(watcher.looks)));
  // Mostly within 0.2 MiB; at moments, on a loaded or two-core machine, up to about 1.7 MiB
  // behind the proxy's count. A bar that counted the bytes handed to the sockets instead of
  // the acknowledged ones is more than 10 MiB off.
  QVERIFY2(watcher.farthest <= (4 << 20), qPrintable(QString::number(watcher.farthest)));
  QCOMPARE(watcher.mostOpen, 4);
  const QStringList& texts = watcher.texts;
  QVERIFY2(texts.size() >= 2 && texts.first() == QStringLiteral("0 of 6 files"), qPrintable(texts.join(u'|')));
  for (const QString& text : texts)
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-6] of 6 files$")).match(text).hasMatch(), qPrintable(text));
  // Afterwards the bar is empty and shows no text.
  QTRY_VERIFY(form.Button1->isEnabled());
  QCOMPARE(form.ProgressBar1->value(), 0);
  QVERIFY(!form.ProgressBar1->isTextVisible());
  for (const auto& [name, bytes] : contents) QVERIFY(sandbox.object(name.toStdString()) == bytes);
}

// Closing the window during a batch asks first; Yes cancels every connection of the
// transfers under way at once, and nothing is stored.
void NamedUploadsTest::closingDuringABatchCancelsEveryConnection() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::testing::NetworkFaults slow;
  slow.rateCap = 1 << 20;
  bucketdesk::testing::FaultyProxy proxy(sandbox.address(), slow);
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadHost = bucketdesk::Endpoint::parse(proxy.address());
  QStringList paths;
  for (int i = 0; i < 6; ++i)
    paths << q(dir.write("drop/slow" + std::to_string(i) + ".bin", bucketdesk::testing::patternedBytes(6 << 20, i)));
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  int openBefore = 0;
  bool closeAsked = false;
  QTimer look;
  look.setInterval(20);
  QObject::connect(&look, &QTimer::timeout, &form, [&] {
    // Once the first four files are under way, each with its two blocks.
    if (closeAsked || proxy.openConnections() < 8 || form.ProgressBar1->value() < (1 << 20)) return;
    closeAsked = true;
    openBefore = proxy.openConnections();
    form.close();
  });
  look.start();
  QStringList questions;
  QElapsedTimer clock;  // from the Yes
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.icon() != QMessageBox::Question) return;
    questions << box.text();
    clock.start();
    box.button(QMessageBox::Yes)->click();
  });
  QVERIFY(dropOn(form, fileUrls(paths)));
  QTRY_VERIFY_WITH_TIMEOUT(closeAsked, 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 10000);
  // The window closes its ends of the connections; the proxy then still passes on, at its
  // 1 MiB/s, what was sent before the close, which is no time of the window's.
  QTRY_COMPARE_WITH_TIMEOUT(proxy.clientsOpen(), 0, 5000);
  QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
  QTRY_COMPARE_WITH_TIMEOUT(proxy.openConnections(), 0, 15000);
  look.stop();
  QCOMPARE(openBefore, 8);  // four files at once, two blocks each
  QCOMPARE(questions, QStringList({QStringLiteral("A transfer is running. Stop it and close the window?")}));
  QCOMPARE(closer.boxes.size(), 1);  // no summary after a stop
  QCOMPARE(sandbox.listingAnswer().find("slow"), std::string::npos);
}

QTEST_MAIN(NamedUploadsTest)
#include "namedUploads_test.moc"
