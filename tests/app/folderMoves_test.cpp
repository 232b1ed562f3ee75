// The folder view stays true after a move, a rename or a copy: of a row and of a folder
// row, out of the folder shown and into it. After each, the table's names are those of a
// fresh listing of the folder shown, and the bucket holds the keys it should.

#include <QApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <string>

#include "Unit1.h"
#include "folders.h"
#include "listingModel.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The names a fresh listing of the folder prefix shows: its folders, then its objects.
QStringList freshNames(const SandboxProcess& sandbox, const std::string& prefix) {
  bucketdesk::TStorageClient storage(sandbox.settings());
  bucketdesk::ListingQuery query;
  query.prefix = prefix;
  query.delimiter = bucketdesk::kFolderDelimiter;
  QStringList folders, objects;
  storage.listAll(sandbox.settings().bucket, query, SIZE_MAX, [&](bucketdesk::ListingPage& page) {
    for (const std::string& folder : page.listing.commonPrefixes) folders << q(folder.substr(prefix.size()));
    for (const auto& row : page.listing.rows)
      if (row.key != prefix) objects << q(row.key.substr(prefix.size()));
  });
  return folders + objects;
}

QStringList storedKeys(const SandboxProcess& sandbox) {
  bucketdesk::TStorageClient storage(sandbox.settings());
  QStringList keys;
  storage.listAll(sandbox.settings().bucket, "", SIZE_MAX, [&](bucketdesk::ListingPage& page) {
    for (const auto& row : page.listing.rows) keys << q(row.key);
  });
  return keys;
}

QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

}  // namespace

class FolderMovesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup() { Form1 = nullptr; }
  void tableStaysTrue_data();
  void tableStaysTrue();
};

void FolderMovesTest::initTestCase() {
  unsetSettingsVariables();
}

void FolderMovesTest::tableStaysTrue_data() {
  QTest::addColumn<QString>("shown");     // the folder shown
  QTest::addColumn<QString>("row");       // the row's name in it
  QTest::addColumn<QString>("action");    // rename, move or copy
  QTest::addColumn<QString>("typed");     // the new key, or the folder typed
  QTest::addColumn<QStringList>("boxes"); // the boxes shown, questions answered Yes
  QTest::addColumn<QStringList>("keys");  // the bucket's keys afterwards
  const QStringList start = {"docs/x.txt", "photos/2024/a.txt", "photos/2024/b.txt", "photos/keep.txt",
                             "photos/renamed.md"};
  auto with = [&](QStringList keys, const QString& gone, const QStringList& added) {
    keys.removeAll(gone);
    keys << added;
    keys.sort();
    return keys;
  };
  QTest::newRow("move a row out of the folder shown")
      << "photos/" << "renamed.md" << "move" << "docs" << QStringList({"Moved 1 object."})
      << with(start, "photos/renamed.md", {"docs/renamed.md"});
  QTest::newRow("move a row up to the top") << "photos/2024/" << "a.txt" << "move" << "" << QStringList({"Moved 1 object."})
                                           << with(start, "photos/2024/a.txt", {"a.txt"});
  QTest::newRow("rename a row into another folder")
      << "photos/2024/" << "a.txt" << "rename" << "other/a.txt" << QStringList()
      << with(start, "photos/2024/a.txt", {"other/a.txt"});
  QTest::newRow("rename a row into a folder of the folder shown")
      << "photos/" << "keep.txt" << "rename" << "photos/2024/keep.txt" << QStringList()
      << with(start, "photos/keep.txt", {"photos/2024/keep.txt"});
  QTest::newRow("rename a row in place") << "photos/" << "keep.txt" << "rename" << "photos/kept.txt" << QStringList()
                                        << with(start, "photos/keep.txt", {"photos/kept.txt"});
  QTest::newRow("copy a row into the folder shown")
      << "photos/" << "keep.txt" << "copy" << "photos/new" << QStringList({"Copied 1 object."})
      << with(start, "", {"photos/new/keep.txt"});
  QTest::newRow("move a folder row out")
      << "photos/" << "2024/" << "move" << "archive"
      << QStringList({"Move 2 objects under photos/2024/ to archive/?", "Moved 2 objects."})
      << with(with(start, "photos/2024/a.txt", {"archive/2024/a.txt"}), "photos/2024/b.txt", {"archive/2024/b.txt"});
  QTest::newRow("rename a folder row")
      << "photos/" << "2024/" << "rename" << "photos/2025"
      << QStringList({"Move 2 objects under photos/2024/ to photos/2025/?", "Moved 2 objects."})
      << with(with(start, "photos/2024/a.txt", {"photos/2025/a.txt"}), "photos/2024/b.txt", {"photos/2025/b.txt"});
  QTest::newRow("copy a folder row into the folder shown")
      << "photos/" << "2024/" << "copy" << "photos/old"
      << QStringList({"Copy 2 objects under photos/2024/ to photos/old/?", "Copied 2 objects."})
      << with(start, "", {"photos/old/2024/a.txt", "photos/old/2024/b.txt"});
}

void FolderMovesTest::tableStaysTrue() {
  QFETCH(QString, shown);
  QFETCH(QString, row);
  QFETCH(QString, action);
  QFETCH(QString, typed);
  QFETCH(QStringList, boxes);
  QFETCH(QStringList, keys);
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::TStorageClient storage(sandbox.settings());
  for (const char* key : {"docs/x.txt", "photos/2024/a.txt", "photos/2024/b.txt", "photos/keep.txt", "photos/renamed.md"})
    storage.uploadAs(dir.write("file", key), key, false);
  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  form.FoldersBox->setChecked(true);
  form.dispatch([&] { form.openFolder(shown.toStdString()); });
  QCOMPARE(columnTexts(form, 0), freshNames(sandbox, shown.toStdString()));
  const int at = int(columnTexts(form, 0).indexOf(row));
  QVERIFY2(at >= 0, qPrintable(row));

  ModalBoxCloser closer([](QMessageBox& box) {
    if (box.icon() == QMessageBox::Question) box.button(QMessageBox::Yes)->click();
  });
  QString label, start;
  selectNames(form, {row});
  if (action == "rename") {
    auto* model = static_cast<ListingModel*>(form.ListView1->model());
    const std::uint32_t id = model->idAt(at);
    form.dispatch([&] { form.renameRow(id, typed); });
  } else {
    answerInput(typed, &label, &start);
    (action == "move" ? form.MoveToAction : form.CopyToAction)->trigger();
    // The dialog starts at the folder shown and says that the path is a whole one.
    QCOMPARE(start, shown);
    QVERIFY2(label.contains(QStringLiteral("from the top of the bucket")), qPrintable(label));
  }
  QCOMPARE(closer.texts(), boxes);
  QCOMPARE(storedKeys(sandbox), keys);
  // Rows that left are gone, rows that came are there, every name is the key below the folder.
  QCOMPARE(sorted(columnTexts(form, 0)), sorted(freshNames(sandbox, shown.toStdString())));
  QVERIFY(!columnTexts(form, 0).contains(QString()));
}

QTEST_MAIN(FolderMovesTest)
#include "folderMoves_test.moc"
