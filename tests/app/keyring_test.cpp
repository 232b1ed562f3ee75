// The secret key in a real Secret Service: run by tests/support/withKeyring.sh, which gives
// the test a D-Bus session of its own with an unlocked keyring. The account dialog saves
// the secret there, and the window and bucketdesk-cli read it back.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Unit1.h"
#include "accountDialog.h"
#include "keyring.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

class KeyringTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void saveIntoTheKeyring();
  void toolReadsTheSecret_data();
  void toolReadsTheSecret();
  void toolSaysWhichSecretSigned_data();
  void toolSaysWhichSecretSigned();

 private:
  // The settings file the window and the tool read by default.
  std::string settingsPath() const { return qEnvironmentVariable("XDG_CONFIG_HOME").toStdString() + "/bucketdesk/bucketdesk.ini"; }
};

void KeyringTest::initTestCase() {
  unsetSettingsVariables();
  QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run through tests/support/withKeyring.sh");
  QVERIFY(!qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"));
}

// Save puts the secret key into the keyring and everything else into the 0600 file, asking
// nothing; the window then signs with the keyring's secret.
void KeyringTest::saveIntoTheKeyring() {
  SandboxProcess sandbox;
  TForm1 form(bucketdesk::Settings{});
  Form1 = &form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QStringList said;
  ModalBoxCloser closer([&](QMessageBox& box) { said << box.text(); });
  saveAccount(form, q(sandbox.configPath()), q(sandbox.address()));
  QCOMPARE(said, QStringList());

  const std::string secret = sandbox.settings().secretKey;
  const bucketdesk::keyring::Answer kept = bucketdesk::keyring::readSecret(sandbox.settings().accessKey);
  QVERIFY2(kept.answered, kept.reason.c_str());
  QCOMPARE(kept.secret.value_or("(none)"), secret);

  struct stat info {};
  QCOMPARE(::stat(settingsPath().c_str(), &info), 0);
  QCOMPARE(info.st_mode & 0777, 0600u);
  const std::string text = bucketdesk::testing::fileContents(settingsPath());
  QVERIFY2(text.find("secret_key") == std::string::npos, text.c_str());
  QVERIFY2(text.find(secret) == std::string::npos, text.c_str());
  QCOMPARE(QString::fromStdString(bucketdesk::loadSettings().accessKey),
           QString::fromStdString(sandbox.settings().accessKey));

  // The file holds no secret: the account is complete only through the keyring.
  QVERIFY(!form.askForAccountIfIncomplete());
  form.dispatch([&] { form.Button1Click(); });
  QCOMPARE(said, QStringList());  // listed without a box
}

// The tool takes the secret key from the environment, then the keyring, then the file.
void KeyringTest::toolReadsTheSecret_data() {
  QTest::addColumn<QString>("fileSecret");  // "good", "wrong" or empty: none in the file
  QTest::addColumn<QStringList>("environment");
  QTest::addColumn<bool>("lists");
  const QString noBus = QStringLiteral("DBUS_SESSION_BUS_ADDRESS=");
  QTest::newRow("the keyring alone") << QString() << QStringList() << true;
  QTest::newRow("the keyring before the file") << QStringLiteral("wrong") << QStringList() << true;
  QTest::newRow("the environment before the keyring")
      << QString() << QStringList({"BUCKETDESK_SECRET_KEY=wrong"}) << false;
  // Without a session bus the keyring is not asked: the file's secret is the one used.
  QTest::newRow("no session bus: the file") << QStringLiteral("good") << QStringList({noBus, "XDG_RUNTIME_DIR="}) << true;
  QTest::newRow("no session bus: the file's wrong secret")
      << QStringLiteral("wrong") << QStringList({noBus, "XDG_RUNTIME_DIR="}) << false;
}

void KeyringTest::toolReadsTheSecret() {
  QFETCH(QString, fileSecret);
  QFETCH(QStringList, environment);
  QFETCH(bool, lists);
  SandboxProcess sandbox;
  bucketdesk::Settings settings = sandbox.settings();
  QCOMPARE(bucketdesk::keyring::storeSecret(settings.accessKey, settings.secretKey), std::string());
  if (fileSecret == QStringLiteral("wrong")) settings.secretKey = "wrong";
  bucketdesk::saveSettings(settings, settingsPath(), !fileSecret.isEmpty());

  std::vector<std::string> extra;
  for (const QString& setting : environment) extra.push_back(setting.toStdString());
  const bucketdesk::testing::RunResult run = bucketdesk::testing::runProgram({BUCKETDESK_CLI_BINARY, "list"}, extra);
  if (lists) {
    QVERIFY2(run.status == 0, run.err.c_str());
  } else {
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.find("401") != std::string::npos, run.err.c_str());
  }
}

// A refused signature says where the secret key came from and what to check.
void KeyringTest::toolSaysWhichSecretSigned_data() {
  QTest::addColumn<QString>("wrong");  // where the wrong secret is: "keyring", "environment" or "file"
  QTest::addColumn<QString>("from");   // what the message names; "FILE" for the settings file
  QTest::newRow("the keyring") << QStringLiteral("keyring") << QStringLiteral("the desktop keyring's entry for AK");
  QTest::newRow("the environment") << QStringLiteral("environment") << QStringLiteral("BUCKETDESK_SECRET_KEY");
  QTest::newRow("the file") << QStringLiteral("file") << QStringLiteral("FILE");
}

void KeyringTest::toolSaysWhichSecretSigned() {
  QFETCH(QString, wrong);
  QFETCH(QString, from);
  SandboxProcess sandbox;
  bucketdesk::Settings settings = sandbox.settings();
  const std::string accessKey = settings.accessKey;
  QCOMPARE(bucketdesk::keyring::storeSecret(accessKey, wrong == "keyring" ? "wrong" : settings.secretKey),
           std::string());
  if (wrong == "file") settings.secretKey = "wrong";
  bucketdesk::saveSettings(settings, settingsPath(), wrong == "file");
  std::vector<std::string> extra;
  if (wrong == "environment") extra.push_back("BUCKETDESK_SECRET_KEY=wrong");
  // Without a session bus the keyring is not asked: the file's secret signs.
  if (wrong == "file") extra.insert(extra.end(), {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="});
  const bucketdesk::testing::RunResult run = bucketdesk::testing::runProgram({BUCKETDESK_CLI_BINARY, "list"}, extra);
  QCOMPARE(run.status, 1);
  const std::string source = from == "FILE" ? settingsPath() : from.replace("AK", QString::fromStdString(accessKey)).toStdString();
  QCOMPARE(QString::fromStdString(run.err),
           QString::fromStdString("bucketdesk-cli: listing failed: HTTP/1.1 401 Unauthorized (the request's signature "
                                  "does not match; signed with the secret key from " + source +
                                  ": check that it belongs to access key " + accessKey + ")\n"));
}

QTEST_MAIN(KeyringTest)
#include "keyring_test.moc"
