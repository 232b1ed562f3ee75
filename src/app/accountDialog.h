#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "pathChooser.h"
#include "settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// "Account…": the bucket, the keys, the endpoints and the download address, filled from
// settings. "Use the local sandbox" takes them from a sandbox's client.ini; "Test" lists
// one page with the values entered and says what came back; Save writes them with
// saveSettings() to path and the secret key into the desktop keyring (into the file,
// saying so, where no keyring takes it). The profile box chooses which profile of the
// file the fields show and Save writes ("New profile…" adds one, "Remove profile" takes
// one out of the file after asking, "Make default" makes the profile shown the file's
// default profile and keeps the default so far under a name the user gives).
class AccountDialog : public QDialog {
  Q_OBJECT

 public:
  // Without a local sandbox, "Use the local sandbox" sets one up with program
  // (bucketdesk-sandbox init), or, when there is no such program, asks chooser for a client.ini.
  AccountDialog(const bucketdesk::Settings& settings, QString path, QWidget* parent = nullptr,
                PathChooser chooser = askWithFileDialog, QString program = findSandboxProgram());

  // The values entered over the settings given; raises SettingsError for an endpoint or
  // address that cannot be one.
  bucketdesk::Settings entered() const;
  // Fills the fields from the client.ini at path.
  void useSandbox(const QString& path);
  // The client.ini of the sandbox that ./dev.sh run starts.
  static QString localSandboxConfig();
  // The profile the fields are for: "" for the default one.
  QString profile() const;
  // bucketdesk-sandbox beside the program, in the build tree's sandbox folder, or on PATH; "" when none is.
  static QString findSandboxProgram();
  // Runs "bucketdesk-sandbox init" for the folder of localSandboxConfig(); true when its
  // client.ini is there afterwards, else a box says why.
  bool initLocalSandbox();

  QComboBox* ProfileBox;
  QPushButton* NewProfileButton;
  QPushButton* RemoveProfileButton;
  QPushButton* MakeDefaultButton;
  // The profile made the default and the name the default so far took, after Make default.
  struct DefaultChange {
    QString profile;
    QString former;
  };
  std::optional<DefaultChange> madeDefault;
  // Whether Remove profile or Make default changed the file's profiles (Cancel keeps that).
  bool profilesChanged() const { return changedProfiles; }
  QLineEdit* BucketEdit;
  QLineEdit* AccessKeyEdit;
  QLineEdit* SecretKeyEdit;
  QLineEdit* ListHostEdit;
  QLineEdit* UploadHostEdit;
  QLineEdit* ManageHostEdit;
  QLineEdit* DownloadUrlEdit;
  // The setting bwlimit: "4M", "4M:1M" (sending:receiving); empty for no limit.
  QLineEdit* BandwidthEdit;
  QPushButton* SandboxButton;
  // Where the keys come from, above the fields.
  QLabel* KeysHint;
  QPushButton* TestButton;

 private:
  void fill(const bucketdesk::Settings& settings);
  // Shows the profile of the box's current entry, read from the file (a new one starts
  // from the values shown).
  void showProfile();
  void newProfile();
  void removeProfile();
  void makeDefault();
  // The profile box: "Default profile" and the file's profiles, current the one shown.
  void fillProfiles(const std::string& shown);
  // Enables Remove profile and Make default for a profile of the file.
  void updateProfileButtons();
  bool changedProfiles = false;
  void test();
  void save();
  // Save without closing: the file and the keyring as Save writes them; false (after a box
  // saying why) when they could not be written.
  bool write();
  // The fields, and their texts for settings, in the form's order.
  QList<QLineEdit*> fields() const;
  static QStringList fieldTexts(const bucketdesk::Settings& settings);
  // Whether a field differs from the profile as read.
  bool edited() const;

  bucketdesk::Settings base;
  QString path;
  PathChooser choosePaths;
  QString sandboxProgram;
};
