/*
 * Builds the main window around a TForm1 workspace and connects its actions to menus, a toolbar, a
 * status bar and a dock of transfers. Both constructors build everything through createActions;
 * start is meant to run once the window is up, and it makes the first listing. Work on the bucket
 * goes through the workspace's dispatch, mostly after an isBusy check, and busyChanged comes back
 * to updateBusy to enable or disable actions. The profile, each profile's bucket and the layout
 * are kept in QSettings. A switch made during a command sets topPending, and the new place is
 * listed when that command ends.
 */
#include "mainWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QCloseEvent>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QScrollBar>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Unit1.h"
#include "transfersPanel.h"
#include "windowTransfers.h"
#include "errors.h"
#include "settings.h"
#include "appIcon.h"

namespace {

// Written by saveLayout and read by restoreLayout; under a changed key the layout saved by earlier
// runs is no longer found.
const QString kGeometrySetting = QStringLiteral("mainWindow/geometry");
const QString kStateSetting = QStringLiteral("mainWindow/state");
const QString kColumnsSetting = QStringLiteral("mainWindow/columns");

// Where the window's own choices are kept across runs (the folder view's too).
QSettings windowSettings() { return QSettings(QStringLiteral("bucketdesk"), QStringLiteral("bucketdesk")); }

// The action's text as a tooltip or an accessible name: without "&" and the trailing "…".
QString plainText(const QAction* action) {
  QString text = action->text();
  text.remove(u'&');
  // The ellipsis is one character, so chop(1) removes it whole: "Upload Files…" becomes "Upload
  // Files".
  if (text.endsWith(u'…')) text.chop(1);
  return text;
}

}  // namespace

// createActions comes first because restoreAccount fills the profile group, the account menu and
// the bucket box that it creates.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), form(new TForm1(WindowFace::Workspace, this)) {
  createActions();
  restoreAccount();
}

// Works with the settings it is given: the profile and bucket kept from an earlier run are not
// applied, though createActions still restores the layout.
MainWindow::MainWindow(bucketdesk::Settings settings, QWidget* parent)
    : QMainWindow(parent), form(new TForm1(std::move(settings), WindowFace::Workspace, this)) {
  createActions();
}

// Deleting a child takes it off its parent's list, so the base class does not delete the panel
// again.
MainWindow::~MainWindow() {
  // The panel calls into the workspace and its transfers, which go first among the children.
  delete Transfers;
}

// The order matters. The actions and ProfileGroup exist before the panel, the menus and the
// toolbar use them, the tooltip loop runs once all of those have added their own actions, and
// restoreLayout ends the method because it needs the finished docks, toolbar and table.
void MainWindow::createActions() {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowIcon(applicationIcon());
  setCentralWidget(form);
  form->frame();
  // The face the desktop uses, not the classic window's fixed Tahoma.
  form->setFont(QApplication::font());
  form->setBackgroundRole(QPalette::Window);

  // Makes an action owned by the window. A handler given here runs inside dispatch and is skipped
  // while a command runs; with nullptr the caller makes its own connection and decides itself what
  // a running command means.
  auto newAction = [this](const char* name, const QString& text, const QKeySequence& keys,
                          const QString& description, void (TForm1::*handler)()) {
    auto* action = new QAction(text, this);
    action->setObjectName(QLatin1String(name));
    if (!keys.isEmpty()) action->setShortcut(keys);
    action->setStatusTip(description);
    if (handler)
      connect(action, &QAction::triggered, form, [form = form, handler] {
        // AboutAction is not among the actions updateBusy disables, so for it this check is what
        // holds the handler back during a command.
        if (!form->isBusy()) form->dispatch([form, handler] { (form->*handler)(); });
      });
    // Adding the action to the window itself makes its shortcut work even when no menu or toolbar
    // shows it.
    QWidget::addAction(action);
    return action;
  };
  UploadFilesAction = newAction("UploadFilesAction", tr("Upload Files…"), QKeySequence::Open,
                                tr("Choose files to upload into the folder shown"), &TForm1::openFilesClick);
  UploadFolderAction = newAction("UploadFolderAction", tr("Upload Folder…"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
                                 tr("Choose a folder to upload with everything in it"), &TForm1::openFolderClick);
  // The toolbar's short name for Upload Files… (the classic window's upload button).
  UploadAction = newAction("UploadAction", tr("Upload…"), QKeySequence(), UploadFilesAction->statusTip(),
                           &TForm1::openFilesClick);
  QuitAction = newAction("QuitAction", tr("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), tr("Close the window"), nullptr);
  // Quitting goes through close, so closeEvent can still refuse, and the layout is saved.
  connect(QuitAction, &QAction::triggered, this, &QWidget::close);
  SelectAllAction = newAction("SelectAllAction", tr("Select All"), QKeySequence::SelectAll,
                              tr("Select every row shown"), nullptr);
  connect(SelectAllAction, &QAction::triggered, form, [this] { form->ListView1->selectAll(); });
  FindAction = newAction("FindAction", tr("Find"), QKeySequence::Find, tr("Show only the names that hold a text"),
                         nullptr);
  connect(FindAction, &QAction::triggered, form, [this] {
    if (!form->isBusy()) form->showFilter();
  });
  FoldersAction = newAction("FoldersAction", tr("Folders"), QKeySequence(), tr("Show the bucket folder by folder"),
                            nullptr);
  FoldersAction->setCheckable(true);
  // Set before the connections below, so that copying the box's state triggers nothing.
  FoldersAction->setChecked(form->FoldersBox->isChecked());
  // The action and the check box follow each other. This does not loop, because toggled is emitted
  // only when the state really changes.
  connect(FoldersAction, &QAction::toggled, form->FoldersBox, &QCheckBox::setChecked);
  connect(form->FoldersBox, &QCheckBox::toggled, FoldersAction, &QAction::setChecked);
  RefreshAction = newAction("RefreshAction", tr("Refresh"), QKeySequence::Refresh, tr("List the folder shown again"),
                            &TForm1::Button1Click);
  TransfersAction = newAction("TransfersAction", tr("Transfers"), QKeySequence(Qt::CTRL | Qt::Key_T),
                               tr("Show or hide the transfers panel"), nullptr);
  TransfersAction->setCheckable(true);
  // Connected without a handler in newAction, whose busy check would drop the very calls that
  // matter here.
  StopAction = newAction("StopAction", tr("Stop"), QKeySequence(Qt::Key_Escape), tr("Stop the running command"),
                         nullptr);
  StopAction->setEnabled(false);
  connect(StopAction, &QAction::triggered, form, &TForm1::stopClick);
  AccountAction = newAction("AccountAction", tr("Account settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
                            tr("The bucket, the keys and the hosts"), nullptr);
  connect(AccountAction, &QAction::triggered, form, [this] {
    if (form->isBusy()) return;
    form->accountClick();
    // The menu, the box and the title hold copies of what the workspace and the settings file say,
    // so they are read again after accountClick whatever its outcome.
    fillProfiles();
    BucketBox->setEditText(form->bucketName());
    updateTitle();
  });
  connect(form, &TForm1::defaultProfileMade, this, &MainWindow::keepRenamedProfiles);
  ProfileGroup = new QActionGroup(this);
  ProfileGroup->setExclusive(true);
  // An action's data is its profile's name, empty for the default profile.
  connect(ProfileGroup, &QActionGroup::triggered, this,
          [this](QAction* action) { switchProfile(action->data().toString()); });
  ManualAction = newAction("ManualAction", tr("Manual"), QKeySequence::HelpContents, tr("The window's keys and its manual"),
                           nullptr);
  connect(ManualAction, &QAction::triggered, this, &MainWindow::manualClick);
  AboutAction = newAction("AboutAction", tr("About"), QKeySequence(), tr("The version and the settings file"),
                          &TForm1::aboutClick);

  // The workspace's actions on the selection keep their keys and their enabling.
  const QList<std::pair<QAction*, QString>> selection = {
      {form->DownloadAction, tr("Download the selected objects into a folder")},
      {form->CopyNameAction, tr("Put the selected keys on the clipboard")},
      {form->RenameAction, tr("Give the selected object another key")},
      {form->MoveToAction, tr("Move the selected objects into another folder")},
      {form->CopyToAction, tr("Copy the selected objects into another folder")},
      {form->DeleteAction, tr("Delete the selected objects from the bucket")},
      {form->CompareAction, tr("What a sync of a local folder would upload")},
      {form->CopyLinkAction, tr("Put signed download links of the selected objects on the clipboard")},
      {form->PropertiesAction, tr("Show the key, size, hash, type and upload time of the selected object")},
  };
  // These actions are built by the workspace, so their descriptions are added here; the toolbar
  // loop further down reuses them as accessible descriptions.
  for (const auto& [action, description] : selection) action->setStatusTip(description);

  createTransfersPanel();
  createMenus();
  createToolBar();
  // Every action says what it does and its key.
  for (QAction* action : findChildren<QAction*>() + form->ListView1->actions()) {
    // Separators and the entries that open a menu carry no command to describe.
    if (action->isSeparator() || action->menu()) continue;
    const QString key = action->shortcut().toString(QKeySequence::NativeText);
    // With Ctrl+T the tooltip reads "Transfers (Ctrl+T)"; an action without a key, such as
    // Folders, shows its text alone.
    action->setToolTip(key.isEmpty() ? plainText(action) : tr("%1 (%2)").arg(plainText(action), key));
  }
  // UploadAction has no key of its own, so it borrows the tooltip that names the one of Upload
  // Files….
  UploadAction->setToolTip(UploadFilesAction->toolTip());
  for (QAction* action : MainToolBar->actions())
    if (auto* button = qobject_cast<QToolButton*>(MainToolBar->widgetForAction(action))) {
      // The cast lets only real buttons through: for the bucket box and the fields,
      // widgetForAction returns the widget that was added.
      button->setAccessibleName(plainText(action));
      button->setAccessibleDescription(action->statusTip());
    }

  CommandStatus = new QLabel(this);
  CommandStatus->setObjectName(QStringLiteral("CommandStatus"));
  CommandStatus->setAccessibleName(tr("Command"));
  CommandStatus->setAccessibleDescription(tr("What the running command is doing, or how the last one ended"));
  CountsStatus = new QLabel(this);
  CountsStatus->setObjectName(QStringLiteral("CountsStatus"));
  CountsStatus->setAccessibleName(tr("Counts"));
  CountsStatus->setAccessibleDescription(tr("The folders, objects and bytes shown, and those selected"));
  // The stretch of 1 gives this label the free width. Status tips cover it for a moment, while the
  // permanent counts on the right stay visible.
  statusBar()->addWidget(CommandStatus, 1);
  statusBar()->addPermanentWidget(CountsStatus);
  connect(form, &TForm1::countsChanged, this, [this] { CountsStatus->setText(countsText()); });
  connect(form, &TForm1::busyChanged, this, &MainWindow::updateBusy);
  // Batches can run while no command does, so a change in them must also refresh StopAction; the
  // busy state is passed on as it is.
  connect(form, &TForm1::batchesChanged, this, [this] { updateBusy(form->isBusy()); });
  connect(form, &TForm1::commandState, CommandStatus, &QLabel::setText);
  CountsStatus->setText(countsText());

  updateTitle();
  // The size for a first run; a saved geometry replaces it in the next step.
  resize(800, 560);
  restoreLayout();
}

void MainWindow::createMenus() {
  FileMenu = menuBar()->addMenu(tr("&File"));
  FileMenu->setObjectName(QStringLiteral("FileMenu"));
  FileMenu->addActions({UploadFilesAction, UploadFolderAction, form->DownloadAction});
  FileMenu->addSeparator();
  FileMenu->addAction(QuitAction);
  EditMenu = menuBar()->addMenu(tr("&Edit"));
  EditMenu->setObjectName(QStringLiteral("EditMenu"));
  EditMenu->addActions({form->CopyNameAction, form->CopyLinkAction});
  EditMenu->addSeparator();
  EditMenu->addActions({form->RenameAction, form->MoveToAction, form->CopyToAction, form->DeleteAction});
  EditMenu->addSeparator();
  EditMenu->addActions({SelectAllAction, FindAction, form->CompareAction});
  ViewMenu = menuBar()->addMenu(tr("&View"));
  ViewMenu->setObjectName(QStringLiteral("ViewMenu"));
  ViewMenu->addActions({FoldersAction, RefreshAction, TransfersAction, form->PropertiesAction});
  AccountMenu = menuBar()->addMenu(tr("&Account"));
  AccountMenu->setObjectName(QStringLiteral("AccountMenu"));
  AccountMenu->addAction(AccountAction);
  // Appends the profiles below AccountAction, so it needs AccountMenu and ProfileGroup to exist
  // already.
  fillProfiles();
  HelpMenu = menuBar()->addMenu(tr("&Help"));
  HelpMenu->setObjectName(QStringLiteral("HelpMenu"));
  HelpMenu->addActions({ManualAction, AboutAction});
}

void MainWindow::createToolBar() {
  MainToolBar = addToolBar(tr("Toolbar"));
  // saveState and restoreState know toolbars and docks by object name, so a new name here loses
  // the saved state.
  MainToolBar->setObjectName(QStringLiteral("MainToolBar"));
  MainToolBar->setMovable(false);
  MainToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  MainToolBar->setAccessibleName(tr("Toolbar"));
  MainToolBar->toggleViewAction()->setStatusTip(tr("Show or hide the toolbar"));
  // Standard icons, so that the toolbar reads at a glance in every language.
  const QList<std::pair<QAction*, QStyle::StandardPixmap>> icons = {
      {UploadAction, QStyle::SP_ArrowUp},        {form->DownloadAction, QStyle::SP_ArrowDown},
      {form->DeleteAction, QStyle::SP_TrashIcon}, {RefreshAction, QStyle::SP_BrowserReload},
      {StopAction, QStyle::SP_BrowserStop}};
  for (const auto& [action, icon] : icons) action->setIcon(style()->standardIcon(icon));
  MainToolBar->addAction(UploadAction);
  MainToolBar->addActions({form->DownloadAction, form->DeleteAction, RefreshAction, StopAction});
  MainToolBar->addSeparator();
  BucketBox = new QComboBox(this);
  BucketBox->setObjectName(QStringLiteral("BucketBox"));
  BucketBox->setEditable(true);
  // Typed names stay out of the list, which holds just what fillBuckets puts there.
  BucketBox->setInsertPolicy(QComboBox::NoInsert);
  BucketBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  BucketBox->setMinimumContentsLength(12);
  BucketBox->setToolTip(tr("The bucket shown: choose another of the account's, or type its name and press Enter"));
  BucketBox->setAccessibleName(tr("Bucket"));
  BucketBox->setAccessibleDescription(BucketBox->toolTip());
  BucketBox->setEditText(form->bucketName());
  // Enter on a name already in the list can reach switchBucket through this signal and through
  // returnPressed; the second call finds that bucket shown and returns.
  connect(BucketBox, &QComboBox::textActivated, this, &MainWindow::switchBucket);
  // A typed name (the box inserts none into its list) is taken on Enter.
  connect(BucketBox->lineEdit(), &QLineEdit::returnPressed, this, [this] { switchBucket(BucketBox->currentText()); });
  MainToolBar->addWidget(BucketBox);
  // Switching takes effect for the next command, so the box takes input while one runs.
  form->addStopControl(BucketBox);
  // The line edit is a widget of its own inside the box and has to be registered separately.
  form->addStopControl(BucketBox->lineEdit());
  // A widget in a toolbar is shown and hidden through the QAction that addWidget returns, so the
  // workspace is given that action.
  form->setFieldAction(form->PathEdit, MainToolBar->addWidget(form->PathEdit));
  // The filter takes the path field's place while Find is on.
  QAction* filter = MainToolBar->addWidget(form->FilterEdit);
  filter->setVisible(false);
  form->setFieldAction(form->FilterEdit, filter);
  // Its stop button takes clicks while a command runs, when the rest of the window does not.
  if (QWidget* stop = MainToolBar->widgetForAction(StopAction)) form->addStopControl(stop);
}

void MainWindow::createTransfersPanel() {
  Transfers = new TransfersPanel(*form->transfers, this);
  addDockWidget(Qt::BottomDockWidgetArea, Transfers);
  // Hidden before the connections below are made, which matches TransfersAction starting
  // unchecked.
  Transfers->hide();
  Transfers->toggleViewAction()->setStatusTip(TransfersAction->statusTip());
  // The dock's own toggle action follows its visibility; the View menu's follows that one.
  connect(TransfersAction, &QAction::toggled, Transfers, &QWidget::setVisible);
  // Closing the dock by its own button unchecks the menu entry this way; toggled fires only on a
  // change, so the two connections settle.
  connect(Transfers->toggleViewAction(), &QAction::toggled, TransfersAction, &QAction::setChecked);
  connect(form->transfers, &WindowTransfers::batchStarted, Transfers, &QWidget::show);
  connect(form->transfers, &WindowTransfers::batchStarted, Transfers, &QWidget::raise);
  Transfers->idle = [this] { return !form->isBusy(); };
  Transfers->retry = [this](const std::vector<std::size_t>& files) {
    // The list is captured by value, so the lambda does not depend on the reference the panel
    // passed.
    form->dispatch([this, files] { form->retryTransfers(files); });
  };
  Transfers->showInBucket = [this](std::size_t file) { showTransferInBucket(file); };
  connect(form, &TForm1::busyChanged, Transfers, &TransfersPanel::updateActions);
  // While a batch runs, the status bar tells its totals.
  connect(Transfers, &TransfersPanel::totalsChanged, this, [this](const QString& totals) {
    // Totals that arrive after the last batch has ended leave the label alone, so it keeps the
    // outcome shown there.
    if (form->batchesRunning()) CommandStatus->setText(tr("Transferring: %1 (Esc stops it)").arg(totals));
  });
  // The table of transfers scrolls and selects while a command runs, as the bucket's does.
  QTableView* view = Transfers->TransfersView;
  // The viewports and scroll bars are separate widgets that get their own mouse events, so
  // registering the view alone would not cover them.
  for (QWidget* part : {static_cast<QWidget*>(view), view->viewport(), static_cast<QWidget*>(view->verticalScrollBar()),
                        static_cast<QWidget*>(view->horizontalScrollBar()), view->horizontalHeader()->viewport()})
    form->addStopControl(part);
  // Its buttons act on the transfers of the batch running.
  for (QToolButton* button : Transfers->findChildren<QToolButton*>()) form->addStopControl(button);
}

// Goes back to the account a transfer belonged to before showing its key; without a recorded
// account the key is looked for in the bucket shown now.
void MainWindow::showTransferInBucket(std::size_t file) {
  const WindowTransfers::Origin& origin = form->transfers->originOf(file);
  if (origin.account) {
    const QString profile = QString::fromStdString(origin.account->profile);
    const QString bucket = QString::fromStdString(origin.account->bucket);
    // The profile goes first, because switchProfile brings back that profile's remembered bucket.
    // If the transfer went to "reports" but the profile last showed "photos", the next line then
    // switches from "photos" to "reports".
    if (profile != form->profileName()) switchProfile(profile);
    if (bucket != form->bucketName()) switchBucket(bucket);
  }
  const std::string key = origin.key;
  form->dispatch([this, key] { form->showInBucket(key); });
}

void MainWindow::updateTitle() {
  const QString bucket = form->bucketName();
  if (bucket.isEmpty()) return setWindowTitle(QStringLiteral("Bucketdesk"));
  // The profile is named only when the settings have others to tell it from.
  if (bucketdesk::profileNames(bucketdesk::configPath()).empty())
    return setWindowTitle(QStringLiteral("%1 — Bucketdesk").arg(bucket));
  // An empty name means the settings' top level. With other profiles present, bucket "photos"
  // gives "photos (default) — Bucketdesk"; without them it gives "photos — Bucketdesk".
  const QString profile = form->profileName();
  setWindowTitle(QStringLiteral("%1 (%2) — Bucketdesk").arg(bucket, profile.isEmpty() ? tr("default") : profile));
}

QString MainWindow::countsText() const {
  const QString selection = form->selectionText();
  return selection.isEmpty() ? form->contentsText() : tr("%1; %2").arg(form->contentsText(), selection);
}

// The pending listing is queued so that it starts from the event loop and not inside the signal
// that reports the command's end.
void MainWindow::updateBusy(bool busy) {
  // A switch made while the command ran is listed once it has ended.
  if (!busy && topPending) QMetaObject::invokeMethod(this, [this] { showTop(); }, Qt::QueuedConnection);
  // Stop also serves batches that outlast a command, while the actions below depend on the command
  // alone, so more uploads can be started during a batch.
  StopAction->setEnabled(busy || form->batchesRunning());
  for (QAction* action : {UploadAction, UploadFilesAction, UploadFolderAction, RefreshAction, AccountAction, FindAction})
    action->setEnabled(!busy);
}

// The account question comes first, since it may supply the bucket; if there is still none,
// nothing is listed.
void MainWindow::start() {
  form->askForAccountIfIncomplete();
  updateTitle();
  if (!form->bucketName().isEmpty()) {
    fillBuckets();
    RefreshAction->trigger();
  }
}

namespace {

// A missing value means no profile was ever chosen, an empty one that the default was chosen;
// restoreAccount and keepRenamedProfiles tell the two apart with contains.
constexpr const char* kProfileSetting = "account/profile";
// A map such as "[default]" to "photos" and "work" to "reports", with keys made by profileKey.
constexpr const char* kBucketsSetting = "account/buckets";  // each profile's bucket

// The key of profile in kBucketsSetting's map.
QString profileKey(const QString& profile) { return profile.isEmpty() ? QStringLiteral("[default]") : profile; }

}  // namespace

// Rebuilds the profile entries from the settings file, with the current one checked. Without named
// profiles the menu gets neither entries nor a separator.
void MainWindow::fillProfiles() {
  for (QAction* action : ProfileGroup->actions()) delete action;
  delete ProfilesSeparator;
  // Cleared before the early return below; otherwise the next call would delete the same separator
  // twice.
  ProfilesSeparator = nullptr;
  const std::vector<std::string> names = bucketdesk::profileNames(bucketdesk::configPath());
  if (names.empty()) return;
  ProfilesSeparator = AccountMenu->addSeparator();
  const QString shown = form->profileName();
  // The empty string stands for the default profile and leads the list.
  QStringList profiles = {QString()};
  for (const std::string& name : names) profiles << QString::fromStdString(name);
  for (const QString& profile : profiles) {
    auto* action = new QAction(profile.isEmpty() ? tr("Default profile") : profile, ProfileGroup);
    action->setObjectName(QStringLiteral("ProfileAction"));
    action->setData(profile);
    action->setCheckable(true);
    // setChecked does not emit triggered, so marking the current profile does not call
    // switchProfile.
    action->setChecked(profile == shown);
    action->setStatusTip(tr("Show the bucket of this profile's account"));
    AccountMenu->addAction(action);
  }
}

// Loads the profile, then puts the bucket last used with it over the profile's own; if none is
// remembered, the profile's own bucket stays.
void MainWindow::switchProfile(const QString& profile) {
  form->useProfile(profile);
  QSettings kept = windowSettings();
  kept.setValue(kProfileSetting, profile);
  const QString bucket = kept.value(kBucketsSetting).toMap().value(profileKey(profile)).toString();
  if (!bucket.isEmpty()) form->useBucket(bucket);
  fillProfiles();
  // The old list belongs to the former account. fillBuckets does nothing while a command runs, so
  // without this the box would go on offering those names.
  BucketBox->clear();
  BucketBox->setEditText(form->bucketName());
  updateTitle();
  fillBuckets();
  showTop();
}

// Moves the remembered choices along when profile becomes the default and the old default takes
// the name former. With "[default]" at "photos" and "work" at "reports", making "work" the default
// and calling the old one "home" leaves "[default]" at "reports" and "home" at "photos".
void MainWindow::keepRenamedProfiles(const QString& profile, const QString& former) {
  QSettings kept = windowSettings();
  QVariantMap buckets = kept.value(kBucketsSetting).toMap();
  // Both entries are taken out before either is put back, so that the first insert cannot
  // overwrite the one still to be moved.
  const QVariant madeDefault = buckets.take(profileKey(profile));
  const QVariant formerDefault = buckets.take(profileKey(QString()));
  // An invalid value means no bucket was remembered, and then no entry is made.
  if (madeDefault.isValid()) buckets.insert(profileKey(QString()), madeDefault);
  if (formerDefault.isValid()) buckets.insert(profileKey(former), formerDefault);
  kept.setValue(kBucketsSetting, buckets);
  // A missing choice would read as an empty string and pass for the default below, storing a
  // choice nobody made.
  if (!kept.contains(kProfileSetting)) return;
  const QString chosen = kept.value(kProfileSetting).toString();
  if (chosen == profile) kept.setValue(kProfileSetting, QString());
  // Tests the value read before the line above wrote; read again, a choice just changed to the
  // default would be renamed to former.
  if (chosen.isEmpty()) kept.setValue(kProfileSetting, former);
}

void MainWindow::switchBucket(const QString& typed) {
  const QString bucket = typed.trimmed();
  // A blank entry or the bucket already shown changes nothing and starts no listing.
  if (bucket.isEmpty() || bucket == form->bucketName()) return;
  form->useBucket(bucket);
  QSettings kept = windowSettings();
  QVariantMap buckets = kept.value(kBucketsSetting).toMap();
  // Stored under the current profile, so each profile returns to its own last bucket.
  buckets.insert(profileKey(form->profileName()), bucket);
  kept.setValue(kBucketsSetting, buckets);
  BucketBox->setEditText(bucket);
  updateTitle();
  showTop();
}

void MainWindow::fillBuckets() {
  if (form->isBusy()) return;
  const QString shown = form->bucketName();
  QStringList buckets;
  // The current bucket leads the list and stays in it even when the account's listing fails or
  // leaves it out.
  if (!shown.isEmpty()) buckets << shown;
  // The lambda captures locals by reference and buckets is read right afterwards, so this relies
  // on dispatch running it before returning.
  form->dispatch([&] {
    try {
      for (const std::string& name : form->accountBuckets())
        if (!buckets.contains(QString::fromStdString(name))) buckets << QString::fromStdString(name);
    } catch (const bucketdesk::StorageError&) {
      // Listing buckets may be refused to an account that may use some; the box stays editable.
    }
  });
  BucketBox->clear();
  BucketBox->addItems(buckets);
  // Filling an empty box selects its first item, so the text is set last.
  BucketBox->setEditText(form->bucketName());
}

// Lists the top folder of the current bucket. During a command it only leaves a mark, and
// updateBusy calls it again at the end; several switches in that time share the one mark.
void MainWindow::showTop() {
  if (form->isBusy()) {
    topPending = true;
    return;
  }
  // Cleared before the listing starts, so that the end of this listing does not ask for another.
  topPending = false;
  if (!form->bucketName().isEmpty()) form->dispatch([this] { form->openFolder(""); });
}

void MainWindow::restoreAccount() {
  QSettings kept = windowSettings();
  const char* chosen = std::getenv("BUCKETDESK_PROFILE");
  // A profile named in the environment, which is also where main puts --profile, wins over the
  // kept one.
  if (!(chosen && *chosen) && kept.contains(kProfileSetting)) {
    const QString profile = kept.value(kProfileSetting).toString();
    const std::vector<std::string> names = bucketdesk::profileNames(bucketdesk::configPath());
    // A kept name counts only while the settings file still has that profile; the empty default
    // needs no such check.
    if (profile.isEmpty() || std::find(names.begin(), names.end(), profile.toStdString()) != names.end())
      form->useProfile(profile);
  }
  const QString bucket =
      kept.value(kBucketsSetting).toMap().value(profileKey(form->profileName())).toString();
  // The bucket is looked up after the profile is settled, including one that came from the
  // environment.
  if (!bucket.isEmpty()) form->useBucket(bucket);
  // createMenus filled this menu before the kept profile was applied, so the check mark may have
  // to move.
  fillProfiles();
  BucketBox->setEditText(form->bucketName());
  updateTitle();
}

void MainWindow::manualClick() {
  QMessageBox box(QMessageBox::NoIcon, tr("Manual"),
                  tr("The menus name every command and its key.\n\n"
                     "Enter or a double click opens a folder; Backspace or Alt+Up goes up.\n"
                     "Ctrl+L types a path; Esc stops the running command.\n\n"
                     "The whole manual: man bucketdesk (and man bucketdesk-cli for the tool)."),
                  QMessageBox::Ok, this);
  plainOkButton(box);
  box.exec();
}

// On a first run the values are empty byte arrays, which the restore calls reject, so the defaults
// set before stay.
void MainWindow::restoreLayout() {
  QSettings settings = windowSettings();
  restoreGeometry(settings.value(kGeometrySetting).toByteArray());
  restoreState(settings.value(kStateSetting).toByteArray());
  form->ListView1->horizontalHeader()->restoreState(settings.value(kColumnsSetting).toByteArray());
  // Comes after the header's restoreState, which brings a sort indicator of its own.
  form->restoreSort();
}

// Called from closeEvent alone, so a run that is killed leaves the layout of the last regular
// close.
void MainWindow::saveLayout() const {
  QSettings settings = windowSettings();
  settings.setValue(kGeometrySetting, saveGeometry());
  settings.setValue(kStateSetting, saveState());
  settings.setValue(kColumnsSetting, form->ListView1->horizontalHeader()->saveState());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A refused close keeps the window open and saves nothing.
  if (!form->mayClose()) return event->ignore();
  // Saved while the window is still open, before the base class lets the close go on.
  saveLayout();
  QMainWindow::closeEvent(event);
}
