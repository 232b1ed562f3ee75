/*
 * These tests drive a real TForm1 window with mouse clicks and key presses and compare its table,
 * progress bar and message boxes with fixed expectations. The answers come from a sandbox process,
 * from scripted loopback servers, or from JSON handed straight to the window. A command runs
 * entirely inside the click that starts it, so whatever must act during it, such as the box
 * closer, a timer or a signal spy, has to be set up before the click. Tests that start a command
 * first point the global Form1 at their local window, and cleanup() clears it again together with
 * the time zone, the settings variable and the current directory. Helpers that use the QVERIFY
 * macros can only leave themselves, so callers ask currentTestFailed() where going on would make
 * no sense.
 */
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QCloseEvent>
#include <QDir>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <algorithm>
#include <QTableView>
#include <QToolButton>
#include <QTimer>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Unit1.h"
#include "modalBoxes.h"
#include "layoutChecks.h"
#include "windowTesting.h"
#include "pagedListing.h"
#include "sandboxProcess.h"
#include "testServer.h"
#include "waitFor.h"
#include "storageUtils.h"

using bucketdesk::testing::listingPage;
using bucketdesk::testing::PagedListingServer;
using bucketdesk::testing::PausingReader;
using bucketdesk::testing::RawServer;
using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;
using bucketdesk::testing::TestServer;

namespace {

// An account whose uploads go to address, sending uploadFile.
bucketdesk::Settings accountFor(const std::string& address, const std::string& uploadFile) {
  // The listing and the upload get the same address, so one loopback server can stand for both
  // services. Fields not set here keep the defaults of Settings.
  bucketdesk::Settings settings;
  settings.bucket = "demo";
  settings.accessKey = "AK";
  settings.secretKey = "SK";
  settings.listHost = bucketdesk::Endpoint::parse(address);
  settings.uploadHost = bucketdesk::Endpoint::parse(address);
  settings.uploadFile = uploadFile;
  return settings;
}

// The bar as a box or a value change found it; box is empty for a value change.
struct BarEvent {
  QString box;
  int minimum;
  int maximum;
  int value;
};

// Left out, box is a null string, and isEmpty() on it is what marks the event as a value change in
// checkTransfer. A box without text would therefore be taken for a value change.
BarEvent barNow(const TForm1& form, const QString& box = {}) {
  return {box, form.ProgressBar1->minimum(), form.ProgressBar1->maximum(), form.ProgressBar1->value()};
}

// Records every box and every change of the bar, closing the boxes.
struct TransferRecorder {
  // Both callbacks capture this, so a recorder has to stay where it was built. The signal
  // connection has closer as its context object and ends with it, so no change of the bar is
  // recorded after the recorder's scope.
  explicit TransferRecorder(TForm1& form)
      : closer([this, &form](QMessageBox& box) { events << barNow(form, box.text()); }) {
    QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, &closer,
                     [this, &form] { events << barNow(form); });
  }
  // Declared before closer on purpose: members are destroyed in reverse order, so the list is
  // still there for as long as closer and its callbacks can append to it.
  QList<BarEvent> events;
  ModalBoxCloser closer;
};

// Checks one direction of a transfer starting at events[at]: the "begin upload" box,
// the counts of each block up to the total, the bar back to 0, the "OK" box.
// Leaves at after the "OK" box and total at the range the bar had. With endsEarly the
// service may answer before it has taken the whole body, so the bar may stop short.
void checkTransfer(const QList<BarEvent>& events, qsizetype& at, int& total, bool endsEarly = false) {
  // A failed check returns from this helper only, leaving at and total wherever they had got to.
  // Callers must look at currentTestFailed() before using either of them.
  QVERIFY2(at < events.size(), "the transfer has no begin box");
  QCOMPARE(events[at].box, QStringLiteral("begin upload"));
  ++at;
  int previous = 0;
  // -1 means that no step has been seen yet; the first step then sets the range that the remaining
  // steps must share.
  total = -1;
  // The run of steps ends at the first box or at the first value of 0. The bar goes back to 0 when
  // a transfer ends, so 0 cannot be mistaken for a block's count.
  for (; at < events.size() && events[at].box.isEmpty() && events[at].value != 0; ++at) {
    const BarEvent& step = events[at];
    if (total < 0) total = step.maximum;
    QCOMPARE(step.minimum, 0);
    QCOMPARE(step.maximum, total);
    // Counts must grow, by 32768 at most. For a total of 70000 the values 32768, 65536, 70000
    // pass, with a last step of 4464; a jump from 0 to 65536 would mean that a block went by
    // without the bar showing it.
    QVERIFY2(step.value > previous && step.value - previous <= 32768,
             qPrintable(QStringLiteral("step from %1 to %2").arg(previous).arg(step.value)));
    previous = step.value;
  }
  // Without a single step there is no range to go by, so it is taken from the event that stopped
  // the loop.
  if (endsEarly && total < 0 && at < events.size()) total = events[at].maximum;
  QVERIFY2(total > 0, "no progress was shown");
  if (endsEarly) QVERIFY(previous <= total);
  else QCOMPARE(previous, total);
  // Two more events are needed, the return to 0 and the "OK" box. Checking at + 1 here keeps both
  // of the following accesses inside the list.
  QVERIFY2(at + 1 < events.size(), "the transfer has no end");
  QVERIFY(events[at].box.isEmpty());
  QCOMPARE(events[at].value, 0);
  ++at;
  QCOMPARE(events[at].box, QStringLiteral("OK"));
  // The range is still that of the finished transfer while the value is already 0: the bar is
  // emptied before the box appears, and its range is left alone.
  QCOMPARE(events[at].minimum, 0);
  QCOMPARE(events[at].maximum, total);
  QCOMPARE(events[at].value, 0);
  ++at;
}

// Uploads without handlers, as the tests' seed; returns the object's key.
QString seed(const SandboxProcess& sandbox, const TempDir& dir, const std::string& name, const std::string& bytes) {
  // The key is read from the "name" member of the service's JSON answer. An answer that is not
  // JSON, or that lacks the member, throws here, so a failed seed does not pass unnoticed into the
  // test.
  bucketdesk::Settings settings = sandbox.settings();
  bucketdesk::TStorageClient storage(settings);
  return q(nlohmann::json::parse(storage.upload(dir.write(name, bytes))).at("name").get<std::string>());
}

// The requests ("METHOD PATH STATUS") the sandbox logged after before, once the upload of
// a seed (a request of the test's own, answered after whatever the window sent) is among
// them: a request's line trails its answer.
QStringList loggedWithASeed(const SandboxProcess& sandbox, const TempDir& dir, const std::string& before) {
  seed(sandbox, dir, "after.txt", "after");
  // The search starts where the old log ended, so upload lines from earlier seeds cannot end the
  // wait. If the text is shorter than that, find() returns npos and the wait goes on.
  const std::string log = bucketdesk::testing::waitFor(
      [&] { return sandbox.log(); },
      [&](const std::string& text) { return text.find("POST / 200", before.size()) != std::string::npos; });
  QStringList requests;
  // substr() throws when its start lies past the end, hence the min(). Of each new line the first
  // three space-separated fields are kept, which drops whatever else the log writes after the
  // status.
  for (const QString& line : q(log.substr(std::min(before.size(), log.size()))).split(u'\n', Qt::SkipEmptyParts))
    requests << line.section(u' ', 0, 2);
  return requests;
}

// The texts come from the view's model, so they are what the table displays, in its current order
// and after any sort. The row must exist.
QStringList rowTexts(const TForm1& form, int row) {
  const QAbstractItemModel* model = form.ListView1->model();
  QStringList texts;
  for (int column = 0; column < model->columnCount(); ++column) texts << model->index(row, column).data().toString();
  return texts;
}

// tzset() makes the C library read the changed variable at once. The zone applies to the whole
// process, so it must be set before a time is turned into text, and cleanup() puts the old one
// back.
void setTimeZone(const QByteArray& zone) {
  qputenv("TZ", zone);
  tzset();
}

// Empty when the box has the program's title, icon, one "OK" button and owner; else what differs.
QString boxMismatch(const ShownBox& box, QMessageBox::Icon icon, const QWidget* owner) {
  // All differences are gathered before returning, so one failed run tells everything that is
  // wrong with a box. The owner is compared by identity: a box that belongs to another widget, or
  // to none, is reported.
  QStringList problems;
  if (box.icon != icon) problems << QStringLiteral("icon %1 instead of %2").arg(box.icon).arg(icon);
  if (box.caption != programTitle()) problems << "caption " + box.caption;
  if (box.buttons != QStringList({"OK"})) problems << "buttons " + box.buttons.join(u',');
  if (box.parent.data() != owner) problems << QStringLiteral("another owner");
  return problems.isEmpty() ? QString() : box.text + ": " + problems.join(QStringLiteral("; "));
}

// A macro and not a function, because QVERIFY2 has to return from the test that uses it and report
// that test's own position. The do/while makes it a single statement, usable as the body of a loop
// without braces.
#define CHECK_BOX(box, icon, owner)                         \
  do {                                                      \
    const QString mismatch = boxMismatch(box, icon, owner); \
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));     \
  } while (false)

// What pressing Button1 did to the window with one earlier row in its table.
struct ListingOutcome {
  // The texts of the table's first column, top to bottom, after the command has finished.
  QStringList names;
  QList<ShownBox> boxes;
};

// The row "earlier" is put in first so that a test can tell a table that was refilled from one
// that was left alone. Tests that count insertions have to add one for this row.
ListingOutcome pressListing(TForm1& form) {
  Form1 = &form;
  form.show();
  form.showListing(bucketdesk::parseListing(R"({"items":[{"key":"earlier","fsize":1,"putTime":0}]})"));
  // The closer has to exist before the click: a box opened by the command blocks until someone
  // closes it, and the click does not return before then.
  ModalBoxCloser closer;
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  ListingOutcome outcome;
  for (int row = 0; row < form.ListView1->model()->rowCount(); ++row) outcome.names << rowTexts(form, row).value(0);
  outcome.boxes = closer.boxes;
  return outcome;
}

}  // namespace

// Qt Test finds the private slots by name and runs them in the order of declaration. A slot with a
// partner ending in _data runs once per row of that table, and cleanup() follows each of these
// runs, also a failed one.
class Unit1Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

  void programTitleRule_data();
  void programTitleRule();
  void failureTextRule_data();
  void failureTextRule();
  void timeFormats_data();
  void timeFormats();
  void listingTimes_data();
  void listingTimes();

  void controls_data();
  void controls();
  void windowIcon();
  void barRange_data();
  void barRange();
  void largeListingIsOneBatch();

  void missingSettings_data();
  void missingSettings();
  void listingFillsAndReplacesRows();
  void failedListing_data();
  void failedListing();
  void listingAnswers_data();
  void listingAnswers();
  void pagedListing();
  void sandboxPages();
  void betweenPages_data();
  void betweenPages();
  void laterPageFails_data();
  void laterPageFails();
  void sortByHeader();
  void upload_data();
  void upload();
  void missingUploadFile();
  void noInputWhileBoxIsUp();
  void unknownAnswerLengthLeavesTheBarEmpty();
  void windowFollowsResizesDuringARequest();
  void closeDuringUpload_data();
  void closeDuringUpload();

 private:
  // Null when TZ was not set at all, which differs from TZ being set to an empty value; cleanup()
  // needs the difference to restore the right state.
  QByteArray savedTimeZone;
  QString savedDirectory;
};

void Unit1Test::initTestCase() {
  // The tests' settings come from the sandbox, never from the user's environment.
  unsetSettingsVariables();
  savedTimeZone = qgetenv("TZ");
  savedDirectory = QDir::currentPath();
}

// Runs when the test's local objects are already destroyed. It undoes what a test changes for the
// whole process, so that the next test does not depend on the one before it.
void Unit1Test::cleanup() {
  // isNull() and not isEmpty(): a TZ that was set but empty is put back as empty, and only one
  // that did not exist is removed.
  if (savedTimeZone.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", savedTimeZone);
  tzset();
  qunsetenv("BUCKETDESK_CONFIG");
  QDir::setCurrent(savedDirectory);
  // The window was a local of the finished test, so the global would otherwise point to a
  // destroyed object.
  Form1 = nullptr;
}

// The rows fix the order of the steps: drop the directories, cut at the first dot, keep the first
// character, lower the rest. "/opt/v1.2/project1" shows that the directories go first, since
// cutting at the dot first would leave "/opt/v1". ".hidden" is cut down to nothing, so an empty
// name must be handled too.
void Unit1Test::programTitleRule_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("title");
  QTest::newRow("plain name keeps its lower-case first character") << "bucketdesk" << "bucketdesk";
  QTest::newRow("full path") << "/usr/local/bin/bucketdesk" << "bucketdesk";
  QTest::newRow("upper case with extension") << "BUCKETDESK.EXE" << "Bucketdesk";
  QTest::newRow("up to the first dot") << "/opt/my.tool.bin" << "my";
  QTest::newRow("dot in a directory") << "/opt/v1.2/project1" << "project1";
  QTest::newRow("mixed case: the first stays, the rest lowered") << "bUcKeT_Desk" << "bucket_desk";
  QTest::newRow("upper-case first character stays") << "Bucket_DESK" << "Bucket_desk";
  QTest::newRow("non-ASCII") << QStringLiteral("éCLAIR") << QStringLiteral("éclair");
  QTest::newRow("non-ASCII upper-case first") << QStringLiteral("ÉCLAIR") << QStringLiteral("Éclair");
  QTest::newRow("leading dot") << ".hidden" << "";
}

void Unit1Test::programTitleRule() {
  QFETCH(QString, path);
  QFETCH(QString, title);
  QCOMPARE(programTitle(path), title);
}

// A dot is added when the last character's code is above that of the dot, which is 46. "/" is 47
// and gets one, "-" is 45, ")" is 41 and "!" is 33 and get none, and a dot is not doubled. Digits,
// letters and CJK characters lie above it. An empty message stays empty.
void Unit1Test::failureTextRule_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("shown");
  QTest::newRow("status line") << "HTTP/1.1 401 Unauthorized" << "HTTP/1.1 401 Unauthorized.";
  QTest::newRow("ends with a dot") << "Done." << "Done.";
  QTest::newRow("ends with a digit") << "code 7" << "code 7.";
  QTest::newRow("slash is above the dot") << "path a/" << "path a/.";
  QTest::newRow("dash is below the dot") << "range 1-" << "range 1-";
  QTest::newRow("parenthesis is below the dot") << "(busy)" << "(busy)";
  QTest::newRow("exclamation mark is below the dot") << "Stop!" << "Stop!";
  QTest::newRow("CJK") << QStringLiteral("上传失败") << QStringLiteral("上传失败.");
  QTest::newRow("empty") << "" << "";
}

void Unit1Test::failureTextRule() {
  QFETCH(QString, message);
  QFETCH(QString, shown);
  QCOMPARE(failureText(message), shown);
}

// 1448692800 is 2015-11-28 06:40:00 UTC, so Shanghai at +8 hours shows 14:40 and New York at -5
// hours shows 01:40. A time of exactly local midnight shows the date alone: 1448640000 is midnight
// in Shanghai but 16:00 of the day before in UTC. 1719806400 is 04:00 UTC, which is midnight in
// New York only with the summer offset of -4 hours.
void Unit1Test::timeFormats_data() {
  QTest::addColumn<QByteArray>("zone");
  QTest::addColumn<QString>("locale");
  QTest::addColumn<qint64>("putTime");
  QTest::addColumn<QString>("text");
  QTest::newRow("en_US, UTC") << QByteArray("UTC") << "en_US" << qint64(1448692800) << "11/28/15 6:40:00 AM";
  QTest::newRow("en_US, Shanghai") << QByteArray("Asia/Shanghai") << "en_US" << qint64(1448692800)
                                   << "11/28/15 2:40:00 PM";
  QTest::newRow("de_DE, New York") << QByteArray("America/New_York") << "de_DE" << qint64(1448692800)
                                   << "28.11.15 01:40:00";
  QTest::newRow("zh_CN, zone first in the format") << QByteArray("Asia/Shanghai") << "zh_CN" << qint64(1448692800)
                                                   << "2015/11/28 14:40:00";
  QTest::newRow("fa_IR, zone in brackets") << QByteArray("UTC") << "fa_IR" << qint64(1448692800)
                                           << QStringLiteral("۲۰۱۵/۱۱/۲۸ ۶:۴۰:۰۰");
  QTest::newRow("local midnight, Shanghai") << QByteArray("Asia/Shanghai") << "en_US" << qint64(1448640000)
                                            << "11/28/15";
  QTest::newRow("same instant in UTC") << QByteArray("UTC") << "en_US" << qint64(1448640000) << "11/27/15 4:00:00 PM";
  QTest::newRow("local midnight in summer time") << QByteArray("America/New_York") << "en_US" << qint64(1719806400)
                                                 << "7/1/24";
  QTest::newRow("one second after midnight") << QByteArray("UTC") << "en_US" << qint64(1448668801)
                                             << "11/28/15 12:00:01 AM";
}

void Unit1Test::timeFormats() {
  QFETCH(QByteArray, zone);
  QFETCH(QString, locale);
  QFETCH(qint64, putTime);
  QFETCH(QString, text);
  // The zone has to be in place before uploadTimeText() converts the seconds. The locale is passed
  // in, so these rows do not depend on the language of the machine.
  setTimeZone(zone);
  QCOMPARE(uploadTimeText(putTime, QLocale(locale)), text);
}

// The service counts in units of 100 ns, so a value is divided by 10000000: 14486928001234567
// becomes 1448692800 seconds and the fraction is dropped. Any value of up to seven digits becomes
// 0, the epoch, which is midnight in UTC and therefore shown as a date alone, but 8:00 in
// Shanghai.
void Unit1Test::listingTimes_data() {
  QTest::addColumn<QByteArray>("zone");
  QTest::addColumn<QString>("putTime");
  QTest::addColumn<QString>("text");
  QTest::newRow("100 ns units, UTC") << QByteArray("UTC") << "14486928001234567" << "11/28/15 6:40:00 AM";
  QTest::newRow("100 ns units, Shanghai") << QByteArray("Asia/Shanghai") << "14486928001234567"
                                          << "11/28/15 2:40:00 PM";
  QTest::newRow("seven digits are the epoch, UTC midnight") << QByteArray("UTC") << "1234567" << "1/1/70";
  QTest::newRow("seven digits are the epoch, Shanghai") << QByteArray("Asia/Shanghai") << "9999999"
                                                        << "1/1/70 8:00:00 AM";
}

// The column as the window fills it from a listing answer, in the system locale (en_US).
void Unit1Test::listingTimes() {
  QFETCH(QByteArray, zone);
  QFETCH(QString, putTime);
  QFETCH(QString, text);
  setTimeZone(zone);
  // Empty settings are enough for a window that is only handed a parsed listing. The form without
  // an argument would look for its settings itself, as missingSettings() relies on.
  TForm1 form(bucketdesk::Settings{});
  form.showListing(bucketdesk::parseListing(R"({"items":[{"key":"a.txt","fsize":12,"putTime":)" +
                                            putTime.toStdString() + "}]}"));
  QCOMPARE(rowTexts(form, 0), QStringList({"a.txt", "12", text}));
}

void Unit1Test::controls_data() {
  // "layout" rows look at the geometry after a resize to size (none: the start size);
  // the other rows look at one behaviour of the window as it starts.
  QTest::addColumn<QString>("check");
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QRect>("bar");
  QTest::addColumn<QRect>("list");
  // The other rows follow the same sums. The bar is 17 high at the bottom, the list starts at 50,
  // ends 3 above the bar and has 3 at each side. For 900 x 600 the bar's top is 600 - 17 = 583,
  // the list's height 583 - 3 - 50 = 530 and its width 900 - 6 = 894.
  const QRect startBar(0, 360, 586, 17), startList(3, 50, 580, 307);
  QTest::newRow("layout at start") << "layout" << QSize() << startBar << startList;
  QTest::newRow("layout larger") << "layout" << QSize(900, 600) << QRect(0, 583, 900, 17) << QRect(3, 50, 894, 530);
  QTest::newRow("layout smaller") << "layout" << QSize(400, 150) << QRect(0, 133, 400, 17) << QRect(3, 50, 394, 80);
  QTest::newRow("layout back to the start size") << "layout" << QSize(586, 377) << startBar << startList;
  QTest::newRow("widgets and window") << "widgets" << QSize() << startBar << startList;
  QTest::newRow("tab order") << "focus" << QSize() << startBar << startList;
  QTest::newRow("empty table") << "table" << QSize() << startBar << startList;
}

// The window at start, or after being resized to size: the buttons stay, the bar runs
// along the bottom, the list fills the rest with its margins.
void Unit1Test::controls() {
  QFETCH(QString, check);
  QFETCH(QSize, size);
  QFETCH(QRect, bar);
  QFETCH(QRect, list);
  TForm1 form(bucketdesk::Settings{});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // A default QSize is invalid, which marks the rows that look at the window as it opens.
  if (size.isValid()) {
    // Going through another size first makes the second resize a real change. For the row that
    // returns to 586 x 377 it would otherwise do nothing, and the layout code would not be
    // exercised.
    form.resize(1000, 700);
    form.resize(size);
    // The window system may apply a resize later, so the size is polled and not compared just
    // once.
    QTRY_COMPARE(form.size(), size);
  } else {
    QCOMPARE(form.size(), QSize(586, 377));
  }
  const QTableView* view = form.ListView1;

  if (check == "layout") {
    checkButtonsBarAndTable(form, bar, list);
    // The failed check has only left the helper; without this return the geometry checks below
    // would add failures that follow from the first one.
    if (QTest::currentTestFailed()) return;
    // The folder controls take the rest of the top row: the path field from after the
    // buttons to the "Folders" box before the counts label; the filter in the path field's place.
    const QRect box = form.FoldersBox->geometry();
    const QRect path = form.PathEdit->geometry();
    QCOMPARE(box.top(), 8);
    QCOMPARE(path.topLeft(), QPoint(257, 8));
    QCOMPARE(path.height(), 25);
    // Asks whether the box fits between x = 257 and the label with a gap of 8. QRect::right() is
    // the last pixel inside, hence the extra 1: with the label at 500 the box ends at pixel 491
    // and pixels 492 to 499 stay free.
    if (form.CountsLabel->geometry().left() - 8 - box.width() >= 257) {
      QCOMPARE(box.right(), form.CountsLabel->geometry().left() - 1 - 8);
      QCOMPARE(path.right(), box.left() - 1 - 8);
    } else {
      QCOMPARE(path.width(), 0);  // no room left: the field gives way, the buttons keep theirs
    }
    QCOMPARE(form.FilterEdit->geometry(), form.PathEdit->geometry());
  } else if (check == "widgets") {
    // Only direct children are listed, in the order in which the form holds them. That is the
    // order of creation, but raise() and lower() move a child within it, so a change of either
    // kind shows up here.
    QStringList children;
    for (QObject* child : form.children())
      if (child->isWidgetType()) children << child->objectName() + ":" + child->metaObject()->className();
    QCOMPARE(children, QStringList({"Button2:QPushButton", "ProgressBar1:QProgressBar", "StopButton:QToolButton",
                                    "Button1:QPushButton", "ListView1:QTableView", "CountsLabel:QLabel",
                                    "PathEdit:QLineEdit", "FoldersBox:QCheckBox", "FilterEdit:QLineEdit"}));
    // The stop button shows only while a command runs.
    QVERIFY(!form.StopButton->isVisible());
    QVERIFY(form.findChildren<QMenuBar*>().isEmpty());
    QVERIFY(form.findChildren<QStatusBar*>().isEmpty());
    QCOMPARE(form.PathEdit->text(), QStringLiteral("/"));
    QVERIFY(!form.FilterEdit->isVisible());
    QCOMPARE(form.FoldersBox->text(), QStringLiteral("Folders"));
    checkWindowAndTexts(form);
  } else if (check == "focus") {
    // Tab order is the order of creation; the bar takes no focus.
    QCOMPARE(tabOrderFromButton2(form), QStringList({"Button2", "Button1", "ListView1", "Button2"}));
  } else {
    // A row with a misspelt check name ends up here and fails, instead of passing without having
    // checked anything.
    QCOMPARE(check, QStringLiteral("table"));
    // The workspace sorts by a header click.
    QVERIFY(view->horizontalHeader()->sectionsClickable());
  }
}

// The window carries Bucketdesk's icon, rendered from its SVG at the two sizes the
// desktop asks for: a blue tile with transparent corners.
void Unit1Test::windowIcon() {
  TForm1 form(bucketdesk::Settings{});
  const QIcon icon = form.windowIcon();
  QVERIFY(!icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  // Both sizes must be offered by the icon itself, because QIcon::pixmap() shrinks a larger image
  // when it has to and the checks below would then look at a scaled one.
  QVERIFY2(sizes.contains(QSize(48, 48)) && sizes.contains(QSize(256, 256)),
           qPrintable(QStringLiteral("sizes: %1").arg(sizes.size())));
  for (int size : {48, 256}) {
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    QCOMPARE(image.size(), QSize(size, size));
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    // The sample lies in the middle near the top edge, at (24, 3) for size 48 and (128, 16) for
    // size 256, so it scales with the tile. Blue must exceed red by more than 60, which leaves the
    // exact shade free.
    const QColor tile = image.pixelColor(size / 2, size / 16);
    QCOMPARE(tile.alpha(), 255);
    QVERIFY2(tile.blue() > tile.red() + 60, qPrintable(tile.name()));
  }
}

// Totals up to INT_MAX are shown as they are. Above that the divisor is total / INT_MAX + 1: 2 GiB
// gives 1 + 1 = 2 and a range of 1 << 30, and 5000000000 gives 2 + 1 = 3 and 1666666666. The + 1
// keeps the quotient within an int, even for the largest 64-bit total.
void Unit1Test::barRange_data() {
  QTest::addColumn<qint64>("total");
  QTest::addColumn<int>("maximum");
  QTest::newRow("small") << qint64(1000) << 1000;
  QTest::newRow("largest exact") << qint64(INT_MAX) << INT_MAX;
  QTest::newRow("2 GiB") << (qint64(1) << 31) << (1 << 30);
  QTest::newRow("5 GB") << qint64(5000000000) << 1666666666;
  QTest::newRow("8 EiB") << qint64(LLONG_MAX) << int(LLONG_MAX / (LLONG_MAX / INT_MAX + 1));
}

// The handlers as a transfer calls them: below 2 GiB the bar shows the events' values,
// above them one common divisor keeps it running from 0 to full.
void Unit1Test::barRange() {
  // The total goes in as 64 bits, the bar's maximum comes out as an int. The handlers are called
  // in the order a transfer uses: begin, work with growing counts, end.
  QFETCH(qint64, total);
  QFETCH(int, maximum);
  TForm1 form(bucketdesk::Settings{});
  form.show();
  // Needed before the first handler call, as the begin and the end handler each open a box that
  // would block the test.
  ModalBoxCloser closer;
  form.idhttp_beginwork(nullptr, bucketdesk::WorkMode::Write, total);
  QCOMPARE(form.ProgressBar1->minimum(), 0);
  QCOMPARE(form.ProgressBar1->maximum(), maximum);
  QCOMPARE(form.ProgressBar1->value(), 0);
  form.idhttp_onwork(nullptr, bucketdesk::WorkMode::Write, 1000);
  if (total <= INT_MAX) QCOMPARE(form.ProgressBar1->value(), 1000);
  form.idhttp_onwork(nullptr, bucketdesk::WorkMode::Write, total / 2);
  // Halving the total and then dividing may round differently from halving the maximum, so a
  // difference of 1 is accepted.
  QVERIFY(qAbs(form.ProgressBar1->value() - maximum / 2) <= 1);
  form.idhttp_onwork(nullptr, bucketdesk::WorkMode::Write, total);
  QCOMPARE(form.ProgressBar1->value(), maximum);
  form.idhttp_endwork(nullptr, bucketdesk::WorkMode::Write);
  QCOMPARE(form.ProgressBar1->value(), 0);
  QCOMPARE(closer.texts(), QStringList({"begin upload", "OK"}));
  // The smallest boxes still show their title whole.
  for (const ShownBox& box : closer.boxes) QVERIFY2(showsItsTitle(box), qPrintable(box.text));
}

// A large listing costs one reset and one insertion, not an insertion (and repaint) per row.
void Unit1Test::largeListingIsOneBatch() {
  constexpr int kRows = 100000;
  std::string answer = R"({"items":[)";
  // Sizes grow by 37 and times by 10000000 units, one second, from row to row, so each row has its
  // own texts.
  for (int i = 0; i < kRows; ++i)
    answer += (i ? "," : "") + std::string(R"({"key":"folder/file-)") + std::to_string(i) + R"(.bin","fsize":)" +
              std::to_string(i * 37) + R"(,"putTime":)" + std::to_string(14486928001234567 + i * 10000000LL) + "}";
  answer += "]}";

  TForm1 form(bucketdesk::Settings{});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // Connected before showListing(), so the counts cover this one listing and nothing else.
  QSignalSpy resets(form.ListView1->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserts(form.ListView1->model(), &QAbstractItemModel::rowsInserted);

  // How long filling and painting take beside the parse is a figure of bench/listing.py.
  const bucketdesk::Listing listing = bucketdesk::parseListing(answer);
  form.showListing(listing);
  form.ListView1->viewport()->repaint();

  QCOMPARE(form.ListView1->model()->rowCount(), kRows);
  QCOMPARE(resets.count(), 1);
  QCOMPARE(inserts.count(), 1);
  // The last row has i = 99999, so its size is 99999 * 37 = 3699963. The third column is left out
  // because its text depends on the machine's time zone.
  QCOMPARE(rowTexts(form, kRows - 1).mid(0, 2), QStringList({"folder/file-99999.bin", "3699963"}));
}

// ADDRESS and INI stand for values known only at run time and are replaced in the test. The
// message names just the settings that are absent, with the key and the variable for each. A null
// iniFile means that no file is written at all.
void Unit1Test::missingSettings_data() {
  QTest::addColumn<QString>("iniFile");
  QTest::addColumn<QString>("message");
  QTest::newRow("no account") << "list_host = ADDRESS\nupload_host = ADDRESS\n"
                              << "Missing settings: bucket, access key, secret key. Set bucket = ..., "
                                 "access_key = ..., secret_key = ... in INI, or the environment variables "
                                 "BUCKETDESK_BUCKET, BUCKETDESK_ACCESS_KEY, BUCKETDESK_SECRET_KEY.";
  QTest::newRow("no secret key") << "bucket = demo\naccess_key = AK\nlist_host = ADDRESS\nupload_host = ADDRESS\n"
                                 << "Missing settings: secret key. Set secret_key = ... in INI, or the "
                                    "environment variables BUCKETDESK_SECRET_KEY.";
  QTest::newRow("no settings file") << QString() << "Cannot read the settings file INI: No such file or directory.";
}

// The window opens whatever the settings; each command then shows the reason and sends nothing.
void Unit1Test::missingSettings() {
  QFETCH(QString, iniFile);
  QFETCH(QString, message);
  SandboxProcess sandbox;
  TempDir dir;
  const std::string path = dir.path() + "/bucketdesk.ini";
  // Without a file the path is still handed over below, so the window is told of a settings file
  // that does not exist.
  if (!iniFile.isNull()) dir.write("bucketdesk.ini", iniFile.replace("ADDRESS", q(sandbox.address())).toStdString());
  // Must come before the form is built, since the form without an argument takes its settings from
  // the place this variable names.
  qputenv("BUCKETDESK_CONFIG", QByteArray::fromStdString(path));
  message.replace("INI", q(path));
  // On this platform the colon and the backslash are ordinary characters, so this is a plain file
  // in the temporary directory, found by its relative name after the change of directory. The
  // upload then has its file, and only the settings can be the reason for the message.
  dir.write("d:\\tt.txt", "bytes");
  QDir::setCurrent(q(dir.path()));

  TForm1 form;
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // Taken before the clicks, so loggedWithASeed() reports only what was sent from here on.
  const std::string logBefore = sandbox.log();
  ModalBoxCloser closer;
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QTest::mouseClick(form.Button2, Qt::LeftButton);
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QCOMPARE(closer.texts(), QStringList({message, message, message}));
  for (const ShownBox& box : closer.boxes) CHECK_BOX(box, QMessageBox::Critical, &form);
  QCOMPARE(loggedWithASeed(sandbox, dir, logBefore), QStringList({"POST / 200"}));  // the seed's only
}

void Unit1Test::listingFillsAndReplacesRows() {
  SandboxProcess sandbox;
  TempDir files;
  // The service's answer decides the key, so the keys are kept as returned and not assumed to be
  // the file names.
  QStringList keys = {seed(sandbox, files, "one.txt", "first"), seed(sandbox, files, "two.txt", "second file"),
                      seed(sandbox, files, "three.txt", std::string(70000, 'x'))};

  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ModalBoxCloser closer;

  // Compares the window's rows with the listing the library gets for the same bucket.
  auto checkRows = [&](const QMap<QString, QString>& sizes) {
    bucketdesk::Settings settings = sandbox.settings();
    bucketdesk::TStorageClient storage(settings);
    const bucketdesk::Listing listing = bucketdesk::parseListing(storage.listFiles(settings.bucket));
    // Both counts are compared before the loop, so the index into listing.rows stays in range. A
    // failure leaves only the lambda, which is why the test asks currentTestFailed() after the
    // first call.
    QCOMPARE(form.ListView1->model()->rowCount(), sizes.size());
    QCOMPARE(int(listing.rows.size()), sizes.size());
    for (int row = 0; row < sizes.size(); ++row) {
      const bucketdesk::ListingRow& expected = listing.rows[std::size_t(row)];
      QCOMPARE(rowTexts(form, row), QStringList({q(expected.key), sizes.value(q(expected.key)),
                                                 uploadTimeText(expected.putTime)}));
      // Five minutes either way are enough for a slow run, while a wrong unit or a zone offset
      // applied to the seconds would be hours or more away.
      QVERIFY2(qAbs(expected.putTime - QDateTime::currentSecsSinceEpoch()) < 300, "the time is not the upload's");
    }
  };

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  checkRows({{keys[0], "5"}, {keys[1], "11"}, {keys[2], "70000"}});
  if (QTest::currentTestFailed()) return;

  // After the second click there must be four rows. A listing that was appended to the old rows
  // would give 3 + 4 = 7.
  keys << seed(sandbox, files, "four.txt", "4444");
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  checkRows({{keys[0], "5"}, {keys[1], "11"}, {keys[2], "70000"}, {keys[3], "4"}});
  QCOMPARE(closer.boxes.size(), 0);
}

void Unit1Test::failedListing_data() {
  QTest::addColumn<bool>("wrongSecret");
  QTest::addColumn<QString>("message");
  QTest::newRow("wrong secret key") << true
                                    << "Listing failed: HTTP/1.1 401 Unauthorized.\nThe table shows the last listing.";
  QTest::newRow("sandbox stopped") << false << QString();
}

void Unit1Test::failedListing() {
  QFETCH(bool, wrongSecret);
  QFETCH(QString, message);
  SandboxProcess sandbox;
  // Taken while the sandbox runs, so after stop() the settings point to an address where it no
  // longer answers.
  bucketdesk::Settings settings = sandbox.settings();
  if (wrongSecret)
    settings.secretKey = "not-the-secret";
  else
    sandbox.stop();
  TForm1 form(settings);
  const ListingOutcome outcome = pressListing(form);

  // A refresh that failed before any answer keeps the rows it had, and says so.
  QCOMPARE(outcome.names, QStringList({"earlier"}));
  QCOMPARE(outcome.boxes.size(), 1);
  const ShownBox& box = outcome.boxes[0];
  if (message.isEmpty()) {
    // The reason for a refused connection is worded by the system or the library, so only the
    // frame is fixed. The fixed texts take 16 + 34 = 50 characters, so more than 60 means that a
    // reason of at least 11 characters stands between them.
    QVERIFY2(box.text.startsWith("Listing failed: ") && box.text.endsWith("\nThe table shows the last listing.") &&
                 box.text.size() > 60,
             qPrintable(box.text));
  } else {
    QCOMPARE(box.text, message);
  }
  CHECK_BOX(box, QMessageBox::Critical, &form);
}

// In the first row 5 is no object, {"key":"b"} lacks two members and the key 7 is no string, which
// makes 3 skipped and leaves "a" and "c". An empty first answer counts as an empty bucket and
// clears the table. The icon is compared only when a box appears, so it has no effect in rows
// without boxes.
void Unit1Test::listingAnswers_data() {
  QTest::addColumn<QByteArray>("answer");
  QTest::addColumn<QStringList>("names");
  QTest::addColumn<QStringList>("boxes");
  QTest::addColumn<int>("icon");
  const QString notListing = R"(Listing failed: The listing answer is not a JSON object with an "items" array)";
  QTest::newRow("unusable elements skipped")
      << QByteArray(R"({"items":[{"key":"a","fsize":1,"putTime":0}, 5, {"key":"b"}, {"key":7,"fsize":1,"putTime":1},)"
                    R"({"key":"c","fsize":3,"putTime":14486928001234567}]})")
      << QStringList({"a", "c"})
      << QStringList({"Listing entries skipped: 3 (not objects, or without a key, fsize or putTime)."})
      << int(QMessageBox::Warning);
  QTest::newRow("no objects") << QByteArray(R"({"items":[]})") << QStringList() << QStringList()
                              << int(QMessageBox::NoIcon);
  QTest::newRow("empty answer") << QByteArray() << QStringList() << QStringList() << int(QMessageBox::NoIcon);
  // An answer that is no listing fails the refresh: the earlier row stays.
  const QString kept = QStringLiteral("\nThe table shows the last listing.");
  QTest::newRow("no items") << QByteArray(R"({"error":"busy"})") << QStringList({"earlier"})
                            << QStringList({notListing + R"( (no "items"))" + kept}) << int(QMessageBox::Critical);
  QTest::newRow("items not an array") << QByteArray(R"({"items":{}})") << QStringList({"earlier"})
                                      << QStringList({notListing + R"( ("items" is not an array))" + kept})
                                      << int(QMessageBox::Critical);
  QTest::newRow("the text error, without a reason")
      << QByteArray("error") << QStringList({"earlier"})
      << QStringList({R"(Listing failed: the service answered "error" instead of a listing.)" + kept})
      << int(QMessageBox::Critical);
}

// Answers the sandbox does not give, from a loopback server.
void Unit1Test::listingAnswers() {
  QFETCH(QByteArray, answer);
  QFETCH(QStringList, names);
  QFETCH(QStringList, boxes);
  QFETCH(int, icon);
  TestServer server;
  // The handler refers to answer, which is declared before the server and so outlives it. It is
  // registered before start(), so the first request already finds it.
  server.http().Post("/list", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(answer.toStdString(), "application/json");
  });
  server.start();
  bucketdesk::Settings settings;
  settings.bucket = "demo";
  settings.accessKey = "AK";
  settings.secretKey = "SK";
  // Only the listing host is set, as Button1 sends nothing to the upload host.
  settings.listHost = bucketdesk::Endpoint::parse(server.address());
  TForm1 form(settings);
  const ListingOutcome outcome = pressListing(form);

  QCOMPARE(outcome.names, names);
  QStringList texts;
  for (const ShownBox& box : outcome.boxes) {
    texts << box.text;
    CHECK_BOX(box, QMessageBox::Icon(icon), &form);
  }
  QCOMPARE(texts, boxes);
}

// Settings for account AK at a loopback listing server.
// Three pages: their rows in order, one insertion each, and one box for the elements
// skipped on two of them.
void Unit1Test::pagedListing() {
  PagedListingServer server({{200, R"({"marker":"M1","items":[{"key":"a0","fsize":1,"putTime":0},5,)"
                                   R"({"key":"a1","fsize":2,"putTime":0}]})"},
                             {200, R"({"marker":"M2","items":[{"key":"b0","fsize":3,"putTime":0},{"key":"x"}]})"},
                             {200, listingPage("c", 2, "")}});
  TForm1 form(loopbackSettings(server.address()));
  // Connected before pressListing(), so the insertion of the row "earlier" is counted as well.
  QSignalSpy inserts(form.ListView1->model(), &QAbstractItemModel::rowsInserted);
  const ListingOutcome outcome = pressListing(form);
  QCOMPARE(outcome.names, QStringList({"a0", "a1", "b0", "c0", "c1"}));
  QCOMPARE(inserts.count(), 1 + 3);  // the earlier row, then one per page
  QCOMPARE(columnTexts(form, 1), QStringList({"1", "2", "3", "0", "1"}));
  QCOMPARE(outcome.boxes.size(), 1);
  QCOMPARE(outcome.boxes[0].text,
           QStringLiteral("Listing entries skipped: 2 (not objects, or without a key, fsize or putTime)."));
  CHECK_BOX(outcome.boxes[0], QMessageBox::Warning, &form);
  // An empty marker ends the listing, so the third page is the last one asked for. The 5 on the
  // first page and the entry "x" on the second are the two skipped elements, added up over the
  // pages into a single box at the end.
  QCOMPARE(int(server.targets().size()), 3);
  QCOMPARE(q(server.targets()[2]), QStringLiteral("/list?bucket=demo&marker=M2"));
}

// A bucket of three pages from the service itself.
void Unit1Test::sandboxPages() {
  SandboxProcess sandbox;
  // The keys are numbered with leading zeros, so the order of their bytes is the order of their
  // numbers and the first and last row can be named in advance.
  sandbox.seed(2100, "k/");
  TForm1 form(sandbox.settings());
  QSignalSpy inserts(form.ListView1->model(), &QAbstractItemModel::rowsInserted);
  const ListingOutcome outcome = pressListing(form);
  QCOMPARE(outcome.boxes.size(), 0);
  QCOMPARE(outcome.names.size(), 2100);
  QCOMPARE(outcome.names.front(), QStringLiteral("k/0000000"));
  QCOMPARE(outcome.names.back(), QStringLiteral("k/0002099"));
  QCOMPARE(inserts.count(), 1 + 3);
}

void Unit1Test::betweenPages_data() {
  QTest::addColumn<bool>("stop");
  QTest::newRow("Yes stops the listing and closes") << true;
  QTest::newRow("No lets it run on") << false;
}

// While a later page is on its way the window shows the rows so far and handles its
// events; a close then asks, and Yes ends the listing without a box.
void Unit1Test::betweenPages() {
  QFETCH(bool, stop);
  using namespace std::chrono_literals;
  PagedListingServer server({{200, listingPage("a", 3, "M1")}, {200, listingPage("b", 2, "M2"), 600ms},
                             {200, listingPage("c", 1, "")}});
  TForm1 form(loopbackSettings(server.address()));
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  const QString question = QStringLiteral("A transfer is running. Stop it and close the window?");
  // Only the question gets an answer chosen by the test; any other box is left to the closer and
  // would show up in the texts compared below.
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.text() == question) box.button(stop ? QMessageBox::Yes : QMessageBox::No)->click();
  });
  // Neither start value can pass the checks after the click, so a timer that did not fire during
  // the command makes the test fail.
  int rowsMeanwhile = -1;
  bool buttonEnabledMeanwhile = true;
  // At 300 ms the first page has been answered and the second, held back for 600 ms, has not, so
  // the callback runs inside the click while the command is waiting.
  QTimer::singleShot(300, &form, [&] {
    rowsMeanwhile = form.ListView1->model()->rowCount();
    buttonEnabledMeanwhile = form.Button1->isEnabled();
    // Sent to the native window's object, as a close by the user would be. Posting it lets this
    // callback return first, and Qt deletes the event after delivery.
    QCoreApplication::postEvent(form.windowHandle(), new QCloseEvent);
  });
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QCOMPARE(rowsMeanwhile, 3);
  QVERIFY(!buttonEnabledMeanwhile);
  QCOMPARE(closer.texts(), QStringList({question}));
  if (stop) {
    QVERIFY(!form.isVisible());
    QCOMPARE(columnTexts(form, 0), QStringList({"a0", "a1", "a2"}));
    // After Yes the third page is not requested, and the rows of the second, which was on its way,
    // are not added.
    QCOMPARE(int(server.targets().size()), 2);
  } else {
    QVERIFY(form.isVisible());
    QCOMPARE(columnTexts(form, 0), QStringList({"a0", "a1", "a2", "b0", "b1", "c0"}));
  }
}

// Once a page has been shown an empty answer is a failure, unlike on the first page, where it
// means an empty bucket. The status is looked at before the body: the 500 is reported by its
// status line although its body is valid JSON.
void Unit1Test::laterPageFails_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("second");
  QTest::addColumn<QString>("message");
  QTest::newRow("error status") << 500 << QByteArray("{}")
                                << "Listing failed after 3 objects: HTTP/1.1 500 Internal Server Error.";
  QTest::newRow("no items") << 200 << QByteArray(R"({"marker":""})")
                            << R"(Listing failed after 3 objects: The listing answer is not a JSON object with )"
                               R"(an "items" array (no "items").)";
  QTest::newRow("empty answer") << 200 << QByteArray()
                                << R"(Listing failed after 3 objects: The listing answer is not a JSON object )"
                                   R"(with an "items" array (the answer is empty).)";
  // Page 2 names the same marker that was used to ask for it, so following it would fetch the same
  // page again without end. Its row "b0" is not added to the table.
  QTest::newRow("repeated marker") << 200 << QByteArray::fromStdString(listingPage("b", 1, "M1"))
                                   << "Listing failed after 3 objects: the service repeated its marker.";
}

// A failure on page 2 keeps the rows of page 1 and says how far the listing came.
void Unit1Test::laterPageFails() {
  QFETCH(int, status);
  QFETCH(QByteArray, second);
  QFETCH(QString, message);
  PagedListingServer server({{200, listingPage("a", 3, "M1")}, {status, second.toStdString()}});
  TForm1 form(loopbackSettings(server.address()));
  const ListingOutcome outcome = pressListing(form);
  QCOMPARE(outcome.names, QStringList({"a0", "a1", "a2"}));
  QCOMPARE(outcome.boxes.size(), 1);
  QCOMPARE(outcome.boxes[0].text, message);
  CHECK_BOX(outcome.boxes[0], QMessageBox::Critical, &form);
}

// Clicks on the header sort by that column, then the other way round; the service's
// order stands until the first click and again for a new listing.
void Unit1Test::sortByHeader() {
  // Byte order of UTF-8 is code point order: U+FF45 before U+1F600, unlike UTF-16.
  const std::string answer =
      R"({"items":[)"
      R"({"key":"b","fsize":10,"putTime":30000000},)"
      R"({"key":"\uff45","fsize":9,"putTime":10000000},)"
      R"({"key":"\ud83d\ude00","fsize":100,"putTime":20000000},)"
      R"({"key":"B","fsize":9,"putTime":50000000},)"
      R"({"key":"ab","fsize":18446744073709551615,"putTime":40000000},)"
      R"({"key":"\u00e9","fsize":0,"putTime":20000000}]})";
  // The sizes include 18446744073709551615, the largest unsigned 64-bit value, which must be
  // displayed in full and compared as a number. As text "10" would come before "9".
  TForm1 form(bucketdesk::Settings{});
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  form.showListing(bucketdesk::parseListing(answer));
  QHeaderView* header = form.ListView1->horizontalHeader();
  // The point is worked out anew for each click, because the sections' places depend on their
  // current widths. The header's viewport is what receives mouse input.
  auto click = [&](int section) {
    const QRect place(header->sectionViewportPosition(section), 0, header->sectionSize(section), header->height());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, place.center());
  };
  const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80"), fullwidth = QString::fromUtf8("\xEF\xBD\x85"),
                eAcute = QString::fromUtf8("\xC3\xA9");
  const QStringList serviceOrder = {"b", fullwidth, smiley, "B", "ab", eAcute};
  QCOMPARE(columnTexts(form, 0), serviceOrder);
  QVERIFY(!header->isSortIndicatorShown());

  // The column compared may differ from the one sorted by: sorting by size but comparing names
  // shows how the two rows of size 9 are placed.
  struct Step {
    int section;
    int column;  // the column whose texts are compared
    QStringList texts;
    Qt::SortOrder order;
  };
  // Equal values keep the service's order when ascending, and descending is the exact reverse,
  // ties included. The last step proves that ties do not follow the previous sort: before it "B"
  // stood ahead of the full-width letter, both of size 9, and afterwards it comes second. Going to
  // another column starts with ascending again.
  const QList<Step> steps = {
      {0, 0, {"B", "ab", "b", eAcute, fullwidth, smiley}, Qt::AscendingOrder},
      {0, 0, {smiley, fullwidth, eAcute, "b", "ab", "B"}, Qt::DescendingOrder},
      {1, 1, {"0", "9", "9", "10", "100", "18446744073709551615"}, Qt::AscendingOrder},
      {1, 0, {"ab", smiley, "b", "B", fullwidth, eAcute}, Qt::DescendingOrder},
      {2, 0, {fullwidth, smiley, eAcute, "b", "ab", "B"}, Qt::AscendingOrder},
      {2, 0, {"B", "ab", "b", eAcute, smiley, fullwidth}, Qt::DescendingOrder},
      {1, 0, {eAcute, fullwidth, "B", "b", smiley, "ab"}, Qt::AscendingOrder},
  };
  for (const Step& step : steps) {
    click(step.section);
    QCOMPARE(columnTexts(form, step.column), step.texts);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), step.section);
    QCOMPARE(header->sortIndicatorOrder(), step.order);
  }

  // The current row follows its object through a sort.
  form.ListView1->setCurrentIndex(form.ListView1->model()->index(0, 0));
  QCOMPARE(form.ListView1->currentIndex().data().toString(), eAcute);
  click(0);
  QCOMPARE(form.ListView1->currentIndex().data().toString(), eAcute);
  // In the order B, ab, b, é the selected object is now in row 3; had the selection stayed on row
  // 0, it would be "B".
  QCOMPARE(form.ListView1->currentIndex().row(), 3);

  // A new listing starts in the service's order again.
  form.showListing(bucketdesk::parseListing(answer));
  QCOMPARE(columnTexts(form, 0), serviceOrder);
  QVERIFY(!header->isSortIndicatorShown());
  // Ascending shows that the sort state was reset too. The last sort was by this same column,
  // ascending, so a state that was kept would turn this click into a descending sort.
  click(0);
  QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
}

void Unit1Test::upload_data() {
  QTest::addColumn<bool>("wrongSecret");
  QTest::addColumn<QString>("failure");
  QTest::newRow("answer with a body") << false << QString();
  QTest::newRow("error status") << true << "HTTP/1.1 401 Unauthorized.";
}

// Both directions show their boxes and run the bar; a failure's box comes last.
void Unit1Test::upload() {
  QFETCH(bool, wrongSecret);
  QFETCH(QString, failure);
  SandboxProcess sandbox;
  TempDir dir;
  // The name matches the settings' default, which is checked below, and is found through the
  // current directory. 100000 bytes need several blocks of 32768, so the bar has to move in steps.
  dir.write("d:\\tt.txt", std::string(100000, 'u'));
  QDir::setCurrent(q(dir.path()));
  bucketdesk::Settings settings = sandbox.settings();
  QCOMPARE(q(settings.uploadFile), QStringLiteral("d:\\tt.txt"));
  if (wrongSecret) settings.secretKey = "not-the-secret";

  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // Two boxes for sending the form and two for receiving the answer, plus one for the error if
  // there is one.
  int expectedBoxes = failure.isEmpty() ? 4 : 5;
  {
    // Kept in its own scope so that the recorder and its closer are gone before the listing below
    // sets up a closer of its own.
    TransferRecorder recorder(form);
    QTest::mouseClick(form.Button2, Qt::LeftButton);

    QStringList texts = recorder.closer.texts();
    QCOMPARE(texts.mid(0, 4), QStringList({"begin upload", "OK", "begin upload", "OK"}));
    QCOMPARE(texts.size(), expectedBoxes);
    const QList<BarEvent>& events = recorder.events;
    // The first box still finds the bar at its initial 0..100, so the transfer's own range is set
    // only after that box has been closed.
    QCOMPARE(events[0].minimum, 0);
    QCOMPARE(events[0].maximum, 100);
    QCOMPARE(events[0].value, 0);
    // One position runs through both transfers: the first call leaves it at the second "begin
    // upload", and the comparison at the end shows that no event was left over.
    qsizetype at = 0;
    int formSize = 0, answerSize = 0;
    // A wrong token is refused as soon as its part has arrived, maybe before the file's bytes.
    checkTransfer(events, at, formSize, wrongSecret);
    if (QTest::currentTestFailed()) return;
    // The total covers the whole request body, that is the 100000 bytes of the file and the form
    // fields around them, which must stay below 10000 bytes.
    QVERIFY2(formSize > 100000 && formSize < 110000, qPrintable(QString::number(formSize)));
    checkTransfer(events, at, answerSize);
    if (QTest::currentTestFailed()) return;
    if (!failure.isEmpty()) {
      QCOMPARE(events[at].box, failure);
      ++at;
    }
    QCOMPARE(at, events.size());

    for (int i = 0; i < expectedBoxes; ++i) {
      CHECK_BOX(recorder.closer.boxes[i], i < 4 ? QMessageBox::NoIcon : QMessageBox::Critical, &form);
    }
  }

  // The accepted object is in the bucket; the window still works.
  if (failure.isEmpty()) {
    ModalBoxCloser closer;
    // The new command would fail or show a box if the upload had left the window in a busy state.
    // A successful listing of one row with the right size also proves that the object arrived
    // whole.
    form.Button1->click();
    QCOMPARE(closer.boxes.size(), 0);
    QCOMPARE(form.ListView1->model()->rowCount(), 1);
    QCOMPARE(form.ListView1->model()->index(0, 1).data().toString(), QStringLiteral("100000"));
  }
}

void Unit1Test::missingUploadFile() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadFile = dir.path() + "/absent.txt";
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  const std::string logBefore = sandbox.log();

  ModalBoxCloser closer;
  QTest::mouseClick(form.Button2, Qt::LeftButton);
  // A single box means that the file was opened before the upload announced itself, as there is no
  // "begin upload" ahead of the error. The bar has kept its initial range for the same reason.
  QCOMPARE(closer.boxes.size(), 1);
  const ShownBox& box = closer.boxes[0];
  QVERIFY2(box.text.contains(q(settings.uploadFile)), qPrintable(box.text));
  QVERIFY2(box.text.endsWith('.'), qPrintable(box.text));
  CHECK_BOX(box, QMessageBox::Critical, &form);
  QCOMPARE(form.ProgressBar1->maximum(), 100);
  QCOMPARE(form.ProgressBar1->value(), 0);
  QCOMPARE(loggedWithASeed(sandbox, dir, logBefore), QStringList({"POST / 200"}));  // the seed's only
}

// While a box is up the window takes no input: a click on Button1 reaches nothing.
void Unit1Test::noInputWhileBoxIsUp() {
  SandboxProcess sandbox;
  TempDir dir;
  seed(sandbox, dir, "present.txt", "already there");
  bucketdesk::Settings settings = sandbox.settings();
  settings.uploadFile = dir.write("upload.txt", "to upload");
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // The button is a direct child of the form, so its geometry is already in the window's
  // coordinates, which the clicks on the window handle need.
  const QPoint button1 = form.Button1->geometry().center();

  bool sawModal = false;
  bool buttonsEnabledDuringBox = true;
  int clicksDuringBox = -1;
  int rowsDuringBox = -1;
  ModalBoxCloser closer([&](QMessageBox& box) {
    // The callback runs for each box, but only the first one is examined; clicksDuringBox leaves
    // -1 once that has happened.
    if (clicksDuringBox >= 0) return;
    sawModal = QApplication::activeModalWidget() == &box && box.isModal();
    buttonsEnabledDuringBox = form.Button1->isEnabled() || form.Button2->isEnabled();
    QSignalSpy clicks(form.Button1, &QPushButton::clicked);
    // Sent to the native window and not to the button, so the input takes the route of a real
    // click, on which Qt holds back input for a window blocked by a modal box. The space key would
    // press a button that has the focus.
    QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, button1);
    QTest::keyClick(form.windowHandle(), Qt::Key_Space);
    clicksDuringBox = int(clicks.count());
    rowsDuringBox = form.ListView1->model()->rowCount();
  });
  form.Button2->click();
  QCOMPARE(closer.texts().value(0), QStringLiteral("begin upload"));
  QVERIFY(sawModal);
  QVERIFY2(!buttonsEnabledDuringBox, "the buttons look usable while the upload runs");
  QCOMPARE(clicksDuringBox, 0);
  QCOMPARE(rowsDuringBox, 0);
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(form.Button2->isEnabled());

  // The same click without a box runs the listing.
  QSignalSpy clicks(form.Button1, &QPushButton::clicked);
  // The counterpart of the blocked click: the same point in the same window works now, which shows
  // that the 0 above was not caused by a wrong position. The two rows are the seeded object and
  // the uploaded one.
  QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, button1);
  QCOMPARE(clicks.count(), 1);
  QCOMPARE(form.ListView1->model()->rowCount(), 2);
}

// An answer without a stated length gives the bar a range it can draw empty, never the
// 0..0 range that shows a busy animation.
void Unit1Test::unknownAnswerLengthLeavesTheBarEmpty() {
  // There is no Content-Length, so the body ends where the connection closes and its size is
  // unknown until then.
  RawServer server(bucketdesk::testing::replyWith("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                  std::string(70000, 'a')));
  TempDir dir;
  TForm1 form(accountFor(server.address(), dir.write("a.txt", "to upload")));
  Form1 = &form;
  form.show();
  TransferRecorder recorder(form);
  QTest::mouseClick(form.Button2, Qt::LeftButton);

  QCOMPARE(recorder.closer.texts(), QStringList({"begin upload", "OK", "begin upload", "OK"}));
  // Checks the range at each recorded moment, boxes included, as a range of 0..0 shown only for a
  // short while would already start the animation.
  for (const BarEvent& event : recorder.events)
    QVERIFY2(event.maximum > event.minimum,
             qPrintable(QStringLiteral("range %1..%2 at \"%3\"").arg(event.minimum).arg(event.maximum).arg(event.box)));
  QCOMPARE(form.ProgressBar1->minimum(), 0);
  QVERIFY(form.ProgressBar1->maximum() > 0);
  QCOMPARE(form.ProgressBar1->value(), 0);
}

// While a request waits on a server that has stopped reading, the window follows a
// resize with its layout and paints it, keeps its buttons disabled and drops input.
void Unit1Test::windowFollowsResizesDuringARequest() {
  // Declared before the server that runs its script, so it outlives it. The test and the script
  // talk through its members: paused tells that reading has stopped, and setting resume lets it go
  // on.
  PausingReader reader;
  RawServer server(reader.script(), 64 * 1024);
  TempDir dir;
  TForm1 form(accountFor(server.address(), dir.write("big.bin", std::string(8 << 20, 'r'))));
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QSignalSpy listingClicks(form.Button1, &QPushButton::clicked);
  const QPoint button1 = form.Button1->geometry().center();

  ModalBoxCloser closer;
  QRect bar, list;
  bool buttonsEnabled = true;
  QImage shown, rendered;
  int ticks = 0;
  QTimer steps;
  QObject::connect(&steps, &QTimer::timeout, [&] {
    // A tick counts only while the server has stopped reading, no box is open and the test has not
    // yet let it continue. After tick 20 sets resume, the counter stays where it is.
    if (!reader.paused || QApplication::activeModalWidget() || reader.resume) return;
    ++ticks;
    // The input comes right after the resize at tick 5; the results are read at tick 20, about 150
    // ms later with the 10 ms timer, so the window has had time to lay itself out and paint.
    if (ticks == 5) {
      form.resize(760, 480);
      QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, button1);
      QTest::keyClick(form.windowHandle(), Qt::Key_Space);
    } else if (ticks == 20) {
      bar = form.ProgressBar1->geometry();
      list = form.ListView1->geometry();
      buttonsEnabled = form.Button1->isEnabled() || form.Button2->isEnabled();
      // What the window system holds for the window against a fresh rendering of it.
      shown = form.screen()->grabWindow(form.winId()).toImage().convertToFormat(QImage::Format_RGB32);
      // Both images are brought to the same format without alpha, so that the comparison below is
      // about pixels and not about how they are stored.
      rendered = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
      reader.resume = true;
    }
  });
  // Started before the click, because the click returns only when the whole upload is over; the
  // ticks come from the events handled while it waits.
  steps.start(10);
  QTest::mouseClick(form.Button2, Qt::LeftButton);
  steps.stop();

  QCOMPARE(closer.texts(), QStringList({"begin upload", "OK", "begin upload", "OK"}));
  QVERIFY2(ticks >= 20, "the window handled no timer while the request waited");
  // While the command runs the stop button takes the bar's right end.
  QCOMPARE(bar, QRect(0, 463, 736, 17));
  // For 760 x 480 the bar's top is 480 - 17 = 463, the list's width 760 - 6 = 754 and its height
  // 463 - 3 - 50 = 410. The bar's width of 736 leaves 24 for the stop button.
  QCOMPARE(list, QRect(3, 50, 754, 410));
  QVERIFY(!buttonsEnabled);
  QCOMPARE(listingClicks.count(), 0);
  QCOMPARE(shown.size(), QSize(760, 480));
  QVERIFY2(shown == rendered, "the window's image is not its current state");
}

void Unit1Test::closeDuringUpload_data() {
  QTest::addColumn<bool>("stop");
  QTest::newRow("Yes stops the upload and closes") << true;
  QTest::newRow("No lets it run on") << false;
}

// A close request in the middle of an upload asks first; Yes stops the upload, leaves
// the service with nothing and closes the window once the handler has unwound.
void Unit1Test::closeDuringUpload() {
  QFETCH(bool, stop);
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::Settings settings = sandbox.settings();
  // 64 << 20 is 67108864 bytes. That keeps the transfer running long enough for a close in the
  // middle, and gives it a range the answer's transfer cannot reach.
  settings.uploadFile = dir.write("big.bin", std::string(64 << 20, 'q'));
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  const QString question = QStringLiteral("A transfer is running. Stop it and close the window?");
  bool buttonsEnabledDuringQuestion = true;
  // Boxes with other texts are passed over, so the buttons' state is taken exactly when the
  // question is up.
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (box.text() != question) return;
    buttonsEnabledDuringQuestion = form.Button1->isEnabled() || form.Button2->isEnabled();
    box.button(stop ? QMessageBox::Yes : QMessageBox::No)->click();
  });
  // The close arrives as an event that the window handles while the bytes move.
  bool closeSent = false;
  QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, &form, [&](int value) {
    // Lets the close through once, on the first real progress of the upload. The test of the
    // maximum leaves out the bar's initial range and the transfer of the small answer, and the
    // value 0 is the reset at the end.
    if (closeSent || value == 0 || form.ProgressBar1->maximum() < (64 << 20)) return;
    closeSent = true;
    // Posted and not sent, so the progress handler finishes before the window deals with the
    // close.
    QCoreApplication::postEvent(form.windowHandle(), new QCloseEvent);
  });
  QTest::mouseClick(form.Button2, Qt::LeftButton);

  QVERIFY(closeSent);
  const QStringList texts = closer.texts();
  // The size is tested first, which makes texts[1] here and boxes[1] below valid. The question
  // comes straight after "begin upload", before the "OK" that would mean the upload had ended.
  QVERIFY2(texts.size() >= 2 && texts[1] == question, qPrintable(texts.join(u'|')));
  const ShownBox& asked = closer.boxes[1];
  QCOMPARE(asked.caption, programTitle());
  QCOMPARE(asked.icon, QMessageBox::Question);
  QCOMPARE(asked.buttons, QStringList({"&Yes", "&No"}));
  QCOMPARE(asked.parent.data(), &form);
  QVERIFY(!buttonsEnabledDuringQuestion);
  const bucketdesk::Listing listing = bucketdesk::parseListing(sandbox.listingAnswer());
  if (stop) {
    // After Yes there is neither an "OK" nor an error box, as the user has asked for the stop and
    // needs no report of it.
    QCOMPARE(texts, QStringList({"begin upload", question}));
    QVERIFY(!form.isVisible());
    QCOMPARE(int(listing.rows.size()), 0);
  } else {
    QCOMPARE(texts, QStringList({"begin upload", question, "OK", "begin upload", "OK"}));
    QVERIFY(form.isVisible());
    QCOMPARE(int(listing.rows.size()), 1);
    QCOMPARE(listing.rows[0].fsize, std::to_string(64 << 20));
  }
}

// QTEST_MAIN supplies main() with the QApplication that widgets need. The moc file is included
// after it because the class with Q_OBJECT is defined in this source and not in a header, and the
// generated code needs the full definition.
QTEST_MAIN(Unit1Test)
#include "unit1_test.moc"
