// Properties against bucketdesk-cli stat, and Copy Download Link's links fetched with a
// plain HTTP client: answered within their time, refused after it.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <httplib.h>

#include <ctime>
#include <string>

#include "Unit1.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The texts of the Properties dialog's fields, read once it is up; then it is closed.
QHash<QString, QString> readProperties(TForm1& form) {
  // Filled by the timer's lambda through a reference and returned straight after trigger(), so
  // this relies on trigger() not returning until the dialog has closed. If the dialog never shows,
  // the map comes back empty.
  QHash<QString, QString> fields;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    // A tick that finds no modal window, another one, or a dialog not yet visible does nothing;
    // the next tick, 5 ms later, looks again.
    if (!modal || modal->objectName() != QLatin1String("PropertiesDialog") || !modal->isVisible()) return;
    timer.stop();
    for (QLineEdit* field : modal->findChildren<QLineEdit*>()) {
      fields.insert(field->objectName(), field->text());
      // Besides the texts, the key "editable" names a field that accepts typing, the last one
      // found if there are several; the key is absent when all are read-only.
      if (!field->isReadOnly()) fields.insert(QStringLiteral("editable"), field->objectName());
    }
    // Closing the dialog lets the trigger() below return.
    static_cast<QDialog*>(modal)->reject();
  });
  timer.start(5);
  form.PropertiesAction->trigger();
  return fields;
}

// Chooses lifetime in the next Copy Download Link question and returns the clipboard's lines.
QStringList copyLinks(TForm1& form, const QString& lifetime) {
  // Links left by an earlier call must not pass for new ones. If nothing is copied, splitting the
  // empty text gives one empty line, which fails the callers' check for two.
  QApplication::clipboard()->clear();
  QString label, start;
  answerInput(lifetime, &label, &start);
  form.CopyLinkAction->trigger();
  // QCOMPARE cannot be used in a function that returns a value, so a wrong start goes back as a
  // single line and fails the caller's count.
  if (start != QLatin1String("1 hour")) return {QStringLiteral("the question did not start at an hour: ") + start};
  return QApplication::clipboard()->text().split(u'\n');
}

// GET of link with a plain HTTP client: the status and the body.
std::pair<int, std::string> fetch(const QString& link) {
  const QUrl url(link);
  // The link has to name its port, since port() gives -1 without one.
  httplib::Client client(url.host().toStdString(), url.port());
  const httplib::Result result = client.Get(url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
  // Without any answer the status is -1, which is neither 200 nor a 4xx, so an unreachable server
  // never counts as a refusal.
  if (!result) return {-1, {}};
  return {result->status, result->body};
}

// The time in the link's query item e, in seconds since the epoch; a missing or non-numeric e
// reads as 0.
std::int64_t deadlineOf(const QString& link) {
  return QUrlQuery(QUrl(link)).queryItemValue(QStringLiteral("e")).toLongLong();
}

}  // namespace

class ObjectPropertiesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  // Each test points Form1 at a form on its own stack. This also runs after a failed check has
  // left the test early, so the pointer does not outlive the form.
  void cleanup() { Form1 = nullptr; }
  void propertiesAgainstStat();
  void downloadLinks();
};

void ObjectPropertiesTest::initTestCase() {
  unsetSettingsVariables();
}

// The dialog's values are those the tool's stat prints for the same object.
void ObjectPropertiesTest::propertiesAgainstStat() {
  // Declared first and so destroyed last: the server outlives the client and the form that use it.
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::TStorageClient storage(sandbox.settings());
  storage.uploadAs(dir.write("report.html", std::string(3000, 'r')), "docs/report.html", false);
  storage.uploadAs(dir.write("other", "x"), "other.txt", false);
  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  form.dispatch([&] { form.Button1Click(); });
  QCOMPARE(columnTexts(form, 0), QStringList({"docs/report.html", "other.txt"}));
  selectNames(form, {"docs/report.html", "other.txt"});
  QVERIFY(!form.PropertiesAction->isEnabled());  // one object at a time
  selectNames(form, {"docs/report.html"});
  QVERIFY(form.PropertiesAction->isEnabled());
  QCOMPARE(form.PropertiesAction->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Return));
  const QHash<QString, QString> fields = readProperties(form);

  const bucketdesk::Settings settings = sandbox.settings();
  // Account and hosts reach the tool through its environment, and the configuration folders point
  // at the temporary one, away from the settings of whoever runs the test.
  const bucketdesk::testing::RunResult stat = bucketdesk::testing::runProgram(
      {BUCKETDESK_CLI_BINARY, "stat", "docs/report.html"},
      {"XDG_CONFIG_HOME=" + dir.path(), "XDG_CONFIG_DIRS=" + dir.path(), "BUCKETDESK_BUCKET=" + settings.bucket,
       "BUCKETDESK_ACCESS_KEY=" + settings.accessKey, "BUCKETDESK_SECRET_KEY=" + settings.secretKey,
       "BUCKETDESK_LIST_HOST=" + sandbox.address(), "BUCKETDESK_UPLOAD_HOST=" + sandbox.address(),
       "BUCKETDESK_MANAGE_HOST=" + sandbox.address()});
  QVERIFY2(stat.status == 0, stat.err.c_str());
  // KEY, SIZE, HASH, TYPE, TIME (local, "YYYY-MM-DD HH:MM:SS")
  const QStringList printed = q(stat.out).trimmed().split(u'\t');
  // A mismatch ends the test here, before printed[4] could be read past the end.
  QCOMPARE(printed.size(), 5);
  QCOMPARE(fields.value("KeyField"), printed[0]);
  // 3000 / 1024 is 2.93, shown as 2.9; the exact size in brackets is built from the tool's own
  // number, which the next check pins to 3000.
  QCOMPARE(fields.value("SizeField"), QStringLiteral("2.9 KiB (%1)").arg(exactSizeText(printed[1].toLongLong())));
  QCOMPARE(printed[1], QStringLiteral("3000"));
  QCOMPARE(fields.value("HashField"), printed[2]);
  QCOMPARE(fields.value("TypeField"), printed[3]);
  // Parsed as local time, as the tool prints it, then turned into epoch seconds for the window's
  // own formatter.
  const QDateTime uploaded = QDateTime::fromString(printed[4], QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  QCOMPARE(fields.value("TimeField"), uploadTimeText(uploaded.toSecsSinceEpoch()));
  QVERIFY(!fields.contains("editable"));
}

// One link a line, each working for the time chosen and refused after it.
void ObjectPropertiesTest::downloadLinks() {
  SandboxProcess sandbox;
  TempDir dir;
  bucketdesk::TStorageClient storage(sandbox.settings());
  storage.uploadAs(dir.write("a", "first bytes"), "a b.txt", false);
  storage.uploadAs(dir.write("b", std::string(70000, 'b')), "docs/b.bin", false);
  TForm1 form(sandbox.settings());
  Form1 = &form;
  form.show();
  form.dispatch([&] { form.Button1Click(); });
  selectNames(form, {"a b.txt", "docs/b.bin"});
  QVERIFY(form.CopyLinkAction->isEnabled());

  // Taken before the links are signed and used again for the week's link, so everything up to that
  // check has to fit in the five seconds allowed. A link signed 2 s later ends at now + 3602, off
  // by 2, and passes.
  const std::int64_t now = std::time(nullptr);
  const QStringList links = copyLinks(form, QStringLiteral("1 hour"));
  QCOMPARE(links.size(), 2);
  for (const QString& link : links) QVERIFY2(qAbs(deadlineOf(link) - (now + 3600)) <= 5, qPrintable(link));
  QCOMPARE(fetch(links[0]), std::make_pair(200, std::string("first bytes")));
  QCOMPARE(fetch(links[1]), std::make_pair(200, std::string(70000, 'b')));

  const QStringList week = copyLinks(form, QStringLiteral("7 days"));
  QCOMPARE(week.size(), 2);
  QVERIFY2(qAbs(deadlineOf(week[0]) - (now + 7 * 86400)) <= 5, qPrintable(week[0]));
  QCOMPARE(fetch(week[0]).first, 200);

  // Links signed an hour and ten seconds ago: their hour is over.
  form.linkClock = [] { return static_cast<std::int64_t>(std::time(nullptr)) - 3610; };
  const QStringList expired = copyLinks(form, QStringLiteral("1 hour"));
  QCOMPARE(expired.size(), 2);
  for (const QString& link : expired) {
    // The clock set back by 3610 s plus a lifetime of 3600 s puts the deadline 10 s in the past,
    // so nothing has to wait an hour.
    QVERIFY2(deadlineOf(link) < std::time(nullptr), qPrintable(link));
    const auto [status, body] = fetch(link);
    // Only a 4xx counts as a refusal; a server error or no answer fails the test.
    QVERIFY2(status >= 400 && status < 500, qPrintable(QString::number(status)));
    QVERIFY(body != "first bytes");
  }
}

QTEST_MAIN(ObjectPropertiesTest)
#include "objectProperties_test.moc"
