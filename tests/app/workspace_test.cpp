// The window as a workspace: stopping commands, browsing while one runs, batch deletes,
// rows updated in place and the counts, against the sandbox or a scripted listing.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <string>

#include "Unit1.h"
#include "listing.h"
#include "modalBoxes.h"
#include "pagedListing.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "windowTesting.h"

using bucketdesk::testing::listingPage;
using bucketdesk::testing::PagedListingServer;
using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

QStringList column(const TForm1& form, int column) {
  QStringList texts;
  const QAbstractItemModel* model = form.ListView1->model();
  for (int row = 0; row < model->rowCount(); ++row) texts << model->index(row, column).data().toString();
  return texts;
}

bucketdesk::Settings loopback(const std::string& address) {
  bucketdesk::Settings settings;
  settings.bucket = "demo";
  settings.accessKey = "AK";
  settings.secretKey = "SK";
  settings.listHost = bucketdesk::Endpoint::parse(address);
  settings.uploadHost = settings.listHost;
  return settings;
}

// How a test stops the running command.
void pressStop(TForm1& form, const QString& how) {
  if (how == "Escape") QTest::keyClick(form.ListView1, Qt::Key_Escape);
  else QTest::mouseClick(form.StopButton, Qt::LeftButton);
}

// The keys the sandbox lists.
std::vector<std::string> storedKeys(const SandboxProcess& sandbox) {
  bucketdesk::TStorageClient client(sandbox.settings());
  std::vector<std::string> keys;
  client.listAll(sandbox.settings().bucket, "", SIZE_MAX, [&](bucketdesk::ListingPage& page) {
    for (const auto& row : page.listing.rows) keys.push_back(row.key);
  });
  return keys;
}

// F2 on the first row shown, typed over its name, then key; the text the editor started with.
QString editFirstName(TForm1& form, const QString& typed, Qt::Key key) {
  form.ListView1->selectRow(0);
  form.ListView1->setFocus();
  QTest::keyClick(form.ListView1, Qt::Key_F2);
  auto* editor = form.ListView1->viewport()->findChild<QLineEdit*>();
  if (!editor || !editor->isVisible()) return QStringLiteral("(no editor)");
  const QString started = editor->text();
  editor->selectAll();
  QTest::keyClicks(editor, typed);
  QTest::keyClick(editor, key);
  return started;
}

}  // namespace

class WorkspaceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup() { Form1 = nullptr; }

  void stopAListing_data();
  void stopAListing();
  void browseDuringAListing();
  void stopAnUpload_data();
  void stopAnUpload();
  void stopADownload();
  void batchDeleteWithAMissingKey();
  void stopABatchDelete_data();
  void stopABatchDelete();
  void uploadedRowsReplacedInPlace();
  void renameInPlace_data();
  void renameInPlace();
  void renameUnderAFilter();
  void copyAndMoveTo();
  void binarySizes_data();
  void binarySizes();
  void counts();
  void renameWantsOneRow_data();
  void renameWantsOneRow();

 private:
  // A shown window on the sandbox with its bucket listed.
  void open(TForm1& form);
};

void WorkspaceTest::initTestCase() {
  unsetSettingsVariables();
}

void WorkspaceTest::open(TForm1& form) {
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  form.dispatch([&] { form.Button1Click(); });
}

void WorkspaceTest::stopAListing_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("Escape") << "Escape";
  QTest::newRow("the stop button") << "button";
}

// A stop while the second page is on its way ends the listing at once; the first page's
// rows stay, nothing is asked or reported, and the window is idle again.
void WorkspaceTest::stopAListing() {
  QFETCH(QString, how);
  PagedListingServer server({{200, listingPage("a", 3, "M1")}, {200, listingPage("b", 2, "M2"), 3000ms},
                             {200, listingPage("c", 1, "")}});
  TForm1 form(loopback(server.address()));
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ModalBoxCloser closer;
  bool stopShown = false;
  QString tip;
  QRect bar;
  QTimer::singleShot(300, &form, [&] {
    stopShown = form.StopButton->isVisible();
    tip = form.StopButton->toolTip();
    bar = form.ProgressBar1->geometry();
    pressStop(form, how);
  });
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QVERIFY2(clock.elapsed() < 2000, "the listing did not stop at once");
  QVERIFY(stopShown);
  QCOMPARE(tip, QStringLiteral("Stop (Esc)"));
  QCOMPARE(bar.width() + form.StopButton->width(), form.width());
  QCOMPARE(column(form, 0), QStringList({"a0", "a1", "a2"}));
  QCOMPARE(closer.texts(), QStringList());
  QVERIFY(!form.StopButton->isVisible());
  QCOMPARE(form.ProgressBar1->width(), form.width());
  QVERIFY(form.Button1->isEnabled());
}

// While a page is on its way, the table scrolls, selects, sorts and copies; what would
// start a command stays off; the rows that arrive take their places in the sort.
void WorkspaceTest::browseDuringAListing() {
  PagedListingServer server({{200, listingPage("a", 300, "M1")}, {200, listingPage("b", 300, "M2"), 800ms},
                             {200, listingPage("c", 300, "")}});
  TForm1 form(loopback(server.address()));
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ModalBoxCloser closer;
  QHeaderView* header = form.ListView1->horizontalHeader();
  auto clickHeader = [&](int section) {
    const QRect place(header->sectionViewportPosition(section), 0, header->sectionSize(section), header->height());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, place.center());
  };
  QStringList sortedMeanwhile;
  QString copied, selected;
  int scrolled = 0;
  bool deleteOffered = true, listingOffered = true;
  QTimer::singleShot(300, &form, [&] {
    clickHeader(0);
    clickHeader(0);  // descending
    sortedMeanwhile = column(form, 0).mid(0, 3);
    const QRect second = form.ListView1->visualRect(form.ListView1->model()->index(1, 0));
    QTest::mouseClick(form.ListView1->viewport(), Qt::LeftButton, {}, second.center());
    selected = form.selectedKeys().join(u',');
    form.ListView1->setFocus();
    QApplication::clipboard()->clear();
    QTest::keyClick(form.ListView1, Qt::Key_C, Qt::ControlModifier);
    copied = QApplication::clipboard()->text();
    QTest::keyClick(form.ListView1, Qt::Key_Delete);  // asks nothing: deleting waits
    QTest::keyClick(form.ListView1, Qt::Key_PageDown);
    QTest::keyClick(form.ListView1, Qt::Key_PageDown);
    scrolled = form.ListView1->verticalScrollBar()->value();
    deleteOffered = form.DeleteAction->isEnabled();
    listingOffered = form.Button1->isEnabled();
  });
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QCOMPARE(sortedMeanwhile, QStringList({"a99", "a98", "a97"}));
  QCOMPARE(selected, QStringLiteral("a98"));
  QCOMPARE(copied, QStringLiteral("a98"));
  QVERIFY(scrolled > 0);
  QVERIFY(!deleteOffered);
  QVERIFY(!listingOffered);
  QCOMPARE(closer.texts(), QStringList());
  const QStringList names = column(form, 0);
  QCOMPARE(names.size(), 900);
  QStringList descending = names;
  std::sort(descending.begin(), descending.end(),
            [](const QString& a, const QString& b) { return a.toUtf8() > b.toUtf8(); });
  QCOMPARE(names, descending);
  QVERIFY(header->isSortIndicatorShown());
  QVERIFY(form.DeleteAction->isEnabled());
}

void WorkspaceTest::stopAnUpload_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("Escape") << "Escape";
  QTest::newRow("the stop button") << "button";
}

// A stop in the middle of the upload button's transfer ends it without a further box,
// and the service keeps nothing of it.
void WorkspaceTest::stopAnUpload() {
  QFETCH(QString, how);
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadFile = dir.write("big.bin", std::string(64 << 20, 'q'));
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ModalBoxCloser closer;
  bool sent = false;
  QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, &form, [&](int value) {
    if (sent || value == 0 || form.ProgressBar1->maximum() < (64 << 20)) return;
    sent = true;
    QTimer::singleShot(0, &form, [&] { pressStop(form, how); });
  });
  QTest::mouseClick(form.Button2, Qt::LeftButton);

  QVERIFY(sent);
  QCOMPARE(closer.texts(), QStringList({"begin upload"}));
  QVERIFY(storedKeys(sandbox).empty());
  QVERIFY(form.Button2->isEnabled());
  QVERIFY(form.isVisible());
}

// A stop during a download of two objects, one at a time: the one under way leaves only
// its partial file, for the next download to continue; the other is not started; the
// summary says so.
void WorkspaceTest::stopADownload() {
  SandboxProcess sandbox;
  sandbox.seed(2, "big/", 64 << 20);
  TempDir dir;
  bucketdesk::Settings settings = sandbox.settings();
  settings.jobs = 1;
  TForm1 form(settings);
  open(form);
  QCOMPARE(form.ListView1->model()->rowCount(), 2);
  const QString folder = q(dir.path());
  ModalBoxCloser closer;
  bool sent = false;
  QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, &form, [&](int value) {
    if (sent || value < (1 << 20)) return;  // once a MiB is on disk
    sent = true;
    QTimer::singleShot(0, &form, [&] { pressStop(form, "Escape"); });
  });
  form.dispatch([&] { form.downloadKeys({"big/0000000", "big/0000001"}, folder); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(form), 30000);

  QVERIFY(sent);
  // The summary says whether the bytes that arrived in order were kept, as the folder shows.
  const bool kept = QFileInfo::exists(folder + "/big/0000000.part");
  QCOMPARE(closer.texts(),
           QStringList({QStringLiteral("Downloaded 0 of 2 files.\nbig/0000000: %1\nStopped: 1 more not downloaded.")
                            .arg(kept ? "stopped, not downloaded; the next download continues it" : "stopped, not downloaded")}));
  QCOMPARE(QDir(folder + "/big").entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
           kept ? QStringList({"0000000.part"}) : QStringList());
}

// 5000 selected rows go in five batches; a key deleted meanwhile by someone else fails
// alone, its row stays and the summary names it.
void WorkspaceTest::batchDeleteWithAMissingKey() {
  SandboxProcess sandbox;
  sandbox.seed(5000, "d/");
  TForm1 form(sandbox.settings());
  open(form);
  QCOMPARE(form.ListView1->model()->rowCount(), 5000);
  bucketdesk::TStorageClient(sandbox.settings()).deleteFile("demo", "d/0002500");
  form.ListView1->selectAll();
  ModalBoxCloser closer([](QMessageBox& box) {
    if (box.text().startsWith("Delete ")) box.button(QMessageBox::Yes)->click();
  });
  QElapsedTimer clock;
  clock.start();
  form.DeleteAction->trigger();

  QCOMPARE(closer.texts(), QStringList({"Delete 5000 objects from demo?",
                                        "Deleted 4999 of 5000 objects.\nd/0002500: no such object in the bucket (HTTP/1.1 612 No Such Entry)"}));
  QCOMPARE(closer.boxes[1].icon, QMessageBox::Warning);
  QCOMPARE(column(form, 0), QStringList({"d/0002500"}));
  QVERIFY(storedKeys(sandbox).empty());
  // The requests' log lines trail their answers.
  QTRY_COMPARE(q(sandbox.log()).count(QStringLiteral("POST /batch")), 5);
  QTRY_COMPARE(q(sandbox.log()).count(QStringLiteral("POST /delete/")), 1);  // the test's own
  qInfo("5000 rows deleted in %lld ms", static_cast<long long>(clock.elapsed()));
}

void WorkspaceTest::stopABatchDelete_data() {
  QTest::addColumn<bool>("stop");
  QTest::newRow("Yes stops after the batches in flight") << true;
  QTest::newRow("No lets it run on") << false;
}

// A stop during a delete of more than 100 objects asks first, with the count so far;
// Yes ends it once the batches in flight are answered: they are the first ones, so what
// stays is the rows from the first batch not sent on.
void WorkspaceTest::stopABatchDelete() {
  QFETCH(bool, stop);
  constexpr int kObjects = 12000;
  SandboxProcess sandbox;
  sandbox.seed(kObjects, "d/");
  TForm1 form(sandbox.settings());
  open(form);
  form.ListView1->selectAll();
  static const QRegularExpression asked(QStringLiteral("^Stop deleting\\? ([0-9]+) of 12000 are deleted already\\.$"));
  int deletedWhenAsked = -1;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.text().startsWith("Delete ")) box.button(QMessageBox::Yes)->click();
    if (const QRegularExpressionMatch match = asked.match(box.text()); match.hasMatch()) {
      deletedWhenAsked = match.captured(1).toInt();
      box.button(stop ? QMessageBox::Yes : QMessageBox::No)->click();
    }
  });
  bool sent = false;
  QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, &form, [&](int value) {
    if (sent || value != 1000) return;
    sent = true;
    QTimer::singleShot(0, &form, [&] { pressStop(form, "Escape"); });
  });
  form.DeleteAction->trigger();

  QVERIFY(sent);
  QVERIFY2(deletedWhenAsked >= 1000 && deletedWhenAsked % 1000 == 0, qPrintable(closer.texts().join(u'|')));
  QCOMPARE(closer.texts().size(), 3);
  if (stop) {
    // The question comes between answers; then at most the four batches in flight follow.
    static const QRegularExpression summary(
        QStringLiteral("^Deleted ([0-9]+) of 12000 objects\\.\\nStopped: ([0-9]+) not deleted\\.$"));
    const QRegularExpressionMatch match = summary.match(closer.texts().last());
    QVERIFY2(match.hasMatch(), qPrintable(closer.texts().last()));
    const int deleted = match.captured(1).toInt();
    QVERIFY2(deleted >= deletedWhenAsked && deleted <= deletedWhenAsked + 4000 && deleted % 1000 == 0, qPrintable(closer.texts().last()));
    QCOMPARE(match.captured(2).toInt(), kObjects - deleted);
    QCOMPARE(form.ListView1->model()->rowCount(), kObjects - deleted);
    QCOMPARE(storedKeys(sandbox).size(), static_cast<std::size_t>(kObjects - deleted));
    QCOMPARE(column(form, 0).front(), QStringLiteral("d/%1").arg(deleted, 7, 10, QLatin1Char('0')));
  } else {
    QCOMPARE(closer.texts().last(), QStringLiteral("Deleted 12000 objects."));
    QCOMPARE(form.ListView1->model()->rowCount(), 0);
    QVERIFY(storedKeys(sandbox).empty());
  }
}

// Uploads change the rows of their keys in place: the others, the sort, the selection
// and the scroll position stay; no listing of the whole bucket follows.
void WorkspaceTest::uploadedRowsReplacedInPlace() {
  SandboxProcess sandbox;
  sandbox.seed(400, "s/", 5);
  TempDir dir;
  TForm1 form(sandbox.settings());
  open(form);
  QHeaderView* header = form.ListView1->horizontalHeader();
  form.sortListing(0);
  form.sortListing(0);  // descending by name
  form.ListView1->selectRow(10);
  form.ListView1->verticalScrollBar()->setValue(40);
  const QString selectedBefore = form.selectedKeys().join(u',');
  // The folder "s" goes up as s/0000399, replacing that object; the file as "new".
  dir.write("up/s/0000399", "replaced content");
  const QString file = q(dir.write("new", "new"));
  ModalBoxCloser replaceAll([](QMessageBox& box) {
    if (box.text().contains("already exists")) box.button(QMessageBox::YesToAll)->click();
  });
  form.dispatch([&] { form.uploadPaths({q(dir.path()) + "/up/s", file}); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(form), 20000);

  QCOMPARE(replaceAll.texts().last(), QStringLiteral("Uploaded 2 files."));
  const QStringList names = column(form, 0);
  QCOMPARE(names.size(), 401);
  QCOMPARE(names.front(), QStringLiteral("s/0000399"));
  QCOMPARE(form.ListView1->model()->index(0, 1).data().toString(), QStringLiteral("16"));
  QVERIFY(names.indexOf("new") >= 0);
  QStringList descending = names;
  std::sort(descending.begin(), descending.end(),
            [](const QString& a, const QString& b) { return a.toUtf8() > b.toUtf8(); });
  QCOMPARE(names, descending);
  QVERIFY(header->isSortIndicatorShown());
  QCOMPARE(form.selectedKeys().join(u','), selectedBefore);
  QCOMPARE(form.ListView1->verticalScrollBar()->value(), 40);
  // The first listing, then one request for each uploaded key; their log lines trail the answers.
  QTRY_COMPARE(q(sandbox.log()).count(QStringLiteral("POST /list ")), 3);
}

void WorkspaceTest::renameInPlace_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<Qt::Key>("key");
  QTest::addColumn<QString>("replaceAnswer");  // to the question about an existing name; empty: none asked
  QTest::addColumn<QStringList>("rows");
  QTest::addColumn<QString>("renamedContent");  // what the new name holds afterwards
  QTest::newRow("a new name") << "renamed.txt" << Qt::Key_Return << "" << QStringList({"renamed.txt", "taken.txt"})
                              << "first";
  QTest::newRow("an existing name, replaced") << "taken.txt" << Qt::Key_Return << "Yes"
                                              << QStringList({"taken.txt"}) << "first";
  QTest::newRow("an existing name, kept") << "taken.txt" << Qt::Key_Return << "No"
                                          << QStringList({"a.txt", "taken.txt"}) << "second";
  QTest::newRow("Escape cancels") << "renamed.txt" << Qt::Key_Escape << "" << QStringList({"a.txt", "taken.txt"})
                                  << "";
}

// F2 edits the name in place; Enter moves the object on the service and the row keeps
// its place under the new name.
void WorkspaceTest::renameInPlace() {
  QFETCH(QString, typed);
  QFETCH(Qt::Key, key);
  QFETCH(QString, replaceAnswer);
  QFETCH(QStringList, rows);
  QFETCH(QString, renamedContent);
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::TStorageClient storage(sandbox.settings());
  storage.uploadAs(dir.write("1", "first"), "a.txt", false);
  storage.uploadAs(dir.write("2", "second"), "taken.txt", false);
  TForm1 form(sandbox.settings());
  open(form);
  QStringList asked;
  ModalBoxCloser closer([&](QMessageBox& box) {
    asked << box.text();
    box.button(replaceAnswer == "Yes" ? QMessageBox::Yes : QMessageBox::No)->click();
  });
  QCOMPARE(editFirstName(form, typed, key), QStringLiteral("a.txt"));
  // The commit, and then the rename, are posted as the editor closes.
  const QStringList question =
      replaceAnswer.isEmpty() ? QStringList() : QStringList({typed + " already exists in the bucket. Replace it?"});
  QTRY_VERIFY(asked == question && column(form, 0) == rows && form.Button1->isEnabled());
  QCOMPARE(asked, question);
  QCOMPARE(column(form, 0), rows);
  QStringList stored;
  for (const std::string& k : storedKeys(sandbox)) stored << q(k);
  QCOMPARE(stored, rows);
  if (!renamedContent.isEmpty()) {
    const bucketdesk::Listing listing = bucketdesk::parseListing(sandbox.listingAnswer());
    for (const auto& row : listing.rows)
      if (q(row.key) == typed) QCOMPARE(q(row.fsize), QString::number(renamedContent.size()));
  }
}

// Under a filter, F2 renames the object of the row shown, not the one at its place in
// the whole listing.
void WorkspaceTest::renameUnderAFilter() {
  SandboxProcess sandbox;
  bucketdesk::TStorageClient storage(sandbox.settings());
  for (const char* key : {"a.txt", "b-match.txt", "c.txt"}) storage.uploadContentAs(key, key, false);
  TForm1 form(sandbox.settings());
  open(form);
  QTest::keyClick(&form, Qt::Key_F, Qt::ControlModifier);
  QTest::keyClicks(form.FilterEdit, QStringLiteral("match"));
  QCOMPARE(column(form, 0), QStringList({"b-match.txt"}));
  QCOMPARE(editFirstName(form, QStringLiteral("renamed-match.txt"), Qt::Key_Return), QStringLiteral("b-match.txt"));
  const std::vector<std::string> expected = {"a.txt", "c.txt", "renamed-match.txt"};
  QTRY_VERIFY(storedKeys(sandbox) == expected && form.Button1->isEnabled());
  QCOMPARE(column(form, 0), QStringList({"renamed-match.txt"}));
}

// Copy To… and Move To… ask for a folder; an existing key there is replaced only after
// the question; the table shows the copies and the moved rows under their new names.
void WorkspaceTest::copyAndMoveTo() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::TStorageClient storage(sandbox.settings());
  storage.uploadAs(dir.write("1", "x"), "a/x.txt", false);
  storage.uploadAs(dir.write("2", "bb"), "b.txt", false);
  storage.uploadAs(dir.write("3", "old"), "dest/b.txt", false);
  TForm1 form(sandbox.settings());
  open(form);
  ModalBoxCloser closer([](QMessageBox& box) {
    if (box.icon() == QMessageBox::Question) box.button(QMessageBox::No)->click();
  });
  selectNames(form, {"a/x.txt", "b.txt"});
  answerInput("dest");
  form.CopyToAction->trigger();
  QCOMPARE(closer.texts(), QStringList({"dest/b.txt already exists in the bucket. Replace it?",
                                        "Copied 1 of 2 objects.\nb.txt: already exists in the folder, not replaced"}));
  QCOMPARE(column(form, 0), QStringList({"a/x.txt", "b.txt", "dest/b.txt", "dest/x.txt"}));

  selectNames(form, {"a/x.txt", "b.txt"});
  answerInput("moved/");
  form.MoveToAction->trigger();
  QCOMPARE(closer.texts().last(), QStringLiteral("Moved 2 objects."));
  QCOMPARE(column(form, 0), QStringList({"moved/x.txt", "moved/b.txt", "dest/b.txt", "dest/x.txt"}));
  QStringList stored;
  for (const std::string& k : storedKeys(sandbox)) stored << q(k);
  QCOMPARE(stored, QStringList({"dest/b.txt", "dest/x.txt", "moved/b.txt", "moved/x.txt"}));
  QCOMPARE(column(form, 1), QStringList({"1", "2", "3", "1"}));
}

void WorkspaceTest::binarySizes_data() {
  QTest::addColumn<qint64>("bytes");
  QTest::addColumn<QString>("text");
  QTest::newRow("nothing") << qint64(0) << "0 B";
  QTest::newRow("below a KiB") << qint64(1023) << "1023 B";
  QTest::newRow("one KiB") << qint64(1024) << "1.0 KiB";
  QTest::newRow("rounds up into the next unit") << qint64(1048575) << "1.0 MiB";
  QTest::newRow("tenths") << qint64(38692454) << "36.9 MiB";
  QTest::newRow("the largest size") << qint64(INT64_MAX) << "8.0 EiB";
}

void WorkspaceTest::binarySizes() {
  QFETCH(qint64, bytes);
  QFETCH(QString, text);
  QCOMPARE(binarySizeText(bytes), text);
}

// The counts follow the listed rows and a selection of more than one; size cells keep
// their digits and give the binary units as tooltips.
void WorkspaceTest::counts() {
  TForm1 form(bucketdesk::Settings{});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QCOMPARE(form.CountsLabel->text(), QStringLiteral("0 objects, 0 B"));
  form.showListing(bucketdesk::parseListing(R"({"items":[{"key":"a","fsize":38692454,"putTime":1},)"
                                            R"({"key":"b","fsize":1024,"putTime":1},)"
                                            R"({"key":"c","fsize":0,"putTime":1}]})"));
  QCOMPARE(form.CountsLabel->text(), QStringLiteral("3 objects, 36.9 MiB"));
  form.ListView1->selectRow(1);
  QCOMPARE(form.CountsLabel->text(), QStringLiteral("3 objects, 36.9 MiB"));
  form.ListView1->selectAll();
  QCOMPARE(form.CountsLabel->text(), QStringLiteral("3 selected, 36.9 MiB"));
  form.ListView1->clearSelection();
  form.ListView1->selectionModel()->select(form.ListView1->model()->index(1, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
  form.ListView1->selectionModel()->select(form.ListView1->model()->index(2, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QCOMPARE(form.CountsLabel->text(), QStringLiteral("2 selected, 1.0 KiB"));
  const QModelIndex size = form.ListView1->model()->index(0, 1);
  QCOMPARE(size.data().toString(), QStringLiteral("38692454"));
  QCOMPARE(size.data(Qt::ToolTipRole).toString(), QStringLiteral("36.9 MiB"));
  // The label stands at the top row's right end.
  QCOMPARE(form.CountsLabel->geometry().right(), form.width() - 9);
  QCOMPARE(form.CountsLabel->geometry().top(), 8);
  form.showListing(bucketdesk::parseListing(R"({"items":[{"key":"a","fsize":1,"putTime":1}]})"));
  QCOMPARE(form.CountsLabel->text(), QStringLiteral("1 object, 1 B"));
}

void WorkspaceTest::renameWantsOneRow_data() {
  QTest::addColumn<QList<int>>("rows");  // the rows selected, each on its own
  QTest::addColumn<bool>("offered");
  QTest::newRow("none") << QList<int>() << false;
  QTest::newRow("one") << QList<int>({1}) << true;
  QTest::newRow("two neighbours") << QList<int>({1, 2}) << false;
  QTest::newRow("two apart") << QList<int>({0, 2}) << false;
}

// Rename is offered for exactly one selected row, however the selection is made up.
void WorkspaceTest::renameWantsOneRow() {
  QFETCH(QList<int>, rows);
  QFETCH(bool, offered);
  TForm1 form(bucketdesk::Settings{});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  form.showListing(bucketdesk::parseListing(R"({"items":[{"key":"a","fsize":1,"putTime":1},)"
                                            R"({"key":"b","fsize":1,"putTime":1},)"
                                            R"({"key":"c","fsize":1,"putTime":1}]})"));
  for (int row : rows)
    form.ListView1->selectionModel()->select(form.ListView1->model()->index(row, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QCOMPARE(form.RenameAction->isEnabled(), offered);
}

QTEST_MAIN(WorkspaceTest)
#include "workspace_test.moc"
