// A row dragged out of the table onto another X client's drop target on a real X server
// (the test runs under Xvfb on the xcb platform): the pointer pressed and moved through
// XTEST, the drag carried by the toolkit's XDND, the drop taken by the direct save or as
// text/uri-list, and the object's bytes where the drop put them.

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTableView>
#include <QTest>
#include <QUrl>

#include <string>

#include "Unit1.h"
#include "listingModel.h"
#include "modalBoxes.h"
#include "objectDrag.h"
#include "sandboxProcess.h"
#include "windowTesting.h"
#include "x11DropTarget.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

Q_DECLARE_METATYPE(X11DropTarget::Take)

class ObjectDragX11Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void aDropOnAnotherClient_data();
  void aDropOnAnotherClient();
};

void ObjectDragX11Test::initTestCase() {
  unsetSettingsVariables();
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void ObjectDragX11Test::aDropOnAnotherClient_data() {
  QTest::addColumn<X11DropTarget::Take>("take");
  QTest::newRow("the direct save") << X11DropTarget::Take::DirectSave;
  QTest::newRow("text/uri-list") << X11DropTarget::Take::UriList;
}

void ObjectDragX11Test::aDropOnAnotherClient() {
  QFETCH(X11DropTarget::Take, take);
  SandboxProcess sandbox;
  TempDir cache, target;
  qputenv("XDG_CACHE_HOME", QFile::encodeName(q(cache.path())));
  bucketdesk::TStorageClient storage(sandbox.settings());
  const std::string bytes = bucketdesk::testing::patternedBytes(300000);
  storage.uploadContentAs(bytes, "photos/notes.bin", false);
  storage.uploadContentAs("kept", "top.txt", false);
  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.setGeometry(0, 0, 600, 400);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  form.dispatch([&] { form.Button1Click(); });
  QCOMPARE(columnTexts(form, 0), QStringList({"photos/notes.bin", "top.txt"}));
  const QRect row = form.ListView1->visualRect(form.ListView1->model()->index(0, 0));
  const QPoint from = form.ListView1->viewport()->mapToGlobal(row.center());

  ModalBoxCloser closer;
  X11DropTarget drop(take, target.path(), from.x(), from.y());
  QTRY_VERIFY_WITH_TIMEOUT(drop.done(), 40000);
  const X11DropTarget::Result result = drop.result();
  QVERIFY2(result.failure.empty(), result.failure.c_str());
  QVERIFY(result.finished);
  const auto offered = [&](const char* type) { return std::find(result.types.begin(), result.types.end(), type) != result.types.end(); };
  QVERIFY(offered("XdndDirectSave0"));
  QVERIFY(offered("text/uri-list"));

  if (take == X11DropTarget::Take::DirectSave) {
    QCOMPARE(QString::fromStdString(result.offeredName), QStringLiteral("notes.bin"));
    QCOMPARE(QString::fromStdString(result.dropAnswer), QStringLiteral("S"));
    // The usual download into the folder the drop named, its box at the end.
    QTRY_COMPARE(closer.texts(), QStringList({"Downloaded 1 file."}));
    QCOMPARE(readFile(q(target.path()) + QStringLiteral("/photos/notes.bin")), QByteArray::fromStdString(bytes));
    QVERIFY(!QFileInfo::exists(ObjectDrag::dropFolder()) || QDir(ObjectDrag::dropFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));
  } else {
    // While hovering the drop's path is named, not yet downloaded; at the drop it is there.
    const QString hovered = QString::fromStdString(result.hoverAnswer).trimmed();
    QVERIFY2(hovered.startsWith(QUrl::fromLocalFile(ObjectDrag::dropFolder()).toString()), qPrintable(hovered));
    QVERIFY(!result.hoverPathExisted);
    QCOMPARE(QString::fromStdString(result.dropAnswer).trimmed(), hovered);
    const QString path = QUrl(hovered).toLocalFile();
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("photos"));
    QCOMPARE(readFile(path + QStringLiteral("/notes.bin")), QByteArray::fromStdString(bytes));
    QCOMPARE(closer.texts(), QStringList());
  }
  Form1 = nullptr;
  qunsetenv("XDG_CACHE_HOME");
}

QTEST_MAIN(ObjectDragX11Test)
#include "objectDragX11_test.moc"
