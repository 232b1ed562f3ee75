// The window's folder view and filter, against the real sandbox.

#include <QAbstractButton>
#include <QDir>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QUrl>

#include <memory>
#include <string>

#include "Unit1.h"
#include "listingModel.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// Each shown row as its name, with " (folder)" after a folder's; a folder's size and
// time cells must be empty and its name cell must carry an icon.
QStringList shownRows(const TForm1& form) {
  QStringList shown;
  const QAbstractItemModel* model = form.ListView1->model();
  for (int row = 0; row < model->rowCount(); ++row) {
    const QModelIndex name = model->index(row, 0);
    const bool folder = name.data(ListingModel::FolderRole).toBool();
    if (folder) {
      if (!model->index(row, 1).data().toString().isEmpty() || !model->index(row, 2).data().toString().isEmpty() ||
          name.data(Qt::DecorationRole).value<QIcon>().isNull())
        shown << QStringLiteral("(a folder row with sizes or without an icon)");
    }
    shown << name.data().toString() + (folder ? QStringLiteral(" (folder)") : QString());
  }
  return shown;
}

// Makes the row whose name is shown current and selected; false when there is none.
bool selectRow(TForm1& form, const QString& name) {
  const QAbstractItemModel* model = form.ListView1->model();
  for (int row = 0; row < model->rowCount(); ++row) {
    if (model->index(row, 0).data().toString() != name) continue;
    form.ListView1->selectionModel()->setCurrentIndex(model->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return true;
  }
  return false;
}

}  // namespace

class FolderViewTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void openUpAndTypedPaths();
  void sortKeepsFoldersFirst();
  void foldersSettingIsKept();
  void dropAndCtrlOUploadIntoTheFolder();
  void downloadOfAFolderRow();
  void deleteOfAFolderRow();
  void filterFoldsCase_data();
  void filterFoldsCase();

 private:
  void seed(const std::string& key, const std::string& bytes);
  // A shown window on the sandbox with "Folders" on, listed at the top.
  void openForm(bool folders = true);
  // Lists through the list button's handler, with no box expected.
  void list();

  std::unique_ptr<TempDir> config;
  std::unique_ptr<SandboxProcess> sandbox;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<TForm1> form;
};

void FolderViewTest::initTestCase() {
  unsetSettingsVariables();
  // The window keeps the "Folders" choice with QSettings, here in a folder of the test's own.
  config = std::make_unique<TempDir>();
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config->path()));
}

void FolderViewTest::init() {
  sandbox = std::make_unique<SandboxProcess>("demo");
  dir = std::make_unique<TempDir>();
  for (const char* key : {"a.txt", "docs/z.txt", "photos/", "photos/b.txt", "photos/2024/x.jpg", "photos/2024/y.jpg",
                          "Ärger/1.txt"})
    seed(key, std::string("bytes of ") + key);
}

void FolderViewTest::cleanup() {
  form.reset();
  dir.reset();
  sandbox.reset();
  Form1 = nullptr;
}

void FolderViewTest::seed(const std::string& key, const std::string& bytes) {
  bucketdesk::TStorageClient storage(sandbox->settings());
  storage.uploadAs(dir->write("seed.bin", bytes), key, true);
}

void FolderViewTest::openForm(bool folders) {
  form = std::make_unique<TForm1>(sandbox->settings());
  Form1 = form.get();
  form->FoldersBox->setChecked(folders);
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  list();
}

void FolderViewTest::list() {
  ModalBoxCloser closer;
  form->Button1->click();
  QVERIFY2(closer.boxes.isEmpty(), qPrintable(closer.texts().join(u'|')));
}

void FolderViewTest::openUpAndTypedPaths() {
  openForm();
  QCOMPARE(form->PathEdit->text(), QStringLiteral("/"));
  QCOMPARE(shownRows(*form), QStringList({"docs/ (folder)", "photos/ (folder)", "Ärger/ (folder)", "a.txt"}));
  // Folder rows are counted apart from the objects, also under a filter and in a selection.
  QCOMPARE(form->CountsLabel->text(), QStringLiteral("3 folders, 1 object, 14 B"));
  form->ListView1->setFocus();
  QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
  QTest::keyClicks(form->FilterEdit, QStringLiteral("o"));
  QCOMPARE(form->CountsLabel->text(), QStringLiteral("2 folders, 0 objects, 0 B"));
  QTest::keyClick(form->FilterEdit, Qt::Key_Escape);
  QCOMPARE(form->CountsLabel->text(), QStringLiteral("3 folders, 1 object, 14 B"));
  form->ListView1->selectAll();
  QCOMPARE(form->CountsLabel->text(), QStringLiteral("4 selected, 14 B"));
  form->ListView1->clearSelection();

  // Enter on a folder row opens it; the folder's own key is no row of it.
  QVERIFY(selectRow(*form, QStringLiteral("photos/")));
  form->ListView1->setFocus();
  QTest::keyClick(form->ListView1, Qt::Key_Return);
  QTRY_COMPARE(form->PathEdit->text(), QStringLiteral("/photos/"));
  QCOMPARE(shownRows(*form), QStringList({"2024/ (folder)", "b.txt"}));
  QCOMPARE(form->CountsLabel->text(), QStringLiteral("1 folder, 1 object, 21 B"));

  // A double-click opens too.
  QVERIFY(selectRow(*form, QStringLiteral("2024/")));
  const QRect place = form->ListView1->visualRect(form->ListView1->currentIndex());
  // The first click of the pair as a click of its own: QTest's double click sends only the second.
  QTest::mouseClick(form->ListView1->viewport(), Qt::LeftButton, Qt::NoModifier, place.center());
  QTest::mouseDClick(form->ListView1->viewport(), Qt::LeftButton, Qt::NoModifier, place.center());
  QTRY_COMPARE(form->PathEdit->text(), QStringLiteral("/photos/2024/"));
  QCOMPARE(shownRows(*form), QStringList({"x.jpg", "y.jpg"}));
  QCOMPARE(form->CountsLabel->text(), QStringLiteral("2 objects, 52 B"));

  // Backspace and Alt+Up go up one level each; at the top they do nothing.
  form->ListView1->setFocus();
  QTest::keyClick(form->ListView1, Qt::Key_Backspace);
  QTRY_COMPARE(form->PathEdit->text(), QStringLiteral("/photos/"));
  QTest::keyClick(form->ListView1, Qt::Key_Up, Qt::AltModifier);
  QTRY_COMPARE(form->PathEdit->text(), QStringLiteral("/"));
  QTest::keyClick(form->ListView1, Qt::Key_Backspace);
  QCOMPARE(form->PathEdit->text(), QStringLiteral("/"));
  QCOMPARE(shownRows(*form).size(), 4);

  // A typed path, with or without its slashes, opens with Enter.
  for (const QString& typed : {QStringLiteral("photos/2024"), QStringLiteral("/Ärger/")}) {
    form->PathEdit->setFocus();
    form->PathEdit->selectAll();
    QTest::keyClicks(form->PathEdit, typed);
    QTest::keyClick(form->PathEdit, Qt::Key_Return);
  }
  QTRY_COMPARE(form->PathEdit->text(), QStringLiteral("/Ärger/"));
  QCOMPARE(shownRows(*form), QStringList({"1.txt"}));

  // Copy Name copies whole keys.
  QVERIFY(selectRow(*form, QStringLiteral("1.txt")));
  QCOMPARE(form->selectedKeys(), QStringList({"Ärger/1.txt"}));

  // Off, the list button lists the whole bucket flat again.
  form->FoldersBox->setChecked(false);
  list();
  QCOMPARE(shownRows(*form).size(), 7);
}

void FolderViewTest::sortKeepsFoldersFirst() {
  openForm();
  QHeaderView* header = form->ListView1->horizontalHeader();
  const QStringList folders = {"docs/ (folder)", "photos/ (folder)", "Ärger/ (folder)"};
  struct Click {
    int column;
    QStringList rows;
  };
  const Click clicks[] = {
      {0, folders + QStringList{"a.txt"}},
      {0, QStringList({"Ärger/ (folder)", "photos/ (folder)", "docs/ (folder)", "a.txt"})},
      {1, folders + QStringList{"a.txt"}},
      {1, QStringList({"Ärger/ (folder)", "photos/ (folder)", "docs/ (folder)", "a.txt"})},
  };
  for (const Click& click : clicks) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(click.column) + 5, header->height() / 2));
    QCOMPARE(shownRows(*form), click.rows);
  }
}

void FolderViewTest::foldersSettingIsKept() {
  openForm(false);
  QCOMPARE(shownRows(*form).size(), 7);
  form->FoldersBox->click();
  form.reset();
  form = std::make_unique<TForm1>(sandbox->settings());
  QVERIFY(form->FoldersBox->isChecked());
  form->FoldersBox->click();
  form = std::make_unique<TForm1>(sandbox->settings());
  QVERIFY(!form->FoldersBox->isChecked());
}

void FolderViewTest::dropAndCtrlOUploadIntoTheFolder() {
  openForm();
  form->openFolder("photos/2024");
  const QString dropped = q(dir->write("new/dropped.txt", "dropped"));
  const QString chosen = q(dir->write("new/chosen.txt", "chosen"));
  ModalBoxCloser closer;
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(dropped)});
  const QPoint at = form->ListView1->geometry().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(form.get(), &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(form.get(), &drop);
  QTRY_COMPARE(closer.texts(), QStringList({"Uploaded 1 file."}));
  QTRY_VERIFY(form->Button1->isEnabled());  // the listing after the upload is done too
  PathAnswers answers({{chosen}});
  form->choosePaths = answers.chooser();
  // The window takes keys again once the summary box has gone.
  form->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(form.get(), Qt::Key_O, Qt::ControlModifier);
  QTRY_COMPARE_WITH_TIMEOUT(closer.texts(), QStringList({"Uploaded 1 file.", "Uploaded 1 file."}), 20000);
  // Listed again afterwards: the folder with the new objects.
  QTRY_COMPARE(shownRows(*form), QStringList({"chosen.txt", "dropped.txt", "x.jpg", "y.jpg"}));
  bucketdesk::TStorageClient storage(sandbox->settings());
  std::vector<std::string> keys;
  storage.listAll(sandbox->settings().bucket, "photos/2024/", SIZE_MAX, [&](bucketdesk::ListingPage& page) {
    for (const auto& row : page.listing.rows) keys.push_back(row.key);
  });
  QCOMPARE(keys, (std::vector<std::string>{"photos/2024/chosen.txt", "photos/2024/dropped.txt", "photos/2024/x.jpg",
                                           "photos/2024/y.jpg"}));
}

void FolderViewTest::downloadOfAFolderRow() {
  openForm();
  form->openFolder("photos/");
  QVERIFY(selectRow(*form, QStringLiteral("2024/")));
  const QString target = q(dir->path() + "/target");
  QVERIFY(QDir().mkpath(target));
  PathAnswers answers({{target}});
  form->choosePaths = answers.chooser();
  ModalBoxCloser closer;
  form->DownloadAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
  QCOMPARE(closer.texts(), QStringList({"Downloaded 2 files."}));
  // Kept below the chosen folder at their paths inside the folder being viewed.
  QCOMPARE(readFile(target + "/2024/x.jpg"), QByteArray("bytes of photos/2024/x.jpg"));
  QCOMPARE(readFile(target + "/2024/y.jpg"), QByteArray("bytes of photos/2024/y.jpg"));
}

void FolderViewTest::deleteOfAFolderRow() {
  openForm();
  QVERIFY(selectRow(*form, QStringLiteral("photos/")));
  {
    ModalBoxCloser declined([](QMessageBox& box) {
      if (box.button(QMessageBox::No)) box.button(QMessageBox::No)->click();
    });
    form->DeleteAction->trigger();
    QCOMPARE(declined.texts(), QStringList({"Delete 4 objects under photos/ from demo?"}));
  }
  QCOMPARE(shownRows(*form).size(), 4);
  ModalBoxCloser closer([](QMessageBox& box) {
    if (box.button(QMessageBox::Yes)) box.button(QMessageBox::Yes)->click();
  });
  form->DeleteAction->trigger();
  QCOMPARE(closer.texts(), QStringList({"Delete 4 objects under photos/ from demo?", "Deleted 4 objects."}));
  QCOMPARE(shownRows(*form), QStringList({"docs/ (folder)", "Ärger/ (folder)", "a.txt"}));
  list();
  QCOMPARE(shownRows(*form), QStringList({"docs/ (folder)", "Ärger/ (folder)", "a.txt"}));
}

void FolderViewTest::filterFoldsCase_data() {
  QTest::addColumn<QStringList>("typed");  // one key stroke each
  QTest::addColumn<QStringList>("shown");
  QTest::newRow("narrowing ASCII") << QStringList({"P", "H", "O"})
                                   << QStringList({"photos/", "photos/2024/x.jpg", "photos/2024/y.jpg", "photos/b.txt"});
  QTest::newRow("non-ASCII upper against lower") << QStringList({"ä", "R"}) << QStringList({"Ärger/1.txt", "straße-ärger"});
  QTest::newRow("the Kelvin sign folds to k") << QStringList({"K", "e"}) << QStringList({"\u212Aelvin.txt"});
  QTest::newRow("nothing matches") << QStringList({"q", "q"}) << QStringList();
  QTest::newRow("typed and taken back") << QStringList({"x", "\b"}) << QStringList();
}

void FolderViewTest::filterFoldsCase() {
  QFETCH(QStringList, typed);
  QFETCH(QStringList, shown);
  seed("straße-ärger", "s");
  seed("\u212Aelvin.txt", "k");
  openForm(false);
  const int all = form->ListView1->model()->rowCount();
  form->ListView1->setFocus();
  QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
  QVERIFY(form->FilterEdit->isVisible());
  QVERIFY(!form->PathEdit->isVisible());
  QVERIFY(form->FilterEdit->hasFocus());
  for (const QString& stroke : typed) {
    if (stroke == QStringLiteral("\b")) {
      QTest::keyClick(form->FilterEdit, Qt::Key_Backspace);
      continue;
    }
    // A key event with the character's text, as a keyboard layout gives it.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, stroke);
    QApplication::sendEvent(form->FilterEdit, &press);
  }
  QStringList rows = shownRows(*form);
  if (typed.endsWith(QStringLiteral("\b"))) {
    QCOMPARE(rows.size(), all);  // back to the empty filter: every row
  } else {
    rows.sort();
    QStringList expected = shown;
    expected.sort();
    QCOMPARE(rows, expected);
  }
  // Escape hides the filter and shows every row again.
  QTest::keyClick(form->FilterEdit, Qt::Key_Escape);
  QVERIFY(!form->FilterEdit->isVisible());
  QVERIFY(form->PathEdit->isVisible());
  QCOMPARE(form->ListView1->model()->rowCount(), all);
}

QTEST_MAIN(FolderViewTest)
#include "folderView_test.moc"
