// The main window's profiles and buckets against a sandbox of two buckets: the Account
// menu switches profile, the toolbar's bucket box switches bucket, both are kept for the
// next start, and a transfer started before a switch ends in its own bucket.

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <string>

#include "Unit1.h"
#include "mainWindow.h"
#include "modalBoxes.h"
#include "sandboxProcess.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The menu's entries as "Text" or "-" for a separator, the hidden ones left out.
QStringList entries(const QMenu* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions())
    if (action->isVisible()) texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}

QStringList items(const QComboBox* box) {
  QStringList texts;
  for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
  return texts;
}

QAction* profileAction(const MainWindow& window, const QString& text) {
  for (QAction* action : window.ProfileGroup->actions())
    if (action->text() == text) return action;
  return nullptr;
}

// Types name into the bucket box and presses Enter, as a user does.
void typeBucket(MainWindow& window, const QString& name) {
  QLineEdit* edit = window.BucketBox->lineEdit();
  edit->selectAll();
  QTest::keyClicks(edit, name);
  QTest::keyClick(edit, Qt::Key_Return);
}

// The keys of bucket, listed through the library.
std::string keysOf(const SandboxProcess& sandbox, const std::string& bucket) {
  bucketdesk::Settings settings = sandbox.settings();
  bucketdesk::useBucket(settings, bucket);
  bucketdesk::TStorageClient client(settings);
  return client.listFiles(bucket);
}

// bucketdesk-cli buckets on the settings file config, with the extra arguments before it.
std::string bucketsOf(const std::string& config, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {BUCKETDESK_CLI_BINARY};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("buckets");
  const bucketdesk::testing::RunResult run = bucketdesk::testing::runProgram(argv, {"BUCKETDESK_CONFIG=" + config});
  return run.status == 0 ? run.out : "exit " + std::to_string(run.status) + ": " + run.err;
}

// Shows window, starts it as the program does, and waits for its first listing, rows.
void open(MainWindow& window, const QStringList& rows) {
  Form1 = window.form;
  window.show();
  window.start();
  QTRY_COMPARE(columnTexts(*window.form, 0), rows);
  QTRY_VERIFY(!window.form->isBusy());
}

// A sandbox of the buckets demo and second, one object in each, and a settings file
// ($BUCKETDESK_CONFIG) whose default profile names demo and whose profile "second" names
// second.
struct TwoBuckets {
  TwoBuckets() {
    sandbox.addBucket("second");
    bucketdesk::Settings settings = sandbox.settings();
    bucketdesk::saveSettings(settings, config);
    // One file after another, so that a batch's later files start after a switch.
    std::ofstream(config, std::ios::app) << "jobs = 1\n[profile second]\nbucket = second\ndownload_url = "
                                         << sandbox.downloadUrl("second") << "\n";
    qputenv("BUCKETDESK_CONFIG", QByteArray::fromStdString(config));
    bucketdesk::TStorageClient demo(settings);
    demo.uploadContentAs("in demo", "in-demo.txt", false);
    bucketdesk::useBucket(settings, "second");
    bucketdesk::TStorageClient second(settings);
    second.uploadContentAs("in second", "in-second.txt", false);
  }
  ~TwoBuckets() { qunsetenv("BUCKETDESK_CONFIG"); }
  SandboxProcess sandbox;
  TempDir files;
  const std::string config = files.path() + "/bucketdesk.ini";
};

}  // namespace

class ProfilesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init() { QSettings(QStringLiteral("bucketdesk"), QStringLiteral("bucketdesk")).clear(); }
  void cleanup() { Form1 = nullptr; }
  void switchingListsTheRightObjects();
  void accountSettingsSaveTheProfileShown();
  void makeDefaultKeepsTheDefaultSoFar();
  void makeDefaultSavesTheFieldsShownFirst();
  void aTransferEndsInItsOwnBucket();
  void aDeleteAnsweredAfterASwitchEndsInItsOwnBucket();
};

void ProfilesTest::initTestCase() {
  unsetSettingsVariables();
}

void ProfilesTest::switchingListsTheRightObjects() {
  TwoBuckets account;
  {
    MainWindow window;
    open(window, QStringList({"in-demo.txt"}));
    QCOMPARE(window.windowTitle(), QStringLiteral("demo (default) — Bucketdesk"));
    QCOMPARE(entries(window.AccountMenu), QStringList({"Account settings…", "-", "Default profile", "second"}));
    QVERIFY(profileAction(window, "Default profile")->isChecked());
    QCOMPARE(items(window.BucketBox), QStringList({"demo", "second"}));

    // The profile "second": its own bucket.
    profileAction(window, "second")->trigger();
    QTRY_COMPARE(columnTexts(*window.form, 0), QStringList({"in-second.txt"}));
    QTRY_VERIFY(!window.form->isBusy());
    QCOMPARE(window.windowTitle(), QStringLiteral("second (second) — Bucketdesk"));
    QVERIFY(profileAction(window, "second")->isChecked());
    QCOMPARE(window.BucketBox->currentText(), QStringLiteral("second"));

    // Another bucket of the same account, typed, at its top folder.
    window.form->openFolder("some/folder/");
    QTRY_VERIFY(!window.form->isBusy());
    typeBucket(window, "demo");
    QTRY_COMPARE(columnTexts(*window.form, 0), QStringList({"in-demo.txt"}));
    QTRY_VERIFY(!window.form->isBusy());
    QCOMPARE(window.windowTitle(), QStringLiteral("demo (second) — Bucketdesk"));
    QCOMPARE(window.form->PathEdit->text(), QStringLiteral("/"));
    QCOMPARE(window.form->profileName(), QStringLiteral("second"));
  }
  // The next start shows the same profile and bucket.
  MainWindow again;
  Form1 = again.form;
  again.show();
  QCOMPARE(again.form->profileName(), QStringLiteral("second"));
  QCOMPARE(again.form->bucketName(), QStringLiteral("demo"));
  QVERIFY(profileAction(again, "second")->isChecked());
  again.start();
  QTRY_COMPARE(columnTexts(*again.form, 0), QStringList({"in-demo.txt"}));
  QTRY_VERIFY(!again.form->isBusy());
  // Back to the default profile: its own bucket, not the one chosen under "second".
  profileAction(again, "Default profile")->trigger();
  QTRY_VERIFY(!again.form->isBusy());
  QCOMPARE(again.form->bucketName(), QStringLiteral("demo"));
  QCOMPARE(again.form->profileName(), QString());
}

// Account settings… edits the profile shown: Save writes its section, not the default's;
// it adds a profile, and removes one from the file.
void ProfilesTest::accountSettingsSaveTheProfileShown() {
  TwoBuckets account;
  MainWindow window;
  open(window, QStringList({"in-demo.txt"}));
  profileAction(window, "second")->trigger();
  QTRY_VERIFY(!window.form->isBusy());
  ModalBoxCloser closer;
  QTimer::singleShot(50, &window, [] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    QCOMPARE(dialog->BucketEdit->text(), QStringLiteral("second"));
    dialog->BucketEdit->setText(QStringLiteral("second-edited"));
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
  });
  window.AccountAction->trigger();
  QCOMPARE(window.form->bucketName(), QStringLiteral("second-edited"));
  QCOMPARE(window.windowTitle(), QStringLiteral("second-edited (second) — Bucketdesk"));
  QCOMPARE(q(bucketdesk::loadSettings(account.config, {}, "second").bucket), QStringLiteral("second-edited"));
  QCOMPARE(q(bucketdesk::loadSettings(account.config).bucket), QStringLiteral("demo"));

  // A new profile, named in the dialog's question, from the values shown.
  QTimer::singleShot(50, &window, [] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    QTimer::singleShot(50, dialog, [] {
      auto* name = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (!name) return;
      name->setTextValue(QStringLiteral("third"));
      name->accept();
    });
    dialog->NewProfileButton->click();
    QCOMPARE(dialog->ProfileBox->currentText(), QStringLiteral("third"));
    dialog->BucketEdit->setText(QStringLiteral("third-bucket"));
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
  });
  window.AccountAction->trigger();
  QCOMPARE(window.form->profileName(), QStringLiteral("third"));
  QCOMPARE(q(bucketdesk::loadSettings(account.config, {}, "third").bucket), QStringLiteral("third-bucket"));
  QCOMPARE(window.windowTitle(), QStringLiteral("third-bucket (third) — Bucketdesk"));
  QCOMPARE(entries(window.AccountMenu), QStringList({"Account settings…", "-", "Default profile", "second", "third"}));
  QVERIFY(profileAction(window, "third")->isChecked());

  // Removing "second" (after the question) and saving the default profile.
  QTimer::singleShot(50, &window, [] {
    auto* dialog = dynamic_cast<AccountDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialog->ProfileBox->setCurrentIndex(dialog->ProfileBox->findText(QStringLiteral("second")));
    QCOMPARE(dialog->BucketEdit->text(), QStringLiteral("second-edited"));
    dialog->RemoveProfileButton->click();
    QCOMPARE(dialog->ProfileBox->currentText(), QStringLiteral("Default profile"));
    QCOMPARE(dialog->BucketEdit->text(), QStringLiteral("demo"));
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
  });
  window.AccountAction->trigger();
  QVERIFY(closer.texts().contains(QStringLiteral("Remove the profile second from %1?").arg(q(account.config))));
  QCOMPARE(bucketdesk::profileNames(account.config), std::vector<std::string>{"third"});
  QCOMPARE(window.form->profileName(), QString());
  QCOMPARE(window.form->bucketName(), QStringLiteral("demo"));
  QCOMPARE(entries(window.AccountMenu), QStringList({"Account settings…", "-", "Default profile", "third"}));
  QCOMPARE(window.windowTitle(), QStringLiteral("demo (default) — Bucketdesk"));
}

// Make default in Account settings: the profile shown becomes the file's default, the
// default so far a profile of the name given, as the tool reads the file; Cancel after
// it leaves the window on the same account under its new name.
void ProfilesTest::makeDefaultKeepsTheDefaultSoFar() {
  TwoBuckets account;
  QCOMPARE(bucketsOf(account.config, {}), std::string("* demo\n  second\n"));
  MainWindow window;
  open(window, QStringList({"in-demo.txt"}));
  profileAction(window, "second")->trigger();
  QTRY_VERIFY(!window.form->isBusy());
  QString question;
  bool madeDefault = false;
  whenModal<AccountDialog>([&](AccountDialog& dialog) {
    QVERIFY(dialog.MakeDefaultButton->isEnabled());
    answerInput(QStringLiteral("first"), &question);
    dialog.MakeDefaultButton->click();
    madeDefault = dialog.ProfileBox->currentText() == QStringLiteral("Default profile") &&
                  dialog.BucketEdit->text() == QStringLiteral("second") && !dialog.MakeDefaultButton->isEnabled();
    dialog.reject();
  });
  window.AccountAction->trigger();
  QVERIFY(madeDefault);
  QCOMPARE(question, QStringLiteral("second becomes the default profile, as saved in %1.\nThe default profile so far "
                                    "is kept as the profile:")
                         .arg(q(account.config)));
  QCOMPARE(bucketsOf(account.config, {}), std::string("  demo\n* second\n"));
  QCOMPARE(bucketsOf(account.config, {"--profile", "first"}), std::string("* demo\n  second\n"));
  QCOMPARE(bucketdesk::profileNames(account.config), std::vector<std::string>{"first"});
  QCOMPARE(window.form->profileName(), QString());
  QCOMPARE(window.form->bucketName(), QStringLiteral("second"));
  QCOMPARE(window.windowTitle(), QStringLiteral("second (default) — Bucketdesk"));
  QCOMPARE(entries(window.AccountMenu), QStringList({"Account settings…", "-", "Default profile", "first"}));
  QVERIFY(profileAction(window, "Default profile")->isChecked());
  // The former default's objects, under its new name.
  profileAction(window, "first")->trigger();
  QTRY_COMPARE(columnTexts(*window.form, 0), QStringList({"in-demo.txt"}));
  QCOMPARE(window.windowTitle(), QStringLiteral("demo (first) — Bucketdesk"));
}

// A change in the fields is not lost to Make default: it is saved first, and so becomes
// the default profile's.
void ProfilesTest::makeDefaultSavesTheFieldsShownFirst() {
  TwoBuckets account;
  AccountDialog dialog(bucketdesk::loadSettings(account.config, {}, "second"), q(account.config));
  dialog.show();
  dialog.BucketEdit->setText(QStringLiteral("second-edited"));
  ModalBoxCloser closer;  // where no keyring runs, Save says the file keeps the secret
  answerInput(QStringLiteral("first"));
  dialog.MakeDefaultButton->click();
  QCOMPARE(dialog.ProfileBox->currentText(), QStringLiteral("Default profile"));
  QCOMPARE(dialog.BucketEdit->text(), QStringLiteral("second-edited"));
  QCOMPARE(q(bucketdesk::loadSettings(account.config).bucket), QStringLiteral("second-edited"));
  QCOMPARE(q(bucketdesk::loadSettings(account.config, {}, "first").bucket), QStringLiteral("demo"));
}

// The bucket box takes a switch while a batch of uploads runs in the background; every
// file of it, also those that start after the switch, ends in the bucket it started in,
// and the new bucket is listed meanwhile.
void ProfilesTest::aTransferEndsInItsOwnBucket() {
  TwoBuckets account;
  MainWindow window;
  open(window, QStringList({"in-demo.txt"}));

  const QStringList batch = {q(account.files.write("big.bin", bucketdesk::testing::patternedBytes(24 << 20))),
                              q(account.files.write("after-1.txt", "after the switch")),
                              q(account.files.write("after-2.txt", "after the switch too"))};
  PathAnswers answers({batch});
  window.form->choosePaths = answers.chooser();
  ModalBoxCloser closer;
  bool switchedWhileRunning = false;
  bool asked = false;
  connect(window.form, &TForm1::batchesChanged, &window, [&](bool running) {
    if (!running || asked) return;
    asked = true;
    QTimer::singleShot(0, &window, [&] {
      switchedWhileRunning = window.form->batchesRunning();
      typeBucket(window, "second");
    });
  });
  window.UploadFilesAction->trigger();
  QTRY_VERIFY(asked);
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*window.form), 30000);
  QVERIFY(switchedWhileRunning);
  QCOMPARE(closer.texts(), QStringList({"Uploaded 3 files."}));
  for (const char* key : {"\"big.bin\"", "\"after-1.txt\"", "\"after-2.txt\""}) {
    QVERIFY2(keysOf(account.sandbox, "demo").find(key) != std::string::npos, key);
    QVERIFY2(keysOf(account.sandbox, "second").find(key) == std::string::npos, key);
  }
  QTRY_COMPARE(columnTexts(*window.form, 0), QStringList({"in-second.txt"}));
  QCOMPARE(window.windowTitle(), QStringLiteral("second (default) — Bucketdesk"));
}

// Delete… asks first; a switch made while the question is open leaves the delete to the
// bucket the question named, although the other bucket holds the same keys.
void ProfilesTest::aDeleteAnsweredAfterASwitchEndsInItsOwnBucket() {
  TwoBuckets account;
  for (const std::string& bucket : {"demo", "second"}) {
    bucketdesk::Settings settings = account.sandbox.settings();
    bucketdesk::useBucket(settings, bucket);
    bucketdesk::TStorageClient client(settings);
    client.uploadContentAs("x", "x.txt", false);
    client.uploadContentAs("y", "y.txt", false);
  }
  MainWindow window;
  open(window, QStringList({"in-demo.txt", "x.txt", "y.txt"}));
  selectNames(*window.form, {"x.txt", "y.txt"});
  bool switchedWhileBusy = false;
  ModalBoxCloser closer([&](QMessageBox& box) {
    if (!box.text().startsWith(QStringLiteral("Delete 2 objects"))) return;
    switchedWhileBusy = window.form->isBusy();
    typeBucket(window, "second");
    box.button(QMessageBox::Yes)->click();
  });
  window.form->DeleteAction->trigger();
  QTRY_VERIFY(closer.boxes.size() >= 1);
  QTRY_VERIFY(!window.form->isBusy());
  QVERIFY(switchedWhileBusy);
  QCOMPARE(closer.boxes.front().text, QStringLiteral("Delete 2 objects from demo?"));
  const std::string demo = keysOf(account.sandbox, "demo");
  const std::string second = keysOf(account.sandbox, "second");
  for (const char* key : {"\"x.txt\"", "\"y.txt\""}) {
    QVERIFY2(demo.find(key) == std::string::npos, demo.c_str());
    QVERIFY2(second.find(key) != std::string::npos, second.c_str());
  }
  QTRY_COMPARE(columnTexts(*window.form, 0), QStringList({"in-second.txt", "x.txt", "y.txt"}));
  QCOMPARE(window.windowTitle(), QStringLiteral("second (default) — Bucketdesk"));
}

QTEST_MAIN(ProfilesTest)
#include "profiles_test.moc"
