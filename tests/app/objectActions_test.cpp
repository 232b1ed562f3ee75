// The table's actions on the objects it lists, against the real sandbox.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QTableView>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "Unit1.h"
#include "batchBarWatcher.h"
#include "listing.h"
#include "modalBoxes.h"
#include "faultyProxy.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// Runs act when the first widget of type W comes up as a modal or popup, once.
template <typename W>
void whenShown(std::function<void(W&)> act) {
  // The timer has to run before the menu or box opens, because such widgets usually run their own
  // event loop and the caller's next line waits for them to close. What act captures by reference
  // must therefore still be alive when the widget appears.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    W* widget = qobject_cast<W*>(QApplication::activePopupWidget());
    // A popup is looked for first, then a modal widget. If neither is a visible W, the timer tries
    // again 5 ms later.
    if (!widget) widget = qobject_cast<W*>(QApplication::activeModalWidget());
    if (!widget || !widget->isVisible()) return;
    // Stopped before act runs: act may spin the event loop itself, and another tick would call it
    // a second time. deleteLater is needed because this code runs inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    act(*widget);
  });
  timer->start(5);
}

// Clicks a row of the table's first column, with modifiers.
void clickRow(TForm1& form, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // visualRect answers in viewport coordinates, so the click goes to the viewport and not to the
  // table around it. The row has to be in view for its centre to be hit.
  const QRect place = form.ListView1->visualRect(form.ListView1->model()->index(row, 0));
  QTest::mouseClick(form.ListView1->viewport(), Qt::LeftButton, modifiers, place.center());
}

}  // namespace

// Runs the window's actions against a sandbox of its own for each test, with three objects
// uploaded and listed beforehand. A test selects rows or names keys, starts an action, answers the
// boxes through a ModalBoxCloser set up before it, then compares box texts, table, disk and
// sandbox. keys and contents hold the state at the start of the test; they are not updated when
// objects are deleted or uploaded.
class ObjectActionsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls these three by name: initTestCase once before the tests, init and cleanup around
  // each of the slots below. A check that fails in init keeps the test itself from running.
  void initTestCase();
  void init();
  void cleanup();

  void selectionWithCtrlAndShift();
  void contextMenuOffersItsActions();
  void copyNamesOfTwoRows();
  void downloadTwoRowsIntoAFolder();
  void existingFilesAreAskedAbout();
  void closingDuringADownloadStopsIt();
  void aDownloadBatchRunsFourAtOnce();
  void aFailedLastStepLeavesNoPartialFile();
  void deleteTwoRowsAfterTheQuestion();
  void deleteDeclinedKeepsEverything();
  void deleteInASortedTable();
  void deleteKeyAndFailures();
  void keysWorkAfterTheMenu();
  void compareWithFolderThenUploadChanges();

 private:
  // Uploads bytes and returns the object's key.
  QString seed(const std::string& name, const std::string& bytes);
  // A shown window on the sandbox, its table listed.
  void openForm();
  // Reads the names from the view's model on each call, so it follows sorting and deletion, while
  // keys stays as openForm filled it.
  QStringList listedKeys() const;

  // Members are destroyed in reverse order, so even without cleanup the window would go before the
  // folder and the sandbox it works on.
  std::unique_ptr<SandboxProcess> sandbox;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<TForm1> form;
  QStringList keys;  // in the table's order
  QMap<QString, QByteArray> contents;
};

void ObjectActionsTest::initTestCase() {
  unsetSettingsVariables();
}

void ObjectActionsTest::init() {
  // The bucket name given here comes back in the delete questions ("from demo?"), in deleteFile
  // and in the proxied download path, so they have to change together.
  sandbox = std::make_unique<SandboxProcess>("demo");
  dir = std::make_unique<TempDir>();
  contents.clear();
  // The three sizes differ (16, 300000 and 9 bytes), so a mixed-up object shows in its length too.
  // contents is filled under the key seed returns, not under the file name.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"a.txt", "the first object"},
                                    {"b.bin", std::string(300000, 'b')},
                                    {"c.txt", "the third"}})
    contents[seed(name, bytes)] = QByteArray::fromStdString(bytes);
  // Opened after the uploads, because its first listing has to show all three objects.
  openForm();
}

void ObjectActionsTest::cleanup() {
  // The window goes first, while its folder and sandbox still exist. Form1 is a plain pointer to a
  // window a test or openForm made, and is cleared so that it does not outlive it into the next
  // test.
  form.reset();
  dir.reset();
  sandbox.reset();
  Form1 = nullptr;
}

// The folder holds one object's bytes as they are, another's changed and a new file: the
// box names the two to send; Cancel sends nothing, "Upload changes" sends both.
void ObjectActionsTest::compareWithFolderThenUploadChanges() {
  // With no row selected the action must still be enabled: it works on the whole bucket, unlike
  // Download, which needs a selection.
  form->ListView1->clearSelection();
  QVERIFY(form->CompareAction->isEnabled());
  const QString folder = q(dir->path()) + "/compare";
  QVERIFY(QDir().mkpath(folder));
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(folder + "/" + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  };
  // keys[0] gets its own bytes and counts as the 1 unchanged file. keys[1] gets 7 bytes, a length
  // none of the seeded objects has, and new.txt gets 8, so the box must speak of 2 files and 15
  // bytes.
  write(keys[0], contents[keys[0]]);
  write(keys[1], "changed");
  write(QStringLiteral("new.txt"), "new file");
  const QString expected =
      QStringLiteral("2 of the files in %1 are new or changed (%2) and would be uploaded to the bucket; 1 is unchanged.")
                               .arg(folder, QLocale().formattedDataSize(7 + 8));
  // One answer for each time the action is triggered: cancelled, sent, and once more when nothing
  // is left to send.
  PathAnswers answers({{folder}, {folder}, {folder}});
  form->choosePaths = answers.chooser();

  for (const bool send : {false, true}) {
    QString details;
    // Other boxes, such as the upload's summary, are passed over by the text comparison. When send
    // is true the handler presses nothing, and the test counts on the closer's own way of ending
    // the box to start the upload.
    ModalBoxCloser closer([&](QMessageBox& box) {
      if (box.text() != expected) return;
      details = box.detailedText();
      if (!send) box.button(QMessageBox::Cancel)->click();
    });
    form->CompareAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
    QCOMPARE(closer.boxes.value(0).text, expected);
    const QStringList buttons = closer.boxes.value(0).buttons;
    QCOMPARE(buttons.value(0), QStringLiteral("Upload changes"));
    QVERIFY2(buttons.contains(QStringLiteral("Cancel")), qPrintable(buttons.join(u'|')));
    QCOMPARE(details, keys[1] + u'\n' + QStringLiteral("new.txt"));
    if (!send) {
      // After Cancel the question is the only box and the table keeps its 3 objects. After sending
      // there are 4, not 5, since the changed file replaces the object of the same key.
      QCOMPARE(closer.boxes.size(), 1);
      QCOMPARE(listedKeys().size(), 3);
    } else {
      QCOMPARE(closer.texts().value(1), QStringLiteral("Uploaded 2 files."));
      QVERIFY(listedKeys().contains(QStringLiteral("new.txt")));
      QCOMPARE(listedKeys().size(), 4);
    }
  }
  // Asks the sandbox itself and not the table, so this shows the new bytes arrived: the size, held
  // as text, is now the 7 of "changed".
  const auto rows = bucketdesk::parseListing(sandbox->listingAnswer()).rows;
  const auto changed = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return q(row.key) == keys[1]; });
  QVERIFY(changed != rows.end());
  QCOMPARE(changed->fsize, std::string("7"));

  // Once sent, nothing is left to send.
  ModalBoxCloser closer;
  // The box must have come and gone before trigger() returns, as nothing waits here. It counts the
  // folder's 3 files; the bucket's fourth object, keys[2], has no file there and is not mentioned.
  form->CompareAction->trigger();
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Nothing to upload: the 3 files of %1 are in the bucket as they are.")
                                            .arg(folder)}));
  QCOMPARE(answers.asked.size(), 3);
  QCOMPARE(answers.asked[0].kind, PathKind::Folder);
  QCOMPARE(answers.asked[0].caption, QStringLiteral("Compare with folder"));
  // The second question starts in the folder chosen in the first round, although that round was
  // cancelled.
  QCOMPARE(answers.asked[1].folder, folder);  // the folder chosen last
}

QString ObjectActionsTest::seed(const std::string& name, const std::string& bytes) {
  // Writes the bytes to a file in the test's folder, uploads it and takes the key from "name" in
  // the JSON answer, so the tests need not assume that key and file name agree. An answer without
  // that field throws.
  bucketdesk::Settings settings = sandbox->settings();
  bucketdesk::TStorageClient storage(settings);
  return q(nlohmann::json::parse(storage.upload(dir->write(name, bytes))).at("name").get<std::string>());
}

void ObjectActionsTest::openForm() {
  form = std::make_unique<TForm1>(sandbox->settings());
  Form1 = form.get();
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  // Listing a reachable bucket should raise no box; if one comes, its text becomes the failure
  // message.
  ModalBoxCloser closer;
  form->Button1Click();
  QVERIFY2(closer.boxes.isEmpty(), qPrintable(closer.texts().join(u'|')));
  // Taken from the table and not from the order of the uploads, so that keys[i] is the object in
  // row i until a test sorts or deletes.
  keys = listedKeys();
  QCOMPARE(keys.size(), 3);
}

QStringList ObjectActionsTest::listedKeys() const {
  QStringList listed;
  const QAbstractItemModel* model = form->ListView1->model();
  for (int row = 0; row < model->rowCount(); ++row) listed << model->index(row, 0).data().toString();
  return listed;
}

void ObjectActionsTest::selectionWithCtrlAndShift() {
  QCOMPARE(form->ListView1->selectionMode(), QAbstractItemView::ExtendedSelection);
  // Nothing is selected yet, so there is nothing to download; the first click must enable the
  // action.
  QVERIFY(!form->DownloadAction->isEnabled());
  clickRow(*form, 0);
  QCOMPARE(form->selectedKeys(), QStringList({keys[0]}));
  QVERIFY(form->DownloadAction->isEnabled());
  clickRow(*form, 2, Qt::ControlModifier);
  QCOMPARE(form->selectedKeys(), QStringList({keys[0], keys[2]}));
  // A plain click drops the earlier selection of rows 0 and 2 and becomes the anchor, from which
  // Shift then extends to row 2: rows 1 and 2.
  clickRow(*form, 1);
  clickRow(*form, 2, Qt::ShiftModifier);
  QCOMPARE(form->selectedKeys(), QStringList({keys[1], keys[2]}));
}

// The real context menu, opened on the selection, lists the actions in order.
void ObjectActionsTest::contextMenuOffersItsActions() {
  clickRow(*form, 0);
  clickRow(*form, 1, Qt::ControlModifier);
  QStringList offered;
  bool enabled = false;
  // Armed before the event is sent: the texts are compared straight after sendEvent, so the menu
  // has to open, be read and close within that call.
  whenShown<QMenu>([&](QMenu& menu) {
    for (QAction* action : menu.actions()) offered << action->text();
    // value(0) gives a null pointer for an empty menu, which guards the indexing after it.
    enabled = menu.actions().value(0) && menu.actions()[0]->isEnabled();
    menu.close();
  });
  // The middle of row 1, one of the two selected rows. The event needs the point twice, in the
  // viewport's coordinates and in the screen's.
  const QPoint at = form->ListView1->visualRect(form->ListView1->model()->index(1, 0)).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, form->ListView1->viewport()->mapToGlobal(at));
  QApplication::sendEvent(form->ListView1->viewport(), &event);
  QCOMPARE(offered, QStringList({QStringLiteral("Download…"), QStringLiteral("Delete…"), QStringLiteral("Copy Name"),
                                 QStringLiteral("Rename…"), QStringLiteral("Copy To…"), QStringLiteral("Move To…"),
                                 QStringLiteral("Copy Download Link…"), QStringLiteral("Properties"),
                                 QStringLiteral("Compare with folder…")}));
  QVERIFY(enabled);
}

void ObjectActionsTest::copyNamesOfTwoRows() {
  clickRow(*form, 0);
  clickRow(*form, 2, Qt::ControlModifier);
  // Cleared so that text left from earlier cannot pass for the action's result.
  QApplication::clipboard()->clear();
  form->CopyNameAction->trigger();
  QCOMPARE(QApplication::clipboard()->text(), keys[0] + u'\n' + keys[2]);

  // Ctrl+C on the table does the same.
  clickRow(*form, 1);
  // A different pair from the one above, otherwise the names already on the clipboard would
  // satisfy the check even if the key did nothing.
  clickRow(*form, 2, Qt::ControlModifier);
  form->ListView1->setFocus();
  QTest::keyClick(form->ListView1, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), keys[1] + u'\n' + keys[2]);
}

void ObjectActionsTest::downloadTwoRowsIntoAFolder() {
  const QString folder = q(dir->path()) + "/downloads";
  QVERIFY(QDir().mkpath(folder));
  clickRow(*form, 0);
  clickRow(*form, 1, Qt::ControlModifier);
  PathAnswers answers({{folder}});
  form->choosePaths = answers.chooser();
  int barMaximum = 0;
  // The maximum is read while the summary box is up, since the bar may be reset once the batch is
  // over; its value is back at 0 by the end.
  ModalBoxCloser closer([&](QMessageBox&) { barMaximum = form->ProgressBar1->maximum(); });
  form->DownloadAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);

  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Downloaded 2 files.")}));
  QCOMPARE(closer.boxes[0].icon, QMessageBox::NoIcon);
  // A folder, asked in the user's home, not the program's folder with the sandbox's store.
  QCOMPARE(answers.asked.size(), 1);
  QCOMPARE(answers.asked[0].kind, PathKind::Folder);
  QCOMPARE(answers.asked[0].caption, QStringLiteral("Download to"));
  QCOMPARE(answers.asked[0].folder, QDir::homePath());
  for (int row : {0, 1}) QCOMPARE(readFile(folder + "/" + keys[row]), contents[keys[row]]);
  QVERIFY(!QFile::exists(folder + "/" + keys[2]));
  // Hidden entries are counted as well, so a leftover partial file would make this more than 2.
  QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
  // The bar runs over the sum of both objects' bytes: for a.txt and b.bin that is 16 + 300000 =
  // 300016.
  QCOMPARE(barMaximum, contents[keys[0]].size() + contents[keys[1]].size());
  QCOMPARE(form->ProgressBar1->value(), 0);
}

// Yes, No, Yes to All and No to All as for an upload; a No leaves the file as it was.
void ObjectActionsTest::existingFilesAreAskedAbout() {
  const QString folder = q(dir->path()) + "/existing";
  QVERIFY(QDir().mkpath(folder));
  for (const QString& key : keys) {
    QFile file(folder + "/" + key);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("old");
  }
  struct Round {
    QMessageBox::StandardButton answer;
    int questions;  // asked before the summary
    int replaced;
  };
  // The order matters. No leaves "old" in all three files, so the next round still has something
  // to replace; after Yes to All the files would equal the contents, and a No round would count 3
  // replaced instead of 0. No settles one file, hence 3 questions, while Yes to All settles the
  // rest with the first.
  for (const Round& round : {Round{QMessageBox::No, 3, 0}, Round{QMessageBox::YesToAll, 1, 3}}) {
    int questions = 0;
    QMessageBox::StandardButtons buttons;
    ModalBoxCloser closer([&](QMessageBox& box) {
      // The summary comes through the same handler but is no question, so it is neither counted
      // nor answered here.
      if (box.icon() != QMessageBox::Question) return;
      ++questions;
      buttons = box.standardButtons();
      box.button(round.answer)->click();
    });
    form->downloadKeys(keys, folder);
    QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
    QCOMPARE(questions, round.questions);
    QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll);
    int replaced = 0;
    // Each comparison adds 1 when the file now holds the object's bytes and 0 when it still holds
    // "old".
    for (const QString& key : keys) replaced += readFile(folder + "/" + key) == contents[key];
    QCOMPARE(replaced, round.replaced);
    for (const ShownBox& box : closer.boxes) QVERIFY2(showsItsTitle(box), qPrintable(box.text));
    // The user's choices are no failures: skipped, with the information icon.
    if (round.replaced == 0) {
      QCOMPARE(closer.texts().last(), QStringLiteral("3 files skipped: they exist already."));
      QCOMPARE(closer.boxes.last().icon, QMessageBox::Information);
      QCOMPARE(closer.texts()[0], QDir(folder).filePath(keys[0]) + QStringLiteral(" already exists. Replace it?"));
    } else {
      QCOMPARE(closer.texts().last(), QStringLiteral("Downloaded 3 files."));
      QCOMPARE(closer.boxes.last().icon, QMessageBox::NoIcon);
    }
  }
}

// When the bytes cannot take their name at the end (a folder of that name, replaced at
// the user's word), the failure is reported and no NAME.part is left behind.
void ObjectActionsTest::aFailedLastStepLeavesNoPartialFile() {
  const QString folder = q(dir->path()) + "/blocked";
  // A folder takes the place of the file, and it is not empty, so neither a rename over it nor a
  // plain removal of an empty folder can clear the way.
  QVERIFY(QDir().mkpath(folder + "/" + keys[0] + "/inside"));
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.icon() == QMessageBox::Question) box.button(QMessageBox::Yes)->click();
  });
  form->downloadKeys({keys[0]}, folder);
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
  // The last box is the summary: it has to name the key and must not count the file as downloaded.
  QVERIFY2(closer.texts().last().contains(keys[0]), qPrintable(closer.texts().last()));
  QVERIFY2(!closer.texts().last().startsWith(QStringLiteral("Downloaded 1 file")), qPrintable(closer.texts().last()));
  QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList({keys[0]}));
  QVERIFY(QFileInfo(folder + "/" + keys[0]).isDir());
}

// The window repaints and can be closed while the bytes come in, as during an upload;
// a download stopped that way leaves no file under the object's name, at most its partial
// file (the bytes that arrived in order) for the next download to continue.
void ObjectActionsTest::closingDuringADownloadStopsIt() {
  sandbox->seed(1, "big/", 100 * 1024 * 1024);
  // Listed again, because the window's first listing was made before this object existed.
  form->Button1Click();
  const QString key = QStringLiteral("big/0000000");
  QVERIFY(listedKeys().contains(key));
  const QString folder = q(dir->path()) + "/stopped";
  QVERIFY(QDir().mkpath(folder));
  bool closeAsked = false;
  QObject::connect(form->ProgressBar1, &QProgressBar::valueChanged, form.get(), [&](int value) {
    // Reports keep coming after the first MiB (1048576 bytes); closeAsked lets just one of them
    // ask for the close.
    if (value >= (1 << 20) && !closeAsked) {  // once a MiB is on disk
      closeAsked = true;
      // Put off to the event loop, so that the window is not closed from inside the signal, in the
      // middle of the code that is moving the bar.
      QTimer::singleShot(0, form.get(), [&] { form->close(); });
    }
  });
  QStringList questions;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.icon() != QMessageBox::Question) return;
    questions << box.text();
    box.button(QMessageBox::Yes)->click();
  });
  form->dispatch([&] { form->downloadKeys({key}, folder); });
  QTRY_VERIFY_WITH_TIMEOUT(closeAsked && !form->isVisible(), 20000);

  QCOMPARE(questions, QStringList({QStringLiteral("A transfer is running. Stop it and close the window?")}));
  QCOMPARE(closer.boxes.size(), 1);  // no summary after a stop
  QVERIFY(!form->isVisible());
  const QStringList left = QDir(folder + "/big").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  // Both outcomes are allowed, depending on how far the transfer got. A file under the final name
  // "0000000" would fail, as would a partial file of the full 104857600 bytes below.
  QVERIFY2(left.isEmpty() || left == QStringList({QStringLiteral("0000000.part")}), qPrintable(left.join(u' ')));
  if (!left.isEmpty()) QVERIFY(QFileInfo(folder + "/big/0000000.part").size() < 100 * 1024 * 1024);
}

// Six objects go four at once; the bar follows the bytes on disk over all of them, within
// 1 MiB at every look, and reads "N of M files" while the batch runs.
void ObjectActionsTest::aDownloadBatchRunsFourAtOnce() {
  // 5 MiB for each object, so the bar has 6 * 5242880 = 31457280 bytes to cover.
  const std::int64_t size = 5 << 20;
  sandbox->seed(6, "batch/", size);
  bucketdesk::testing::NetworkFaults capped;
  // The cap has to hold the batch back long enough for the watcher to take the five looks demanded
  // below.
  capped.rateCap = 6 << 20;
  bucketdesk::testing::FaultyProxy proxy(sandbox->address(), capped);
  bucketdesk::Settings settings = sandbox->settings();
  // The download address is the one moved to the proxy, so the connections counted there are
  // downloads. With one connection per object, the most open at once is the number of files in
  // progress.
  settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
  settings.blockJobs = 1;  // one answer, one connection per object
  // A second window, since the fixture's own was built with the unchanged settings. Form1 points
  // to it from here until cleanup clears it.
  TForm1 batchForm(settings);
  Form1 = &batchForm;
  batchForm.show();
  QVERIFY(QTest::qWaitForWindowExposed(&batchForm));
  const QString folder = q(dir->path()) + "/batch";
  QVERIFY(QDir().mkpath(folder));
  QStringList batch;
  for (int i = 0; i < 6; ++i) batch << QStringLiteral("batch/000000%1").arg(i);
  // The bytes in the folder so far, the partial files' included.
  auto onDisk = [&] {
    std::int64_t bytes = 0;
    // The keys begin with "batch/", so their files land in a subfolder of that name below the
    // chosen folder.
    for (const QFileInfo& file : QDir(folder + "/batch").entryInfoList(QDir::Files | QDir::Hidden)) bytes += file.size();
    return bytes;
  };
  // Set up before the batch starts, so that it can catch the first text, "0 of 6 files".
  BatchBarWatcher watcher(batchForm, 6 * size, onDisk, [&] { return proxy.openConnections(); });
  ModalBoxCloser closer;
  // This window never listed the bucket, so the sizes are handed over with the keys. They go by
  // pointer and stay alive until the wait below is over.
  QHash<QString, std::int64_t> sizes;
  for (const QString& key : batch) sizes.insert(key, size);
  batchForm.dispatch([&] { batchForm.downloadKeys(batch, folder, {}, &sizes); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(batchForm), 30000);
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Downloaded 6 files.")}));
  QVERIFY2(watcher.looks >= 5, qPrintable(QString::number(watcher.looks)));
  QVERIFY2(watcher.farthest <= (1 << 20), qPrintable(QString::number(watcher.farthest)));
  QCOMPARE(watcher.mostOpen, 4);
  QVERIFY2(watcher.texts.size() >= 2 && watcher.texts.first() == QStringLiteral("0 of 6 files"),
           qPrintable(watcher.texts.join(u'|')));
  QVERIFY(!batchForm.ProgressBar1->isTextVisible());
  for (const QString& key : batch) QCOMPARE(QFileInfo(folder + "/" + key).size(), size);
  // Exactly the six sizes together: a partial file left beside a finished one would raise the
  // total.
  QCOMPARE(onDisk(), 6 * size);
}

void ObjectActionsTest::deleteTwoRowsAfterTheQuestion() {
  clickRow(*form, 0);
  clickRow(*form, 2, Qt::ControlModifier);
  QStringList buttons;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.icon() != QMessageBox::Question) return;
    // The ampersand marks the shortcut letter in a button's text and is taken out before
    // comparing.
    for (QAbstractButton* button : box.buttons()) buttons << button->text().remove(u'&');
    box.button(QMessageBox::Yes)->click();
  });
  form->DeleteAction->trigger();

  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Delete 2 objects from demo?"), QStringLiteral("Deleted 2 objects.")}));
  QCOMPARE(buttons, QStringList({QStringLiteral("Yes"), QStringLiteral("No")}));
  // Checked twice, here in the table and then in the sandbox's own listing, so that a row merely
  // hidden or an object merely removed behind the table would be noticed.
  QCOMPARE(listedKeys(), QStringList({keys[1]}));
  const bucketdesk::Listing listing = bucketdesk::parseListing(sandbox->listingAnswer());
  QCOMPARE(listing.rows.size(), std::size_t{1});
  QCOMPARE(q(listing.rows[0].key), keys[1]);
}

void ObjectActionsTest::deleteDeclinedKeepsEverything() {
  clickRow(*form, 1);
  // Answers No to whatever box comes; as the texts show, the question is the only one, with no
  // summary after it.
  ModalBoxCloser closer([](QMessageBox& box) { box.button(QMessageBox::No)->click(); });
  form->DeleteAction->trigger();
  QCOMPARE(closer.texts(), QStringList({QStringLiteral("Delete 1 object from demo?")}));
  QCOMPARE(listedKeys(), keys);
  QCOMPARE(bucketdesk::parseListing(sandbox->listingAnswer()).rows.size(), std::size_t{3});
}

// Rows sorted by name, descending, keep that order when one in the middle leaves.
void ObjectActionsTest::deleteInASortedTable() {
  // Sorting twice by the same column ends in descending order, which the comparison below
  // confirms. The third call, after the deletion, turns the two remaining rows round to ascending.
  form->sortListing(0);
  form->sortListing(0);
  QStringList descending = keys;
  std::sort(descending.begin(), descending.end(), std::greater<>());
  QCOMPARE(listedKeys(), descending);
  clickRow(*form, 1);
  ModalBoxCloser closer([](QMessageBox& box) {
    if (box.icon() == QMessageBox::Question) box.button(QMessageBox::Yes)->click();
  });
  form->DeleteAction->trigger();
  // Box 0 is the question and box 1 the summary; value(1) gives an empty text, and so a readable
  // failure, if the summary never came.
  QCOMPARE(closer.texts().value(1), QStringLiteral("Deleted 1 object."));
  QCOMPARE(listedKeys(), QStringList({descending[0], descending[2]}));
  form->sortListing(0);
  QCOMPARE(listedKeys(), QStringList({descending[2], descending[0]}));
}

// The Delete key asks the same; a key already gone is a line of the summary.
void ObjectActionsTest::deleteKeyAndFailures() {
  {
    bucketdesk::Settings settings = sandbox->settings();
    bucketdesk::TStorageClient storage(settings);
    // Removed without the window knowing: its table still lists keys[1], so the row can be
    // selected and its deletion must fail.
    storage.deleteFile("demo", keys[1].toStdString());
  }
  clickRow(*form, 0);
  clickRow(*form, 1, Qt::ShiftModifier);
  ModalBoxCloser closer([](QMessageBox& box) {
    if (box.icon() == QMessageBox::Question) box.button(QMessageBox::Yes)->click();
  });
  form->ListView1->setFocus();
  QTest::keyClick(form->ListView1, Qt::Key_Delete);

  QCOMPARE(closer.texts().size(), 2);
  QCOMPARE(closer.texts()[0], QStringLiteral("Delete 2 objects from demo?"));
  QCOMPARE(closer.texts()[1], QStringLiteral("Deleted 1 of 2 objects.\n") + keys[1] + QStringLiteral(": no such object in the bucket (HTTP/1.1 612 No Such Entry)"));
  QCOMPARE(closer.boxes[1].icon, QMessageBox::Warning);
  // keys[0] was deleted and leaves the table. keys[1] stays listed although the bucket no longer
  // has it, because its deletion was reported as failed.
  QCOMPARE(listedKeys(), QStringList({keys[1], keys[2]}));
}

// After a command from the context menu, the table has the keys again: Delete asks at once.
void ObjectActionsTest::keysWorkAfterTheMenu() {
  clickRow(*form, 0);
  whenShown<QMenu>([&](QMenu& menu) {
    // Entry 1 is "Delete…", in the order contextMenuOffersItsActions checks. It is made the active
    // entry so that Return triggers it as a user's key press would.
    QAction* remove = menu.actions().value(1);
    QVERIFY(remove);
    menu.setActiveAction(remove);
    QTest::keyClick(&menu, Qt::Key_Return);
  });
  QStringList questions;
  ModalBoxCloser closer([&](QMessageBox& box) {
    questions << box.text();
    // No each time, so the object is still there for the second question and the table is
    // unchanged at the end.
    box.button(QMessageBox::No)->click();
  });
  const QPoint at = form->ListView1->visualRect(form->ListView1->model()->index(0, 0)).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, form->ListView1->viewport()->mapToGlobal(at));
  QApplication::sendEvent(form->ListView1->viewport(), &event);
  QTRY_COMPARE(questions.size(), 1);
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->ListView1));
  // Sent to the window and not to the table, so that it reaches whichever widget has the focus. A
  // key sent straight to the table would arrive even if the menu had kept the focus from it.
  QTest::keyClick(form->windowHandle(), Qt::Key_Delete);
  QTRY_COMPARE(questions.size(), 2);
  QCOMPARE(questions[1], QStringLiteral("Delete 1 object from demo?"));
  QCOMPARE(listedKeys(), keys);
}

// Supplies main() with a QApplication, which the widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ObjectActionsTest)
#include "objectActions_test.moc"
