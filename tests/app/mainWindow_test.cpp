// The desktop window against the sandbox: its menus and toolbar, actions offered by the
// selection, the status bar's counts, readable sizes, Upload… through the window's
// picker, and the geometry, columns and sort kept for the next start.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QToolBar>

#include <string>

#include "Unit1.h"
#include "mainWindow.h"
#include "modalBoxes.h"
#include "pagedListing.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::PagedListingServer;
using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The menu's entries as "Text" or "-" for a separator.
QStringList entries(const QMenu* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}

void refresh(MainWindow& window) {
  window.RefreshAction->trigger();
  QTRY_VERIFY(!window.form->isBusy());
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init() { QSettings(QStringLiteral("bucketdesk"), QStringLiteral("bucketdesk")).clear(); }
  void cleanup() { Form1 = nullptr; }
  void menusAndToolbar();
  void actionsFollowTheSelection_data();
  void actionsFollowTheSelection();
  void statusCountsAndSizes();
  void uploadThroughThePicker();
  void layoutKeptForTheNextStart();
};

void MainWindowTest::initTestCase() {
  for (const QString& name : QProcessEnvironment::systemEnvironment().keys())
    if (name.startsWith(QStringLiteral("BUCKETDESK_"))) qunsetenv(name.toLocal8Bit());
}

// The menus in their order, the toolbar with the path field, the title, and every
// action's tooltip naming its key; none of the classic window's controls is shown.
void MainWindowTest::menusAndToolbar() {
  bucketdesk::Settings settings;
  settings.bucket = "photos";
  MainWindow window(settings);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QCOMPARE(window.windowTitle(), QStringLiteral("photos — Bucketdesk"));
  QStringList menus;
  for (const QAction* action : window.menuBar()->actions()) menus << action->text();
  QCOMPARE(menus, QStringList({"&File", "&Edit", "&View", "&Account", "&Help"}));
  QCOMPARE(entries(window.FileMenu), QStringList({"Upload Files…", "Upload Folder…", "Download…", "-", "Quit"}));
  QCOMPARE(entries(window.EditMenu), QStringList({"Copy Name", "-", "Rename…", "Move To…", "Copy To…", "Delete…", "-",
                                                  "Select All", "Find", "Compare with folder…"}));
  QCOMPARE(entries(window.ViewMenu), QStringList({"Folders", "Refresh", "Transfers"}));
  QCOMPARE(entries(window.AccountMenu), QStringList({"Account settings…"}));
  QCOMPARE(entries(window.HelpMenu), QStringList({"Manual", "About"}));
  QVERIFY(!window.TransfersAction->isEnabled());

  QStringList tools;
  for (QAction* action : window.MainToolBar->actions()) {
    QWidget* widget = window.MainToolBar->widgetForAction(action);
    if (action->isSeparator()) continue;
    tools << (widget ? widget->objectName() : QString());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      tools.last() = button->text();
      QVERIFY2(!button->accessibleName().isEmpty(), qPrintable(button->text()));
      QVERIFY2(!button->accessibleDescription().isEmpty(), qPrintable(button->text()));
    }
  }
  QCOMPARE(tools,
           QStringList({"Upload…", "Download…", "Delete…", "Refresh", "Stop", "BucketBox", "PathEdit", "FilterEdit"}));
  QCOMPARE(window.BucketBox->currentText(), QStringLiteral("photos"));
  QVERIFY(window.form->PathEdit->isVisible());
  QVERIFY(!window.form->Button1->isVisible() && !window.form->Button2->isVisible());
  QVERIFY(!window.form->FoldersBox->isVisible() && !window.form->CountsLabel->isVisible());
  QVERIFY(!window.form->PathEdit->accessibleName().isEmpty());
  QVERIFY(!window.form->ListView1->accessibleName().isEmpty());

  // Each tooltip says what the action is and, when it has one, its key.
  const QList<std::pair<QAction*, QString>> tips = {
      {window.UploadFilesAction, "Upload Files (Ctrl+O)"},
      {window.RefreshAction, "Refresh (F5)"},
      {window.StopAction, "Stop (Esc)"},
      {window.FindAction, "Find (Ctrl+F)"},
      {window.form->DeleteAction, "Delete (Del)"},
      {window.form->RenameAction, "Rename (F2)"},
      {window.form->CopyNameAction, "Copy Name (Ctrl+C)"},
      {window.AccountAction, "Account settings (Ctrl+,)"},
      {window.form->MoveToAction, "Move To"},
  };
  for (const auto& [action, tip] : tips) QCOMPARE(action->toolTip(), tip);
  // Every action with a text (the toolbar's fields have none) describes itself.
  for (QAction* action : window.findChildren<QAction*>())
    if (!action->isSeparator() && !action->menu() && !action->text().isEmpty())
      QVERIFY2(!action->statusTip().isEmpty(), qPrintable(action->text()));
}

void MainWindowTest::actionsFollowTheSelection_data() {
  QTest::addColumn<QStringList>("selected");
  QTest::addColumn<QStringList>("enabled");
  const QStringList all = {"Download…", "Copy Name", "Rename…", "Move To…", "Copy To…", "Delete…"};
  QTest::newRow("nothing") << QStringList() << QStringList();
  QTest::newRow("one object") << QStringList({"a.txt"}) << all;
  QTest::newRow("two objects") << QStringList({"a.txt", "b.txt"})
                               << QStringList({"Download…", "Copy Name", "Move To…", "Copy To…", "Delete…"});
}

// The selection's actions are offered only for a selection, Rename for one row.
void MainWindowTest::actionsFollowTheSelection() {
  QFETCH(QStringList, selected);
  QFETCH(QStringList, enabled);
  PagedListingServer server({{200, R"({"items":[{"key":"a.txt","fsize":1,"putTime":0},)"
                                   R"({"key":"b.txt","fsize":2,"putTime":0}]})"}});
  MainWindow window(loopbackSettings(server.address()));
  Form1 = window.form;
  window.show();
  refresh(window);
  QCOMPARE(window.form->ListView1->model()->rowCount(), 2);
  selectNames(*window.form, selected);
  QStringList offered;
  for (QAction* action : {window.form->DownloadAction, window.form->CopyNameAction, window.form->RenameAction,
                          window.form->MoveToAction, window.form->CopyToAction, window.form->DeleteAction})
    if (action->isEnabled()) offered << action->text();
  QCOMPARE(offered, enabled);
  QVERIFY(window.UploadFilesAction->isEnabled());
  QVERIFY(!window.StopAction->isEnabled());
}

// Sizes read as people read them, the bytes exact in the tooltip; the status bar counts
// the folders, objects and bytes shown, then the selection.
void MainWindowTest::statusCountsAndSizes() {
  PagedListingServer server(
      {{200, R"({"commonPrefixes":["p/2023/","p/2024/","p/2025/"],"items":[)"
             R"({"key":"p/big.bin","fsize":314572800,"putTime":0},{"key":"p/small.txt","fsize":14,"putTime":0}]})"}});
  MainWindow window(loopbackSettings(server.address()));
  Form1 = window.form;
  window.show();
  window.FoldersAction->setChecked(true);
  QVERIFY(window.form->folderView());
  window.form->PathEdit->setText(QStringLiteral("/p/"));
  QTest::keyClick(window.form->PathEdit, Qt::Key_Return);
  QTRY_VERIFY(!window.form->isBusy());
  QCOMPARE(columnTexts(*window.form, 0), QStringList({"2023/", "2024/", "2025/", "big.bin", "small.txt"}));
  QCOMPARE(columnTexts(*window.form, 1), QStringList({"", "", "", "300.0 MiB", "14 B"}));
  const QAbstractItemModel* model = window.form->ListView1->model();
  QCOMPARE(model->index(3, 1).data(Qt::ToolTipRole).toString(), QStringLiteral("314,572,800 bytes"));
  QCOMPARE(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Size"));
  QCOMPARE(window.CountsStatus->text(), QStringLiteral("3 folders, 2 objects, 300.0 MiB"));
  selectNames(*window.form, {"small.txt", "2024/"});
  QCOMPARE(window.CountsStatus->text(), QStringLiteral("3 folders, 2 objects, 300.0 MiB; 2 selected, 14 B"));
}

// "Upload…" asks the window's picker for files, uploads them into the folder shown and
// shows their rows; Upload Folder… sends a folder under its name.
void MainWindowTest::uploadThroughThePicker() {
  SandboxProcess sandbox;
  TempDir dir;
  const QString file = q(dir.write("notes.txt", "fourteen bytes"));
  const QString folder = q(dir.path()) + "/album";
  QVERIFY(QDir().mkpath(folder));
  dir.write("album/one.jpg", "1");
  MainWindow window(sandbox.settings());
  Form1 = window.form;
  window.show();
  PathAnswers answers({{file}, {folder}});
  window.form->choosePaths = answers.chooser();
  ModalBoxCloser closer;
  window.UploadFilesAction->trigger();
  QTRY_VERIFY(!window.form->isBusy());
  QCOMPARE(answers.asked.size(), 1);
  QCOMPARE(answers.asked[0].kind, PathKind::Files);
  window.UploadFolderAction->trigger();
  QTRY_VERIFY(!window.form->isBusy());
  QCOMPARE(answers.asked.size(), 2);
  QCOMPARE(answers.asked[1].kind, PathKind::Folder);
  QCOMPARE(closer.texts(), QStringList({"Uploaded 1 file.", "Uploaded 1 file."}));
  QCOMPARE(q(sandbox.object("notes.txt")), QStringLiteral("fourteen bytes"));
  QCOMPARE(q(sandbox.object("album/one.jpg")), QStringLiteral("1"));
  QCOMPARE(columnTexts(*window.form, 0), QStringList({"notes.txt", "album/one.jpg"}));
}

// Size, column widths and the sort of one start are those of the next.
void MainWindowTest::layoutKeptForTheNextStart() {
  PagedListingServer server({{200, R"({"items":[{"key":"a","fsize":2,"putTime":0},{"key":"b","fsize":1,"putTime":0}]})"},
                             {200, R"({"items":[{"key":"a","fsize":2,"putTime":0},{"key":"b","fsize":1,"putTime":0}]})"}});
  {
    MainWindow first(loopbackSettings(server.address()));
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.resize(720, 480);
    QTRY_COMPARE(first.size(), QSize(720, 480));
    first.form->ListView1->horizontalHeader()->resizeSection(2, 190);
    first.form->sortListing(1);
    QVERIFY(first.close());
  }
  MainWindow second(loopbackSettings(server.address()));
  Form1 = second.form;
  second.show();
  QVERIFY(QTest::qWaitForWindowExposed(&second));
  QCOMPARE(second.size(), QSize(720, 480));
  const QHeaderView* header = second.form->ListView1->horizontalHeader();
  QCOMPARE(header->sectionSize(2), 190);
  QVERIFY(header->isSortIndicatorShown());
  QCOMPARE(header->sortIndicatorSection(), 1);
  QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
  refresh(second);
  // The rows arrive in the sort kept: by size.
  QCOMPARE(columnTexts(*second.form, 0), QStringList({"b", "a"}));
}

QTEST_MAIN(MainWindowTest)
#include "mainWindow_test.moc"
