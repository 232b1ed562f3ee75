// The account dialog against the sandbox: filled from a sandbox's client.ini, tested with
// a good and a bad key, saved to a file readable by its owner only. No keyring runs here
// (no session bus), so the file keeps the secret key too; keyring_test has the keyring.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "Unit1.h"
#include "accountDialog.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

class AccountDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { unsetSettingsVariables(); }
  void sandboxTestAndSave();
  void sandboxFileAskedForWhenNoneRunsHere();
  void bandwidthLimit_data();
  void bandwidthLimit();
};

void AccountDialogTest::bandwidthLimit_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QStringList>("boxes");     // what Save said
  QTest::addColumn<QString>("savedLimit");  // the file's bwlimit as the dialog reads it again
  QTest::newRow("kept") << "4M:1M" << QStringList() << "4M:1M";
  QTest::newRow("one rate both ways") << " 512K " << QStringList() << "512K";
  QTest::newRow("receiving only") << "0:2M" << QStringList() << "0:2M";
  QTest::newRow("none") << "" << QStringList() << "";
  QTest::newRow("not a rate") << "fast"
                              << QStringList({"Bandwidth limit: \"fast\" is not a rate: write bytes per second as "
                                              "512K, 4M or 4M:1M."})
                              << "4M:1M";
}

// The Bandwidth limit field shows the setting bwlimit as written and Save writes what is
// typed; a text that is no rate is refused and the file keeps its limit.
void AccountDialogTest::bandwidthLimit() {
  QFETCH(QString, typed);
  QFETCH(QStringList, boxes);
  QFETCH(QString, savedLimit);
  TempDir home;
  const std::string path = home.write("bucketdesk.ini", "bucket = b\naccess_key = AK\nbwlimit = 4M:1M\n");
  AccountDialog dialog(bucketdesk::loadSettings(path), q(path));
  QCOMPARE(dialog.BandwidthEdit->text(), QStringLiteral("4M:1M"));
  dialog.show();
  dialog.BandwidthEdit->setText(typed);
  ModalBoxCloser closer;
  dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
  QCOMPARE(closer.texts(), boxes);
  QCOMPARE(dialog.result() == QDialog::Accepted, boxes.isEmpty());
  AccountDialog again(bucketdesk::loadSettings(path), q(path));
  QCOMPARE(again.BandwidthEdit->text(), savedLimit);
}

// "Use the local sandbox" fills the fields from the sandbox's client.ini; "Test" says
// what a listing with the values entered gave; Save writes them (0600) and the window
// then uses them.
void AccountDialogTest::sandboxTestAndSave() {
  SandboxProcess sandbox;
  TempDir home;
  const QString data = QString::fromStdString(home.path()) + "/data";
  QVERIFY(QDir().mkpath(data + "/bucketdesk/sandbox"));
  QVERIFY(QFile::copy(QString::fromStdString(sandbox.configPath()), data + "/bucketdesk/sandbox/client.ini"));
  qputenv("XDG_DATA_HOME", data.toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (QString::fromStdString(home.path()) + "/config").toLocal8Bit());
  // No session bus: the desktop keyring cannot be asked.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(home.path()));
  const QString saved = QString::fromStdString(home.path()) + "/config/bucketdesk/bucketdesk.ini";

  TForm1 form(bucketdesk::Settings{});
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QStringList said;
  ModalBoxCloser closer([&](QMessageBox& box) { said << box.text(); });
  bool checked = false;
  QTimer::singleShot(50, &form, [&] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    QCOMPARE(dialog->BucketEdit->text(), QString());
    dialog->SandboxButton->click();
    QCOMPARE(dialog->BucketEdit->text(), QStringLiteral("demo"));
    QCOMPARE(dialog->SecretKeyEdit->echoMode(), QLineEdit::Password);
    // The sandbox listens on a free port, not the one its client.ini names.
    for (QLineEdit* host : {dialog->ListHostEdit, dialog->UploadHostEdit, dialog->ManageHostEdit})
      host->setText(QString::fromStdString(sandbox.address()));
    dialog->TestButton->click();
    const QString secret = dialog->SecretKeyEdit->text();
    dialog->SecretKeyEdit->setText("wrong");
    dialog->TestButton->click();
    dialog->SecretKeyEdit->setText(secret);
    checked = true;
    dialog->accept();  // not saved: accept() alone writes nothing
  });
  QVERIFY(form.askForAccountIfIncomplete());
  QVERIFY(checked);
  QCOMPARE(said, QStringList({"The account works: the bucket demo is empty.",
                              "The test failed: HTTP/1.1 401 Unauthorized (the request's signature does not match)"}));
  QVERIFY(!QFile::exists(saved));

  saveAccount(form, data + "/bucketdesk/sandbox/client.ini", q(sandbox.address()));
  QCOMPARE(said.size(), 3);
  QVERIFY2(said.last().startsWith(QStringLiteral("The secret key is saved in the settings file ") + saved +
                                  QStringLiteral(", which only you can read: no desktop keyring runs")),
           qPrintable(said.last()));
  struct stat info {};
  QCOMPARE(::stat(QFile::encodeName(saved).constData(), &info), 0);
  QCOMPARE(info.st_mode & 0777, 0600u);
  const bucketdesk::Settings reread = bucketdesk::loadSettings(QFile::encodeName(saved).toStdString());
  QCOMPARE(QString::fromStdString(reread.bucket), QStringLiteral("demo"));
  QCOMPARE(reread.secretKey, sandbox.settings().secretKey);
  QCOMPARE(QString::fromStdString(reread.listHost.hostPort), QString::fromStdString(sandbox.address()));
  // The window lists with what was saved.
  form.dispatch([&] { form.Button1Click(); });
  QCOMPARE(said.size(), 3);
  QVERIFY(!form.askForAccountIfIncomplete());
  // The tool reads the same file.
  const bucketdesk::testing::RunResult run = bucketdesk::testing::runProgram({BUCKETDESK_CLI_BINARY, "list"});
  QVERIFY2(run.status == 0, run.err.c_str());
}

// Without a local sandbox, "Use the local sandbox" asks the window's chooser for a
// client.ini, in the user's home, and fills the fields from the one chosen.
void AccountDialogTest::sandboxFileAskedForWhenNoneRunsHere() {
  SandboxProcess sandbox;
  TempDir home;
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.path() + "/nothing"));
  TForm1 form(sandbox.settings());
  Form1 = &form;
  PathAnswers answers({{QString::fromStdString(sandbox.configPath())}});
  form.choosePaths = answers.chooser();
  QString bucket;
  QTimer::singleShot(0, &form, [&] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    dialog->BucketEdit->clear();
    dialog->SandboxButton->click();
    bucket = dialog->BucketEdit->text();
    dialog->reject();
  });
  form.accountClick();
  QCOMPARE(bucket, QStringLiteral("demo"));
  QCOMPARE(answers.asked.size(), 1);
  QCOMPARE(answers.asked[0].kind, PathKind::File);
  QCOMPARE(answers.asked[0].caption, QStringLiteral("A sandbox's client.ini"));
  QCOMPARE(answers.asked[0].folder, QDir::homePath());
  QCOMPARE(answers.asked[0].filter, QStringLiteral("client.ini (client.ini);;All files (*)"));
  QVERIFY(answers.asked[0].parent != &form);  // the account dialog's
}

QTEST_MAIN(AccountDialogTest)
#include "accountDialog_test.moc"
