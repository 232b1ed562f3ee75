#pragma once

#include <QMainWindow>
#include <QString>

#include <cstddef>

#include "settings.h"

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QMenu;
class QToolBar;
class TForm1;
class TransfersPanel;

// The desktop window: the workspace (a TForm1) in the middle, the menus, the toolbar
// with the path field, and the status bar with the counts and the running command.
// The classic window's two buttons are the toolbar's "Upload…" and "Refresh" here.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Loads the settings as TForm1 does.
  explicit MainWindow(QWidget* parent = nullptr);
  explicit MainWindow(bucketdesk::Settings settings, QWidget* parent = nullptr);
  ~MainWindow() override;

  // "BUCKET — Bucketdesk", or "Bucketdesk" without a bucket; when the settings file has
  // profiles, "BUCKET (PROFILE) — Bucketdesk", the default profile as "default".
  void updateTitle();
  // The status bar's counts: "3 folders, 1 object, 14 B; 2 selected, 1.2 MiB".
  QString countsText() const;
  // What the window does once shown: Account settings when the account is incomplete (the
  // first start), then the bucket's listing when there is an account.
  void start();
  // Help > Manual: the window's keys and where the manual is.
  void manualClick();
  // The Account menu's profiles: "Default profile" and each [profile NAME] of the
  // settings file, the one shown checked; none when the file has no profiles.
  void fillProfiles();
  // Switches to profile ("" the default) and to the bucket last chosen for it, then lists
  // its top folder; the choice is kept for the next start.
  void switchProfile(const QString& profile);
  // Switches to another bucket of the account and lists its top folder; kept for the
  // profile's next start. A command running ends in its own bucket; the listing follows it.
  void switchBucket(const QString& bucket);
  // Fills the bucket box with the settings' bucket and the account's (POST /buckets); an
  // account that may not list its buckets leaves the settings' own.
  void fillBuckets();
  // After Account settings made profile the default one and the default so far former:
  // the buckets and the profile kept for the next start follow the new names.
  void keepRenamedProfiles(const QString& profile, const QString& former);

  TForm1* form;
  // The menus, in the menu bar's order; more entries may follow (profiles, panels).
  QMenu* FileMenu;
  QMenu* EditMenu;
  QMenu* ViewMenu;
  QMenu* AccountMenu;
  QMenu* HelpMenu;
  QToolBar* MainToolBar;
  QAction* UploadFilesAction;
  QAction* UploadAction;  // the toolbar's "Upload…": Upload Files… by a shorter name
  QAction* UploadFolderAction;
  QAction* QuitAction;
  QAction* SelectAllAction;
  QAction* FindAction;
  QAction* FoldersAction;
  QAction* RefreshAction;
  QAction* TransfersAction;  // shows or hides the transfers panel
  QAction* StopAction;
  QAction* AccountAction;
  QActionGroup* ProfileGroup;
  QAction* ProfilesSeparator = nullptr;  // before the profiles, when there are any
  // The bucket shown: the account's buckets to choose from, or one typed (Enter).
  QComboBox* BucketBox;
  QAction* ManualAction;
  QAction* AboutAction;
  // The status bar: the counts at the right, the running command's state at the left.
  QLabel* CountsStatus;
  QLabel* CommandStatus;
  // The dock at the bottom with every transfer of the window; shown when a batch starts.
  TransfersPanel* Transfers;

 protected:
  // Asks first while a command runs, as the workspace does; keeps the window's geometry,
  // the columns and the sort for the next start.
  void closeEvent(QCloseEvent* event) override;

 private:
  void createActions();
  void createMenus();
  void createToolBar();
  void createTransfersPanel();
  // Transfers panel's Show in Bucket: the record's object in the account and bucket it went to.
  void showTransferInBucket(std::size_t file);
  void restoreLayout();
  // The profile and buckets kept from the last start, unless --profile chose one.
  void restoreAccount();
  // Lists the top of the bucket now, or once the running command has ended.
  void showTop();
  bool topPending = false;
  void saveLayout() const;
  void updateBusy(bool busy);
};
