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
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QToolBar>

#include <QKeyEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Unit1.h"
#include "accountDialog.h"
#include "mainWindow.h"
#include "modalBoxes.h"
#include "pagedListing.h"
#include "readyWait.h"
#include "sandboxProcess.h"
#include "testServer.h"
#include "windowTesting.h"

using bucketdesk::testing::PagedListingServer;
using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TestServer;
using bucketdesk::testing::listingPage;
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
  void failedRefreshKeepsItsRows();
  void stopALongListing();
  void firstStartSetsUpASandbox();
  void tabGoesRound();
};

void MainWindowTest::initTestCase() {
  unsetSettingsVariables();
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
  QCOMPARE(entries(window.EditMenu), QStringList({"Copy Name", "Copy Download Link…", "-", "Rename…", "Move To…", "Copy To…", "Delete…", "-",
                                                  "Select All", "Find", "Compare with folder…"}));
  QCOMPARE(entries(window.ViewMenu), QStringList({"Folders", "Refresh", "Transfers", "Properties"}));
  QCOMPARE(entries(window.AccountMenu), QStringList({"Account settings…"}));
  QCOMPARE(entries(window.HelpMenu), QStringList({"Manual", "About"}));
  QVERIFY(window.TransfersAction->isEnabled() && window.TransfersAction->isCheckable());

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
      {window.form->PropertiesAction, "Properties (Alt+Return)"},
      {window.form->CopyLinkAction, "Copy Download Link (Ctrl+Shift+C)"},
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
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 20000);
  QCOMPARE(answers.asked.size(), 1);
  QCOMPARE(answers.asked[0].kind, PathKind::Files);
  window.UploadFolderAction->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 20000);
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

// A refresh whose first answer fails keeps the rows, and says so in a box and the status bar.
void MainWindowTest::failedRefreshKeepsItsRows() {
  PagedListingServer server({{200, R"({"items":[{"key":"a","fsize":2,"putTime":0},{"key":"b","fsize":1,"putTime":0}]})"},
                             {401, R"({"error":"bad token"})"}});
  MainWindow window(loopbackSettings(server.address()));
  Form1 = window.form;
  window.show();
  refresh(window);
  QCOMPARE(columnTexts(*window.form, 0), QStringList({"a", "b"}));
  ModalBoxCloser closer;
  refresh(window);
  QCOMPARE(columnTexts(*window.form, 0), QStringList({"a", "b"}));
  QCOMPARE(closer.boxes.size(), 1);
  QVERIFY2(closer.boxes[0].text.startsWith("Listing failed: ") &&
               closer.boxes[0].text.endsWith("\nThe table shows the last listing."),
           qPrintable(closer.boxes[0].text));
  QCOMPARE(closer.boxes[0].icon, QMessageBox::Critical);
  QCOMPARE(window.CommandStatus->text(), closer.boxes[0].text);
  QCOMPARE(window.CountsStatus->text(), QStringLiteral("2 objects, 3 B"));
}

// A listing of endless pages, answered at once: keys posted to the table while the pages
// arrive are handled within 100 ms (nearly all of them: the machine may deschedule us),
// and Esc ends the listing at once, with no page asked for after the stop but the one
// that may have been on its way.
void MainWindowTest::stopALongListing() {
  using Clock = std::chrono::steady_clock;
  using bucketdesk::testing::currentThreadId;
  using bucketdesk::testing::ownPartOf;
  using bucketdesk::testing::readyWaitOf;
  constexpr int kPages = 3000;  // a bound on a listing that would not stop
  TestServer server;
  std::mutex mutex;
  std::vector<Clock::time_point> asked;
  server.http().Post("/list", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(Clock::now());
    }
    const std::string marker = request.has_param("marker") ? request.get_param_value("marker") : std::string();
    const int page = marker.empty() ? 0 : std::stoi(marker.substr(1));
    const std::string next = page + 1 < kPages ? "M" + std::to_string(page + 1) : std::string();
    response.set_content(listingPage("p" + std::to_string(page) + "-", 200, next), "application/json");
  });
  server.start();
  MainWindow window(loopbackSettings(server.address()));
  Form1 = window.form;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTableView* table = window.form->ListView1;

  // Keys posted from another thread, as a user's come in from outside; a filter of the
  // application's, asked before the window's own once the listing runs, notes when each
  // is handled.
  constexpr int kSamples = 30;
  std::vector<Clock::time_point> posted, handled;
  // This thread's waits for a core at each post and handling: a loaded machine's, not the window's.
  const pid_t windowThread = currentThreadId();
  std::vector<std::chrono::nanoseconds> readyPosted, readyHandled;
  std::atomic<bool> listing{false};
  Clock::time_point escPosted, escHandled;
  struct Watch : QObject {
    QObject* table = nullptr;
    std::function<void(QKeyEvent*)> seen;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched == table && event->type() == QEvent::KeyPress) seen(static_cast<QKeyEvent*>(event));
      return false;
    }
  } watch;
  watch.table = table;
  watch.seen = [&](QKeyEvent* key) {
    if (key->key() != Qt::Key_Down) return;
    handled.push_back(Clock::now());
    readyHandled.push_back(readyWaitOf(windowThread));
  };
  // Esc is the Stop action's key.
  QObject::connect(window.StopAction, &QAction::triggered, &window, [&] { escHandled = Clock::now(); });
  QObject::connect(table->model(), &QAbstractItemModel::rowsInserted, &window, [&] {
    if (!listing) qApp->installEventFilter(&watch);
    listing = true;
  });
  std::thread user([&] {
    while (!listing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      readyPosted.push_back(readyWaitOf(windowThread));
      posted.push_back(Clock::now());
      QCoreApplication::postEvent(table, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    escPosted = Clock::now();
    QCoreApplication::postEvent(table, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  });
  ModalBoxCloser closer;
  window.RefreshAction->trigger();
  const Clock::time_point ended = Clock::now();
  user.join();
  qApp->removeEventFilter(&watch);

  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  QVERIFY2(escHandled > escPosted, "Esc was not handled while the listing ran");
  QCOMPARE(closer.texts(), QStringList());
  QCOMPARE(window.CommandStatus->text(), QStringLiteral("Stopped."));
  std::vector<Clock::time_point> requests;
  {
    std::lock_guard lock(mutex);
    requests = asked;
  }
  const auto afterStop = std::count_if(requests.begin(), requests.end(), [&](auto at) { return at > escHandled; });
  QVERIFY2(int(requests.size()) < kPages, "the listing ran to its end");
  QVERIFY2(afterStop <= 1, qPrintable(QStringLiteral("%1 pages asked for after the stop").arg(afterStop)));
  QCOMPARE(int(handled.size()), kSamples);
  QStringList latencies;
  int over = 0;
  Clock::duration longest{};
  for (int i = 0; i < kSamples; ++i) {
    const Clock::duration latency = ownPartOf(handled[i] - posted[i], readyPosted[i], readyHandled[i]);
    latencies << QString::number(ms(latency));
    if (latency > std::chrono::milliseconds(100)) ++over;
    longest = std::max(longest, latency);
  }
  qInfo("stop: Esc handled %lld ms after it was posted, the listing ended %lld ms after that; last request "
        "%lld ms after the Esc was handled (%lld after it); %d pages asked; input: %s ms",
        ms(escHandled - escPosted), ms(ended - escHandled), ms(requests.back() - escHandled),
        static_cast<long long>(afterStop), int(requests.size()), qPrintable(latencies.join(u' ')));
  QVERIFY2(over <= 3, qPrintable(QStringLiteral("input waited over 100 ms: %1").arg(latencies.join(u' '))));
  QVERIFY2(longest < std::chrono::milliseconds(500), qPrintable(latencies.join(u' ')));
  QVERIFY2(ended - escHandled < std::chrono::milliseconds(500), qPrintable(QString::number(ms(ended - escHandled))));
  // The table took the keys: the current row went down while the pages came.
  QVERIFY(table->currentIndex().row() > 0);
}

// Without an account the window opens Account settings, which says where the keys come
// from; "Use the local sandbox" sets up a sandbox in the data folder when there is none
// and fills the fields from its client.ini, asking for no file.
void MainWindowTest::firstStartSetsUpASandbox() {
  TempDir home;
  const QString data = q(home.path()) + "/data";
  const QByteArray savedData = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", data.toLocal8Bit());
  MainWindow window(bucketdesk::Settings{});
  Form1 = window.form;
  window.form->sandboxProgram = q(bucketdesk::testing::sandboxBinary());
  PathAnswers answers;
  window.form->choosePaths = answers.chooser();
  window.show();
  QString hint, bucket, accessKey, listHost;
  QTimer::singleShot(0, &window, [&] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    hint = dialog->KeysHint->isVisible() ? dialog->KeysHint->text() : QString();
    dialog->SandboxButton->click();
    bucket = dialog->BucketEdit->text();
    accessKey = dialog->AccessKeyEdit->text();
    listHost = dialog->ListHostEdit->text();
    dialog->reject();
  });
  ModalBoxCloser closer;
  window.start();
  qputenv("XDG_DATA_HOME", savedData);
  QVERIFY2(hint.contains(QStringLiteral("access key")) && hint.contains(QStringLiteral("Use the local sandbox")),
           qPrintable(hint));
  const QString sandboxData = data + "/bucketdesk/sandbox";
  QCOMPARE(closer.texts(),
           QStringList({"A local sandbox is set up in " + sandboxData + ". Start it with:\nbucketdesk-sandbox serve --data " +
                        sandboxData}));
  QVERIFY(answers.asked.isEmpty());
  const bucketdesk::Settings written = bucketdesk::loadSettings(QFile::encodeName(sandboxData + "/client.ini").toStdString());
  QCOMPARE(bucket, q(written.bucket));
  QCOMPARE(accessKey, q(written.accessKey));
  QVERIFY(!accessKey.isEmpty());
  QCOMPARE(listHost, q(written.listHost.hostPort));
  // Nothing was saved: the window still has no account.
  QCOMPARE(window.windowTitle(), QStringLiteral("Bucketdesk"));
}

// Tab goes from the path field to the table, the bucket box and back; the filter, while
// shown, takes the path field's turn.
void MainWindowTest::tabGoesRound() {
  MainWindow window(bucketdesk::Settings{});
  window.show();
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window));
  window.form->PathEdit->setFocus();
  QStringList order;
  for (int i = 0; i < 4; ++i) {
    order << QApplication::focusWidget()->objectName();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  QCOMPARE(order, QStringList({"PathEdit", "ListView1", "BucketBox", "PathEdit"}));
  window.FindAction->trigger();
  QCOMPARE(QApplication::focusWidget(), window.form->FilterEdit);
  QTest::keyClick(window.form->FilterEdit, Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), window.form->ListView1);
  // Esc in the filter puts the path field back.
  window.form->FilterEdit->setFocus();
  QTest::keyClick(window.form->FilterEdit, Qt::Key_Escape);
  QVERIFY(!window.form->FilterEdit->isVisible());
  QVERIFY(window.form->PathEdit->isVisible());
}

QTEST_MAIN(MainWindowTest)
#include "mainWindow_test.moc"
