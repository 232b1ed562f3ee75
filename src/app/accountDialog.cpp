/*
 * Edits a storage account's settings, one profile of the settings file at a time. The settings
 * last read or passed in stay in base, and the fields show their texts; entered() lays the field
 * texts over a copy of base, and both the connection test and the saving start from that result.
 * Choosing an entry in the profile box reloads base and the fields from the file, while a profile
 * not yet in the file exists only in the box until it is written. Exceptions from settings,
 * keyring and storage calls end up in message boxes here, so the dialog stays open for another
 * try.
 */
#include "accountDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "Unit1.h"
#include "errors.h"
#include "keyring.h"
#include "rateLimit.h"
#include "storageUtils.h"

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// An http endpoint is shown as its bare hostPort, any other scheme as its prefix(). The same text
// comes back from the field and goes to Endpoint::parse() in entered().
QString endpointText(const bucketdesk::Endpoint& endpoint) {
  return q(endpoint.scheme == "http" ? endpoint.hostPort : endpoint.prefix());
}

}  // namespace

AccountDialog::AccountDialog(const bucketdesk::Settings& settings, QString path, QWidget* parent,
                             PathChooser chooser, QString program)
    : QDialog(parent),
      base(settings),
      path(std::move(path)),
      choosePaths(std::move(chooser)),
      sandboxProgram(std::move(program)) {
  setWindowTitle(tr("Account"));
  KeysHint = new QLabel(tr("The bucket, the access key and the secret key are your storage account's: its "
                           "console lists the keys. Without an account, \"Use the local sandbox\" sets up a "
                           "sandbox service on this computer to try Bucketdesk with."),
                        this);
  KeysHint->setObjectName(QStringLiteral("KeysHint"));
  KeysHint->setWordWrap(true);
  auto* form = new QFormLayout;
  ProfileBox = new QComboBox(this);
  ProfileBox->setObjectName(QStringLiteral("ProfileBox"));
  fillProfiles(settings.profile);
  NewProfileButton = new QPushButton(tr("New profile…"), this);
  NewProfileButton->setObjectName(QStringLiteral("NewProfileButton"));
  RemoveProfileButton = new QPushButton(tr("Remove profile"), this);
  RemoveProfileButton->setObjectName(QStringLiteral("RemoveProfileButton"));
  MakeDefaultButton = new QPushButton(tr("Make default"), this);
  MakeDefaultButton->setObjectName(QStringLiteral("MakeDefaultButton"));
  MakeDefaultButton->setToolTip(tr("Make this profile the default one; the default so far keeps a name of its own"));
  auto* profiles = new QHBoxLayout;
  profiles->addWidget(ProfileBox, 1);
  profiles->addWidget(NewProfileButton);
  profiles->addWidget(RemoveProfileButton);
  profiles->addWidget(MakeDefaultButton);
  form->addRow(tr("Profile:"), profiles);
  // Rows appear in the order of these calls. The label is only for show; the object name is how
  // the field can be found from outside.
  auto addField = [&](const char* name, const QString& label) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QLatin1String(name));
    form->addRow(label, edit);
    return edit;
  };
  BucketEdit = addField("BucketEdit", tr("Bucket:"));
  AccessKeyEdit = addField("AccessKeyEdit", tr("Access key:"));
  SecretKeyEdit = addField("SecretKeyEdit", tr("Secret key:"));
  SecretKeyEdit->setEchoMode(QLineEdit::Password);
  ListHostEdit = addField("ListHostEdit", tr("Listing host:"));
  UploadHostEdit = addField("UploadHostEdit", tr("Upload host:"));
  ManageHostEdit = addField("ManageHostEdit", tr("Manage host:"));
  DownloadUrlEdit = addField("DownloadUrlEdit", tr("Download address:"));
  BandwidthEdit = addField("BandwidthEdit", tr("Bandwidth limit:"));
  BandwidthEdit->setPlaceholderText(tr("none; or 4M, or 4M:1M for sending:receiving"));
  BandwidthEdit->setToolTip(tr("Bytes per second for the transfers of this account: K, M and G are 1024, "
                               "1024², 1024³; a rate before \":\" for sending, after it for receiving"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  SandboxButton = buttons->addButton(tr("Use the local sandbox"), QDialogButtonBox::ActionRole);
  SandboxButton->setObjectName(QStringLiteral("SandboxButton"));
  TestButton = buttons->addButton(tr("Test"), QDialogButtonBox::ActionRole);
  TestButton->setObjectName(QStringLiteral("TestButton"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, this, &AccountDialog::save);
  connect(SandboxButton, &QPushButton::clicked, this, [this] {
    QString config = localSandboxConfig();
    // When a program is known and its init fails, initLocalSandbox() has already told the user
    // why, so no file question follows.
    if (!QFile::exists(config) && !sandboxProgram.isEmpty() && !initLocalSandbox()) return;
    // Checked again because the init above may just have created the file. The question is reached
    // only without a program; an empty answer makes value(0) an empty string, and the fields stay
    // as they are.
    if (!QFile::exists(config))
      config = choosePaths(PathQuestion{PathKind::File, this, tr("A sandbox's client.ini"), QDir::homePath(),
                                        tr("client.ini (client.ini);;All files (*)")})
                   .value(0);
    if (!config.isEmpty()) useSandbox(config);
  });
  connect(TestButton, &QPushButton::clicked, this, &AccountDialog::test);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(KeysHint);
  layout->addLayout(form);
  layout->addWidget(buttons);
  fill(settings);
  updateProfileButtons();
  // Connected after the box and the fields are filled, so opening the dialog shows the settings
  // passed in and does not reread the file over them.
  connect(ProfileBox, &QComboBox::currentIndexChanged, this, &AccountDialog::showProfile);
  connect(NewProfileButton, &QPushButton::clicked, this, &AccountDialog::newProfile);
  connect(RemoveProfileButton, &QPushButton::clicked, this, &AccountDialog::removeProfile);
  connect(MakeDefaultButton, &QPushButton::clicked, this, &AccountDialog::makeDefault);
  setMinimumWidth(420);
}

QString AccountDialog::profile() const { return q(base.profile); }

// Rebuilds the box from the file. Each entry's data holds the profile's name, with an empty string
// for the default profile, so code reads currentData() and not the translated label.
void AccountDialog::fillProfiles(const std::string& shown) {
  // clear() and setCurrentIndex() would otherwise trigger showProfile() halfway through the
  // rebuild and overwrite the fields. Callers that want the fields refreshed must call
  // showProfile() themselves.
  const QSignalBlocker quiet(ProfileBox);
  ProfileBox->clear();
  ProfileBox->addItem(tr("Default profile"), QString());
  // encodeName() turns the path into the byte form used for file names on this system, which the
  // std::string functions receive.
  for (const std::string& name : bucketdesk::profileNames(QFile::encodeName(path).toStdString()))
    ProfileBox->addItem(q(name), q(name));
  // A profile the file doesn't have yet still needs an entry. Without one, findData() would give
  // -1, and the box's empty current data would read as the default profile.
  if (!shown.empty() && ProfileBox->findData(q(shown)) < 0) ProfileBox->addItem(q(shown), q(shown));
  ProfileBox->setCurrentIndex(ProfileBox->findData(q(shown)));
}

void AccountDialog::updateProfileButtons() {
  const std::string chosen = ProfileBox->currentData().toString().toStdString();
  const auto names = bucketdesk::profileNames(QFile::encodeName(path).toStdString());
  // Remove also works for a profile that is only in the box; Make default needs one the file
  // already holds.
  RemoveProfileButton->setEnabled(!chosen.empty());
  // A new profile is made the default once it is saved.
  MakeDefaultButton->setEnabled(!chosen.empty() && std::find(names.begin(), names.end(), chosen) != names.end());
}

// Runs when the box's index changes, and directly from makeDefault(). For a profile of the file,
// base and the field texts are replaced, unsaved edits included.
void AccountDialog::showProfile() {
  const std::string chosen = ProfileBox->currentData().toString().toStdString();
  updateProfileButtons();
  const auto names = bucketdesk::profileNames(QFile::encodeName(path).toStdString());
  if (!chosen.empty() && std::find(names.begin(), names.end(), chosen) == names.end()) {
    // Only the name changes, so the new profile starts as a copy of the one shown before,
    // including settings that have no field.
    base.profile = chosen;  // new: not in the file until Save
    return;
  }
  try {
    base = bucketdesk::keyring::loadAccountSettings(QFile::encodeName(path).toStdString(), chosen);
    fill(base);
  } catch (const std::exception& failure) {
    showMessage(this, QMessageBox::Warning, failureText(QString::fromUtf8(failure.what())));
  }
}

// Adds the name to the box alone; the file gets the profile when it is saved.
void AccountDialog::newProfile() {
  bool given = false;
  const QString name =
      QInputDialog::getText(this, tr("New profile"), tr("The new profile's name:"), QLineEdit::Normal, QString(), &given)
          .trimmed();
  // Cancel leaves given false. A name of nothing but spaces is empty after trimming and is dropped
  // in the same way.
  if (!given || name.isEmpty()) return;
  if (name.contains(u']') || name.contains(u'\n')) {
    showMessage(this, QMessageBox::Warning, tr("A profile's name holds no \"]\" and no line break."));
    return;
  }
  // A name already in the box gets no second entry and is just selected. The index change on the
  // next line runs showProfile().
  if (ProfileBox->findData(name) < 0) ProfileBox->addItem(name, name);
  ProfileBox->setCurrentIndex(ProfileBox->findData(name));
}

void AccountDialog::removeProfile() {
  const QString name = ProfileBox->currentData().toString();
  if (name.isEmpty()) return;
  QMessageBox ask(QMessageBox::Question, windowTitle(), tr("Remove the profile %1 from %2?").arg(name, path),
                  QMessageBox::Yes | QMessageBox::No, this);
  // Pressing Enter at once must not delete a profile.
  ask.setDefaultButton(QMessageBox::No);
  if (ask.exec() != QMessageBox::Yes) return;
  try {
    const auto names = bucketdesk::profileNames(QFile::encodeName(path).toStdString());
    // A profile that was never saved has nothing to delete in the file and only leaves the box.
    if (std::find(names.begin(), names.end(), name.toStdString()) != names.end())
      bucketdesk::removeProfile(QFile::encodeName(path).toStdString(), name.toStdString());
    changedProfiles = true;
    // Done after the file, so a failed removal keeps the entry. Index changes run showProfile(),
    // and since index 0 is the default profile, the fields end up showing that one.
    ProfileBox->removeItem(ProfileBox->currentIndex());
    ProfileBox->setCurrentIndex(0);
  } catch (const std::exception& failure) {
    showMessage(this, QMessageBox::Critical, failureText(QString::fromUtf8(failure.what())));
  }
}

// Saves pending edits, swaps the profiles in the file, then rereads it. The order matters:
// makeDefaultProfile() works on the file, so edits still in the fields would be lost when
// showProfile() reloads them.
void AccountDialog::makeDefault() {
  const QString name = ProfileBox->currentData().toString();
  if (name.isEmpty()) return;
  bool given = false;
  const QString former =
      QInputDialog::getText(this, tr("Make default"),
                            tr("%1 becomes the default profile, as saved in %2.\nThe default profile so far "
                               "is kept as the profile:")
                                .arg(name, path),
                            QLineEdit::Normal, tr("previous"), &given)
          .trimmed();
  if (!given || former.isEmpty()) return;
  // What the fields show is what becomes the default: changes are saved first.
  if (edited() && !write()) return;
  try {
    bucketdesk::makeDefaultProfile(QFile::encodeName(path).toStdString(), name.toStdString(), former.toStdString());
    changedProfiles = true;
    madeDefault = DefaultChange{name, former};
    // Selects the default entry, which now holds the chosen profile. fillProfiles() blocks the
    // box's signal, hence the direct call to showProfile() after it.
    fillProfiles({});
    showProfile();
  } catch (const std::exception& failure) {
    showMessage(this, QMessageBox::Critical, failureText(QString::fromUtf8(failure.what())));
  }
}

// An unset and an empty XDG_DATA_HOME count the same. With the home folder /home/u and no
// variable, the result is /home/u/.local/share/bucketdesk/sandbox/client.ini.
QString AccountDialog::localSandboxConfig() {
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
  return data + QStringLiteral("/bucketdesk/sandbox/client.ini");
}

// The first executable match wins, so a program next to the application goes before one on PATH.
// canonicalFilePath() resolves the ".." and symbolic links; findExecutable() gives an empty string
// when it finds none.
QString AccountDialog::findSandboxProgram() {
  const QString here = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {here + QStringLiteral("/bucketdesk-sandbox"),
                                   here + QStringLiteral("/../sandbox/bucketdesk-sandbox")})
    if (QFileInfo(candidate).isExecutable()) return QFileInfo(candidate).canonicalFilePath();
  return QStandardPaths::findExecutable(QStringLiteral("bucketdesk-sandbox"));
}

// Waits for the program on the calling thread, so the dialog does not respond meanwhile, for 30
// seconds at most.
bool AccountDialog::initLocalSandbox() {
  const QString config = localSandboxConfig();
  const QString data = QFileInfo(config).path();
  // The folder is passed as one argument, never through a shell.
  QProcess init;
  init.start(sandboxProgram, {QStringLiteral("init"), QStringLiteral("--data"), data});
  // waitForFinished() is false when the program did not start or ran out of time. The exit code
  // counts only after a normal exit, so the status is tested before it.
  const bool ran = init.waitForFinished(30000) && init.exitStatus() == QProcess::NormalExit && init.exitCode() == 0;
  // A zero exit code alone is not enough, because the caller goes on to read this file.
  if (ran && QFile::exists(config)) {
    showMessage(this, QMessageBox::Information,
                tr("A local sandbox is set up in %1. Start it with:\nbucketdesk-sandbox serve --data %1").arg(data));
    return true;
  }
  // The program's own error output explains most. It is empty when the program never started, and
  // then QProcess's errorString() is shown.
  const QString reason = QString::fromLocal8Bit(init.readAllStandardError()).trimmed();
  showMessage(this, QMessageBox::Warning,
              tr("The local sandbox could not be set up in %1: %2")
                  .arg(data, failureText(reason.isEmpty() ? init.errorString() : reason)));
  return false;
}

// Index i here and in fieldTexts() must mean the same field: fill() and edited() pair the two
// lists by position. A new field needs an entry in both lists, and a line in entered().
QList<QLineEdit*> AccountDialog::fields() const {
  return {BucketEdit,     AccessKeyEdit,  SecretKeyEdit,   ListHostEdit,
          UploadHostEdit, ManageHostEdit, DownloadUrlEdit, BandwidthEdit};
}

// An absent manage host becomes an empty text, which entered() turns back into an absent one.
QStringList AccountDialog::fieldTexts(const bucketdesk::Settings& settings) {
  return {q(settings.bucket),
          q(settings.accessKey),
          q(settings.secretKey),
          endpointText(settings.listHost),
          endpointText(settings.uploadHost),
          settings.manageHost ? endpointText(*settings.manageHost) : QString(),
          q(settings.downloadUrl),
          q(bucketdesk::ratesSetting({settings.sendRate, settings.receiveRate}))};
}

void AccountDialog::fill(const bucketdesk::Settings& settings) {
  const QStringList texts = fieldTexts(settings);
  const QList<QLineEdit*> edits = fields();
  for (qsizetype i = 0; i < edits.size(); ++i) edits[i]->setText(texts[i]);
}

// Compares with base, not with the file. Field texts are trimmed first, as in entered(), so "
// photos " against a saved "photos" is no edit.
bool AccountDialog::edited() const {
  const QStringList texts = fieldTexts(base);
  const QList<QLineEdit*> edits = fields();
  for (qsizetype i = 0; i < edits.size(); ++i)
    if (edits[i]->text().trimmed() != texts[i]) return true;
  return false;
}

// Fills the fields but leaves base alone: the profile and the settings without a field stay those
// of the account, and nothing is written until Save.
void AccountDialog::useSandbox(const QString& config) {
  try {
    fill(bucketdesk::loadSettings(QFile::encodeName(config).toStdString()));
  } catch (const std::exception& failure) {
    showMessage(this, QMessageBox::Warning, failureText(QString::fromUtf8(failure.what())));
  }
}

bucketdesk::Settings AccountDialog::entered() const {
  // Starting from base carries along the profile's name and the settings that have no field here.
  bucketdesk::Settings settings = base;
  auto text = [](const QLineEdit* edit) { return edit->text().trimmed().toStdString(); };
  settings.bucket = text(BucketEdit);
  settings.accessKey = text(AccessKeyEdit);
  settings.secretKey = text(SecretKeyEdit);
  settings.listHost = bucketdesk::Endpoint::parse(text(ListHostEdit));
  settings.uploadHost = bucketdesk::Endpoint::parse(text(UploadHostEdit));
  // base may hold a manage host, so it is cleared first; otherwise emptying the field would keep
  // the old one.
  settings.manageHost.reset();
  if (!text(ManageHostEdit).empty()) settings.manageHost = bucketdesk::Endpoint::parse(text(ManageHostEdit));
  settings.downloadUrl = text(DownloadUrlEdit).empty() ? "" : bucketdesk::parseDownloadUrl(text(DownloadUrlEdit));
  try {
    // The pair is sending first, then receiving, the same order fieldTexts() uses.
    std::tie(settings.sendRate, settings.receiveRate) = bucketdesk::parseRates(text(BandwidthEdit));
  } catch (const std::invalid_argument& wrong) {
    // Turned into a SettingsError, as callers of entered() expect, and given the field's name,
    // since the other fields' errors arrive by the same way.
    throw bucketdesk::SettingsError(std::string("Bandwidth limit: ") + wrong.what());
  }
  return settings;
}

// Tries the values as typed, without saving them.
void AccountDialog::test() {
  QString answer;
  try {
    const bucketdesk::Settings settings = entered();
    settings.requireAccount();
    bucketdesk::TStorageClient storage(settings);
    // Keeps the window repainting during the request. Clicks and key presses are held back, so the
    // dialog cannot be closed or a second test started while storage is in use.
    storage.setOnPoll([] {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      return true;
    });
    bucketdesk::ListingQuery query;
    // One row is enough to tell an empty bucket from one with objects.
    query.limit = 1;
    const bucketdesk::ListingPage page = storage.listPage(settings.bucket, query);
    answer = page.listing.rows.empty() ? tr("The account works: the bucket %1 is empty.").arg(q(settings.bucket))
                                       : tr("The account works: the bucket %1 lists objects.").arg(q(settings.bucket));
  } catch (const std::exception& failure) {
    answer = tr("The test failed: %1")
                 .arg(failureText(QString::fromUtf8(bucketdesk::messageWithReason(failure).c_str())));
  }
  showMessage(this, QMessageBox::NoIcon, answer);
}

// After a failed write the dialog stays open with the texts as typed.
void AccountDialog::save() {
  if (write()) accept();
}

// entered() comes first, so a text that cannot be parsed throws before the keyring or the file is
// touched. The keyring comes before the file because its answer decides whether the file must hold
// the secret.
bool AccountDialog::write() {
  try {
    const bucketdesk::Settings settings = entered();
    const std::string file = QFile::encodeName(path).toStdString();
    // The secret key goes into the desktop keyring, the rest into the file; where no
    // keyring takes it, the file (readable by its owner only) keeps it, and the user is told.
    std::string refused;
    if (!settings.secretKey.empty() && !settings.accessKey.empty())
      refused = bucketdesk::keyring::storeSecret(settings.accessKey, settings.secretKey);
    // The keys are tested again because refused is also empty when storeSecret() was skipped, and
    // that must not pass for a stored secret.
    const bool inKeyring = !settings.secretKey.empty() && !settings.accessKey.empty() && refused.empty();
    bucketdesk::saveSettings(settings, file, !inKeyring);
    if (!refused.empty())
      showMessage(this, QMessageBox::Information,
                  tr("The secret key is saved in the settings file %1, which only you can read: %2.")
                      .arg(path, q(refused)));
    // A secret kept in the file still counts as saved; the box above only informs.
    return true;
  } catch (const std::exception& failure) {
    showMessage(this, QMessageBox::Critical, failureText(QString::fromUtf8(failure.what())));
    return false;
  }
}
