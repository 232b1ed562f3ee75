// The classic window, control by control: two buttons, the bar and the table with their
// places, captions and tab order, the one-answer listing and the upload's two boxes, and
// nothing else (no input field, label, menu, status bar, action, shortcut or drop).

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <string>

#include "Unit1.h"
#include "modalBoxes.h"
#include "layoutChecks.h"
#include "windowTesting.h"
#include "pagedListing.h"
#include "sandboxProcess.h"

using bucketdesk::testing::PagedListingServer;
using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

class ClassicWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { Form1 = nullptr; }
  void layout_data();
  void layout();
  void widgetsAndWindow();
  void nothingOfOurs();
  void tabOrder();
  void oneAnswerListed();
  void uploadShowsItsBoxes();
};

void ClassicWindowTest::layout_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QRect>("bar");
  QTest::addColumn<QRect>("list");
  QTest::newRow("at start") << QSize() << QRect(0, 360, 586, 17) << QRect(3, 50, 580, 307);
  QTest::newRow("larger") << QSize(900, 600) << QRect(0, 583, 900, 17) << QRect(3, 50, 894, 530);
  QTest::newRow("smaller") << QSize(400, 150) << QRect(0, 133, 400, 17) << QRect(3, 50, 394, 80);
}

// The buttons keep their place, the bar runs along the bottom, the table fills the rest
// with its margins, whatever the size.
void ClassicWindowTest::layout() {
  QFETCH(QSize, size);
  QFETCH(QRect, bar);
  QFETCH(QRect, list);
  TForm1 form(bucketdesk::Settings{}, WindowFace::Classic);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  if (size.isValid()) {
    form.resize(size);
    QTRY_COMPARE(form.size(), size);
  } else {
    QCOMPARE(form.size(), QSize(586, 377));
  }
  checkButtonsBarAndTable(form, bar, list);
}

void ClassicWindowTest::widgetsAndWindow() {
  TForm1 form(bucketdesk::Settings{}, WindowFace::Classic);
  QCOMPARE(form.face(), WindowFace::Classic);
  QStringList children;
  for (QObject* child : form.children())
    if (child->isWidgetType()) children << child->objectName() + ":" + child->metaObject()->className();
  QCOMPARE(children, QStringList({"Button2:QPushButton", "ProgressBar1:QProgressBar", "Button1:QPushButton",
                                  "ListView1:QTableView"}));
  checkWindowAndTexts(form);
  QVERIFY(form.Button2->toolTip().isEmpty());
  QVERIFY(form.Button1->toolTip().isEmpty());
  QVERIFY(!form.ProgressBar1->isTextVisible());
}

// None of the workspace's additions: they are not made at all, not merely hidden.
void ClassicWindowTest::nothingOfOurs() {
  TForm1 form(bucketdesk::Settings{}, WindowFace::Classic);
  QVERIFY(!form.PathEdit && !form.FoldersBox && !form.FilterEdit && !form.CountsLabel && !form.StopButton);
  QVERIFY(!form.DownloadAction && !form.DeleteAction && !form.CopyNameAction && !form.RenameAction);
  QVERIFY(form.findChildren<QLineEdit*>().isEmpty());
  QVERIFY(form.findChildren<QCheckBox*>().isEmpty());
  QVERIFY(form.findChildren<QLabel*>().isEmpty());
  QVERIFY(form.findChildren<QToolButton*>().isEmpty());
  QVERIFY(form.findChildren<QMenuBar*>().isEmpty());
  QVERIFY(form.findChildren<QStatusBar*>().isEmpty());
  QVERIFY(form.findChildren<QToolBar*>().isEmpty());
  QVERIFY(form.findChildren<QShortcut*>().isEmpty());
  QVERIFY(form.findChildren<QAction*>().isEmpty());
  QVERIFY(form.ListView1->actions().isEmpty());
  QVERIFY(form.ListView1->contextMenuPolicy() != Qt::ActionsContextMenu);
  QVERIFY(!form.acceptDrops());
  // The header sorts nothing: the rows keep the service's order.
  QVERIFY(!form.ListView1->horizontalHeader()->sectionsClickable());
  QVERIFY(!form.ListView1->isSortingEnabled());
  QVERIFY(!form.ListView1->horizontalHeader()->isSortIndicatorShown());
}

// Tab goes through the controls in the order they were made; the bar takes no focus.
void ClassicWindowTest::tabOrder() {
  TForm1 form(bucketdesk::Settings{}, WindowFace::Classic);
  form.show();
  QCOMPARE(tabOrderFromButton2(form), QStringList({"Button2", "Button1", "ListView1", "Button2"}));
}

// Only the one answer is shown, its items in order with plain sizes; the marker it
// names is not followed. A second press shows the second listing only.
void ClassicWindowTest::oneAnswerListed() {
  PagedListingServer server({{200, R"({"marker":"M1","items":[{"key":"b.txt","fsize":314572800,"putTime":0},)"
                                   R"({"key":"a.txt","fsize":0,"putTime":14486928001234567}]})"},
                             {200, R"({"items":[{"key":"c.txt","fsize":1,"putTime":0}]})"}});
  TForm1 form(loopbackSettings(server.address()), WindowFace::Classic);
  Form1 = &form;
  form.show();
  ModalBoxCloser closer;
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QCOMPARE(columnTexts(form, 0), QStringList({"b.txt", "a.txt"}));
  QCOMPARE(columnTexts(form, 1), QStringList({"314572800", "0"}));
  QCOMPARE(columnTexts(form, 2).value(1), uploadTimeText(1448692800));
  QCOMPARE(closer.boxes.size(), 0);
  QCOMPARE(int(server.targets().size()), 1);
  QCOMPARE(q(server.targets()[0]), QStringLiteral("/list?bucket=demo"));

  // A header click leaves the order as the service sent it.
  QTest::mouseClick(form.ListView1->horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(form.ListView1->horizontalHeader()->sectionViewportPosition(0) + 5, 5));
  QCOMPARE(columnTexts(form, 0), QStringList({"b.txt", "a.txt"}));

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QCOMPARE(columnTexts(form, 0), QStringList({"c.txt"}));
  QCOMPARE(int(server.targets().size()), 2);
  QCOMPARE(q(server.targets()[1]), QStringLiteral("/list?bucket=demo"));
}

// The upload button sends upload_file with "begin upload" and "OK" for the form and for
// the answer, each box with the program's title, no icon and one "OK" button.
void ClassicWindowTest::uploadShowsItsBoxes() {
  SandboxProcess sandbox;
  TempDir dir;
  dir.write("d:\\tt.txt", std::string(5000, 'u'));
  QDir::setCurrent(q(dir.path()));
  TForm1 form(sandbox.settings(), WindowFace::Classic);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  {
    ModalBoxCloser closer;
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(closer.texts(), QStringList({"begin upload", "OK", "begin upload", "OK"}));
    for (const ShownBox& box : closer.boxes) {
      QCOMPARE(box.caption, programTitle());
      QCOMPARE(box.icon, QMessageBox::NoIcon);
      QCOMPARE(box.buttons, QStringList({"OK"}));
      QCOMPARE(box.parent.data(), &form);
    }
  }
  bucketdesk::TStorageClient storage(sandbox.settings());
  const bucketdesk::Listing listing = bucketdesk::parseListing(storage.listFiles(sandbox.settings().bucket));
  QCOMPARE(int(listing.rows.size()), 1);
  QCOMPARE(q(listing.rows[0].fsize), QStringLiteral("5000"));
}

QTEST_MAIN(ClassicWindowTest)
#include "classicWindow_test.moc"
