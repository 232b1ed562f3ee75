// Rows dragged out of the table: what the drag offers, nothing downloaded before the
// drop asks for it, then the usual download into the drag's folder (text/uri-list) or
// into the folder a direct save names, byte for byte against the sandbox.

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTableView>
#include <QTest>

#include <memory>
#include <string>

#include "Unit1.h"
#include "listingModel.h"
#include "modalBoxes.h"
#include "objectDrag.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

const QStringList kKeys = {"docs/x.txt", "photos/2024/a.txt", "photos/2024/b.txt", "photos/keep.txt", "top.txt"};

// The files below folder, as paths relative to it, sorted.
QStringList filesIn(const QString& folder) {
  QStringList files;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
  files.sort();
  return files;
}

// A sandbox holding kKeys, each object's bytes its own key, and a window on it.
struct Bucket {
  Bucket() {
    qputenv("XDG_CACHE_HOME", QFile::encodeName(q(cache.path())));
    bucketdesk::TStorageClient storage(sandbox.settings());
    for (const QString& key : kKeys) storage.uploadContentAs(key.toStdString(), key.toStdString(), false);
    form = std::make_unique<TForm1>(sandbox.settings());
    Form1 = form.get();
    form->show();
  }
  ~Bucket() {
    Form1 = nullptr;
    qunsetenv("XDG_CACHE_HOME");
  }
  // Shows folder (none: the flat listing), selects names and starts a drag of them.
  std::unique_ptr<QMimeData> drag(const QString* folder, const QStringList& names) {
    form->FoldersBox->setChecked(folder != nullptr);
    form->dispatch([&] {
      if (folder)
        form->openFolder(folder->toStdString());
      else
        form->Button1Click();
    });
    selectNames(*form, names);
    return std::unique_ptr<QMimeData>(
        form->ListView1->model()->mimeData(form->ListView1->selectionModel()->selectedIndexes()));
  }
  SandboxProcess sandbox;
  TempDir cache;
  std::unique_ptr<TForm1> form;
};

}  // namespace

class ObjectDragTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void theDropDownloadsWhatTheDragOffers_data();
  void theDropDownloadsWhatTheDragOffers();
  void aDirectSaveDownloadsIntoTheFolderNamed();
  void theWindowTakesNoDropOfItsOwnRows();
};

void ObjectDragTest::initTestCase() {
  unsetSettingsVariables();
}

void ObjectDragTest::theDropDownloadsWhatTheDragOffers_data() {
  QTest::addColumn<bool>("folders");     // the folder view, else the flat listing
  QTest::addColumn<QString>("shown");    // the folder shown
  QTest::addColumn<QStringList>("rows"); // the names dragged
  QTest::addColumn<QStringList>("urls"); // the drop's paths, in the drag's folder
  QTest::addColumn<QStringList>("files");
  QTest::addColumn<QStringList>("keys"); // of those files, in their order
  QTest::newRow("an object of the folder shown")
      << true << "photos/" << QStringList({"keep.txt"}) << QStringList({"keep.txt"}) << QStringList({"keep.txt"})
      << QStringList({"photos/keep.txt"});
  QTest::newRow("a folder row, as its objects")
      << true << "photos/" << QStringList({"2024/"}) << QStringList({"2024"})
      << QStringList({"2024/a.txt", "2024/b.txt"}) << QStringList({"photos/2024/a.txt", "photos/2024/b.txt"});
  QTest::newRow("folder rows and an object at the top")
      << true << "" << QStringList({"docs/", "photos/", "top.txt"}) << QStringList({"docs", "photos", "top.txt"})
      << QStringList({"docs/x.txt", "photos/2024/a.txt", "photos/2024/b.txt", "photos/keep.txt", "top.txt"})
      << QStringList({"docs/x.txt", "photos/2024/a.txt", "photos/2024/b.txt", "photos/keep.txt", "top.txt"});
  QTest::newRow("the flat listing keeps the keys' folders")
      << false << "" << QStringList({"photos/2024/a.txt", "photos/keep.txt"}) << QStringList({"photos"})
      << QStringList({"photos/2024/a.txt", "photos/keep.txt"}) << QStringList({"photos/2024/a.txt", "photos/keep.txt"});
}

void ObjectDragTest::theDropDownloadsWhatTheDragOffers() {
  QFETCH(bool, folders);
  QFETCH(QString, shown);
  QFETCH(QStringList, rows);
  QFETCH(QStringList, urls);
  QFETCH(QStringList, files);
  QFETCH(QStringList, keys);
  Bucket bucket;
  std::unique_ptr<QMimeData> data = bucket.drag(folders ? &shown : nullptr, rows);
  QVERIFY(data);
  auto* drag = qobject_cast<ObjectDrag*>(data.get());
  QVERIFY(drag);
  // The offscreen platform has no direct save: the paths only.
  QCOMPARE(data->formats(), QStringList({"text/uri-list"}));
  QVERIFY(data->hasUrls());
  QVERIFY2(filesIn(ObjectDrag::dropFolder()).isEmpty(), "downloaded before the drop asked");

  ModalBoxCloser closer;
  QString said;
  QObject::connect(bucket.form.get(), &TForm1::commandState, [&](const QString& text) { said = text; });
  const QList<QUrl> dropped = data->urls();
  const QString staged = drag->stagingFolder();
  QVERIFY(staged.startsWith(ObjectDrag::dropFolder() + u'/'));
  QStringList paths;
  for (const QUrl& url : dropped) paths << QDir(staged).relativeFilePath(url.toLocalFile());
  QCOMPARE(paths, urls);
  QCOMPARE(filesIn(staged), files);
  for (qsizetype i = 0; i < files.size(); ++i) QCOMPARE(readFile(QDir(staged).filePath(files[i])), keys[i].toUtf8());
  // The file manager waits for the answer: no box to close first, the status bar says it.
  QCOMPARE(closer.texts(), QStringList());
  QCOMPARE(said, files.size() == 1 ? QStringLiteral("Downloaded 1 file.")
                                   : QStringLiteral("Downloaded %1 files.").arg(files.size()));
  QVERIFY(bucket.form->summaryWhenAllDone);

  // Asked again (as the file manager may), the same paths and no second download.
  said.clear();
  QCOMPARE(data->urls(), dropped);
  QCOMPARE(said, QString());
}

// The direct save names a file in the folder of the drop: the rows go into that folder,
// once the answer has returned; a target that is no local folder is refused.
void ObjectDragTest::aDirectSaveDownloadsIntoTheFolderNamed() {
  Bucket bucket;
  const QString shown = QStringLiteral("photos/");
  std::unique_ptr<QMimeData> data = bucket.drag(&shown, {"2024/", "keep.txt"});
  auto* drag = qobject_cast<ObjectDrag*>(data.get());
  QVERIFY(drag);
  TempDir target;
  struct Refused {
    const char* name;
    QUrl url;
  } refused[] = {
      {"another computer's file", QUrl(QStringLiteral("file://elsewhere.example%1/2024").arg(q(target.path())))},
      {"no file: URL", QUrl(QStringLiteral("http://127.0.0.1/2024"))},
      {"a folder that is not there", QUrl::fromLocalFile(q(target.path()) + QStringLiteral("/gone/2024"))},
  };
  for (const Refused& r : refused) QVERIFY2(!drag->saveInto(r.url), r.name);

  ModalBoxCloser closer;
  QVERIFY(drag->saveInto(QUrl::fromLocalFile(q(target.path()) + QStringLiteral("/2024"))));
  QVERIFY2(!bucket.form->isBusy(), "the download waits until the answer has returned");
  QTRY_COMPARE(closer.texts(), QStringList({"Downloaded 3 files."}));
  QCOMPARE(filesIn(q(target.path())), QStringList({"2024/a.txt", "2024/b.txt", "keep.txt"}));
  QCOMPARE(readFile(q(target.path()) + QStringLiteral("/2024/b.txt")), QByteArray("photos/2024/b.txt"));
  QVERIFY2(filesIn(ObjectDrag::dropFolder()).isEmpty(), "a direct save needs no folder of its own");
}

// Rows dragged onto the window they came from are no upload, and nothing is downloaded.
void ObjectDragTest::theWindowTakesNoDropOfItsOwnRows() {
  Bucket bucket;
  std::unique_ptr<QMimeData> data = bucket.drag(nullptr, {"top.txt"});
  QVERIFY(data);
  const QPoint middle = bucket.form->rect().center();
  QDragEnterEvent enter(middle, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bucket.form.get(), &enter);
  QVERIFY(!enter.isAccepted());
  QDropEvent drop(QPointF(middle), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bucket.form.get(), &drop);
  QVERIFY(!drop.isAccepted());
  QVERIFY(!bucket.form->isBusy());
  QCOMPARE(qobject_cast<ObjectDrag*>(data.get())->stagingFolder(), QString());
  QCOMPARE(columnTexts(*bucket.form, 0), kKeys);
}

QTEST_MAIN(ObjectDragTest)
#include "objectDrag_test.moc"
