#pragma once

#include <QHash>
#include <QList>
#include <QLocale>
#include <QMessageBox>
#include <QModelIndex>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "httpClient.h"
#include "listing.h"
#include "pathChooser.h"
#include "settings.h"
#include "storageUtils.h"
#include "transfers.h"
#include "uploadBatch.h"
#include "windowTransfers.h"

class QAction;
class QCheckBox;
class QLineEdit;
class QLabel;
class QMimeData;
class QProgressBar;
class QPushButton;
class QToolButton;
class QTableView;
class QTimer;
class ListingModel;

// The program's title: the executable's file name up to its first ".", the first
// character as it is and every later one in lower case.
QString programTitle(const QString& executablePath);
// programTitle() of this process's executable.
QString programTitle();

// The upload-time column's text for putTime (seconds since 1970 UTC): the local time
// as locale's short date, a blank and its long time without a time zone; the time is
// left out at exactly local midnight.
QString uploadTimeText(std::int64_t putTime, const QLocale& locale = QLocale::system());

// A failure's message as the error box shows it: with "." appended when the last
// character's code is above that of ".".
QString failureText(const QString& message);

// Widens box so that a title bar shows its whole title beside the bar's buttons, however
// short the text (a title bar is cut to "bu… esk" otherwise). Called last before exec():
// a box rebuilds its layout when its icon or detailed text changes.
void fitTitle(QMessageBox& box);

// The box's OK button reads "OK" in every locale, without an icon, as the message boxes' button does.
void plainOkButton(QMessageBox& box);

// A message with the program's title as caption and one "OK" button, modal over
// parent; returns when the user has closed it.
void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text);

// bytes in binary units with one decimal ("36.9 MiB"); below 1 KiB in bytes ("512 B").
QString binarySizeText(std::int64_t bytes);
// bytes exactly, grouped as the user's locale groups digits: "314,572,800 bytes".
QString exactSizeText(std::int64_t bytes);

// The divisor that brings a transfer of total bytes into the bar's int range; 1 below 2 GiB.
std::int64_t progressScale(std::int64_t total);

// One item of a batch that failed, and why.
struct BatchFailure {
  QString name;
  QString reason;
};

// The items of a batch that the user chose to leave as they were ("No"): how many, and
// the summary's line for them ("2 files skipped: they exist already.").
struct BatchSkips {
  qsizetype count = 0;
  QString text;
};

// What a batch did to its items, which names the summary's words.
enum class BatchKind { Upload, Download, Delete, Copy, Move };

// The box at the end of a batch: "Uploaded N files." when all were done; otherwise
// "Uploaded N of M files." (left out when none was done and none failed), then the
// skipped items' line, then one "NAME: REASON" line per failure, at most 20, then
// "and K more". The words follow kind ("Deleted N objects." ...).
QString batchSummary(BatchKind kind, qsizetype done, qsizetype total, const QList<BatchFailure>& failures,
                     const BatchSkips& skipped = {});
// batchSummary() of an upload: "Uploaded N files.", or "Uploaded N of M files." ...
QString uploadSummary(qsizetype uploaded, qsizetype total, const QList<BatchFailure>& failures,
                      qsizetype skipped = 0);
// The summary box's icon: none when all was done, information when items were only
// skipped, a warning when any failed.
QMessageBox::Icon batchIcon(const QList<BatchFailure>& failures, qsizetype skipped);

// A row of the table as a command takes it: the key (a folder's ends in "/"), whether it
// is a folder row, and the object's size.
struct ShownRow {
  QString key;
  bool folder = false;
  std::int64_t size = 0;
};

class TForm1;

// A batch of the window's transfers, in the background from its start: its records, its
// share of the bar, and its end (the questions left, the checks, the summary), which runs
// as a command of its own once its last record has ended.
struct WindowBatch : std::enable_shared_from_this<WindowBatch> {
  virtual ~WindowBatch() = default;
  // The account it runs against, whatever the window shows meanwhile.
  std::shared_ptr<const bucketdesk::Settings> account;
  std::vector<std::size_t> files;  // its records
  std::size_t running = 0;         // of them not ended
  std::int64_t total = 0;          // the bar's bytes
  std::int64_t uncovered = 0;      // bar bytes no record covers (files kept, keys asked about)
  qsizetype finished = 0;          // "N of M files"
  qsizetype count = 0;
  int retriesBefore = 0;           // of its records retried, the tries of their earlier runs
  bool stopped = false;            // the user stopped it
  bool over = false;               // its end has run
  // A setting every transfer of it fails on: told instead of a summary.
  std::exception_ptr failure;
  // One of its records ended (also again, after a retry).
  virtual void ended(TForm1& form, std::size_t file, const bucketdesk::TransferEnd& end) = 0;
  // The batch's end, inside a command against its account; it may add records again.
  virtual void end(TForm1& form) = 0;
};

// Which window a TForm1 is. Classic: the two buttons, the table and the bar, with fixed
// texts and nothing else. Workspace: the same with the folder inputs, the counts, the
// selection's actions, the stop button, drops and keys, as the main window holds it.
enum class WindowFace { Workspace, Classic };

// The main window.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Loads the settings with loadSettings(); a failure is shown when a command runs.
  explicit TForm1(QWidget* parent = nullptr);
  explicit TForm1(WindowFace face, QWidget* parent = nullptr);
  // Uses the given settings instead of loading them.
  explicit TForm1(bucketdesk::Settings settings, QWidget* parent = nullptr);
  TForm1(bucketdesk::Settings settings, WindowFace face, QWidget* parent = nullptr);
  WindowFace face() const { return windowFace; }

  // Readies the workspace for the main window, which takes over its top row: the buttons
  // and the "Folders" box hide (the toolbar and the View menu stand for them), the path
  // field and the filter go to the toolbar, the counts to the status bar, the keys that
  // the menus give are left to them, and sizes read as people read them.
  void frame();
  bool framed() const { return inMainWindow; }
  // Whether a command handler is running.
  bool isBusy() const { return busy; }
  // Whether a batch of transfers runs (or waits for its end) in the background.
  bool batchesRunning() const { return !batches.empty(); }
  // A control that stops the running command and so takes clicks while it runs.
  void addStopControl(QWidget* control);
  // The path field or the filter is shown through action (a toolbar's) from now on.
  void setFieldAction(QLineEdit* field, QAction* action) { fieldActions.insert(field, action); }
  // Whether the window may close now: at once when idle; while a command runs it asks
  // whether to stop it, and the window closes once the command has ended.
  bool mayClose();
  // The bucket of the settings, "" without any.
  QString bucketName() const;
  // The profile of the settings shown: the last useProfile()'s, else the one they were
  // read from (--profile, $BUCKETDESK_PROFILE); "" for the default one.
  QString profileName() const;
  // The names of the account's buckets (POST /buckets), inside a command.
  std::vector<std::string> accountBuckets();
  // Reads the settings of profile ("" the default) for the next commands; a command
  // running keeps the account it started with.
  void useProfile(const QString& profile);
  // Points the next commands at another bucket of the account (bucketdesk::useBucket);
  // a command running keeps its bucket.
  void useBucket(const QString& bucket);
  // The counts of the rows shown: "3 folders, 1 object, 14 B" ("2 objects, 0 B" without folders).
  QString contentsText() const;
  // The selection's: "2 selected, 1.2 MiB"; "" with nothing selected.
  QString selectionText() const;
  // The sort that the header shows (restored with the columns) is taken as the table's.
  void restoreSort();
  // "Upload Folder…": asks for a folder, then uploads it with everything in it.
  void openFolderClick();

 signals:
  // A command handler started (true) or ended (false).
  void busyChanged(bool busy);
  // The first batch started in the background (true), or the last one ended (false).
  void batchesChanged(bool running);
  // The rows shown or the selection changed.
  void countsChanged();
  // What the running command is doing, or how the last one ended; "" for nothing to say.
  void commandState(const QString& text);
  // Account settings made profile the default profile; the default so far is now former.
  void defaultProfileMade(const QString& profile, const QString& former);

 public:
  ~TForm1() override;

  // Listing: fills ListView1 with the bucket's objects; with "Folders" on, with the
  // folders and objects of the folder being viewed (folders first). The classic face
  // shows the one answer of listFiles() and asks for no further page.
  void Button1Click();

  // Whether "Folders" is on. The folder being viewed: "" for the top, else ending in "/".
  bool folderView() const;
  const std::string& currentFolder() const { return folder; }
  // Views the folder prefix (made to end in "/") and lists it.
  void openFolder(const std::string& prefix);
  // Backspace and Alt+Up: the folder above, listed; nothing at the top.
  void upClick();
  // Ctrl+F: the filter field in the path field's place, with the focus.
  void showFilter();
  // Escape in the filter: every row shown again, the path field back.
  void hideFilter();
  // Upload: sends settings.uploadFile, reporting the transfer with boxes and the bar.
  void Button2Click();

  // Uploads the files and the folders' files under their names (collectUploads), the
  // bar running over the batch's bytes; asks before replacing a key that exists,
  // ends with a summary box and then shows the uploaded objects (showUploaded).
  void uploadPaths(const QStringList& paths);
  // Whether the bucket's object key holds the bytes of the local file at path (its content
  // hash), inside a command; false when there is no such object.
  bool holdsFile(const std::string& key, const std::string& path);
  // Adds the rows of keys, or replaces those shown, from a listing of each key, keeping
  // the sort, the selection and the scroll position.
  void showUploaded(const std::vector<std::string>& keys);
  // Ctrl+O: a file dialog in which several files can be chosen, then uploadPaths.
  void openFilesClick();
  // Uploads batch's files under their keys as uploadPaths() does, failures first holding
  // what could not be collected; with replace, existing keys are replaced without asking.
  void uploadBatch(const bucketdesk::UploadBatch& batch, QList<BatchFailure> failures, bool replace);
  // Starts batch in the background: on the bar from now on, its records added next with
  // addToBatch(); a record's end handler calls recordEnded().
  void startBatch(const std::shared_ptr<WindowBatch>& batch);
  // Adds the job that job() makes, given the handler that tells batch of its end.
  std::size_t addToBatch(WindowBatch& batch, const std::function<bucketdesk::TransferJob(bucketdesk::TransferEnded)>& job,
                         WindowTransfers::Origin origin);
  // Queues the ended or cancelled record file again on its runner, as one of batch's; false
  // when it cannot be.
  bool retryInBatch(WindowBatch& batch, std::size_t file);
  // Its records are added: the bar shows them (a batch of none ends at once).
  void batchFilled(const std::shared_ptr<WindowBatch>& batch);
  // One of batch's records ended: once none runs, its end comes as a command when the
  // window is free.
  void recordEnded(WindowBatch& batch);
  // batch leaves the bar (before its summary).
  void retireBatch(WindowBatch& batch);
  // Stops every batch running (Esc while no command runs).
  void stopBatches();
  // Waits, the window's events handled, until the batch started last has ended (its
  // summary told), or the window is closing.
  void waitForLastBatch();
  // The bar of a batch whose files go several at once: done of the batch's total bytes,
  // with "N of M files" as its text, N the files finished; endBatchBar() empties it and
  // hides the text again.
  void showBatchBar(std::int64_t done, std::int64_t total, qsizetype finished, qsizetype files);
  void endBatchBar();
  // Ends the batch's bar as it goes out of scope, whichever way the batch ends.
  struct BatchBarEnd {
    TForm1& form;
    ~BatchBarEnd() { form.endBatchBar(); }
  };

  // Set by a window that keeps its transfers for the next start: closing while they run
  // then asks whether to keep them queued (told true) or stop them (false) before it stops.
  std::function<void(bool keep)> keepOnClose;
  // The window's transfers: every batch's files are recorded there for the transfers panel.
  WindowTransfers* transfers;
  // Transfers the files of the records given again, on their own records, against the
  // account and bucket they ran against: a batch of the retried rows per direction and
  // account, with its own summary (uploads asking before replacing a key). Rows kept from
  // an earlier start, which no runner holds, go as new transfers.
  void retryTransfers(const std::vector<std::size_t>& files);
  // Shows the object key in the table (its folder in folder view) and selects its row.
  void showInBucket(const std::string& key);

  // "Compare with folder…": asks for a folder, then compareWithFolder().
  void compareWithFolderClick();
  // Shows what a sync of folder up into the bucket would send (new or changed files), and
  // with "Upload changes" sends them as a batch, replacing the keys they differ from.
  void compareWithFolder(const QString& folder);
  // The bucket prefix the table shows: "" for the whole bucket.
  QString viewedPrefix() const { return {}; }

  void idhttp_beginwork(bucketdesk::HttpClient* ASender, bucketdesk::WorkMode AWorkMode,
                        std::int64_t AWorkCountMax);
  void idhttp_onwork(bucketdesk::HttpClient* ASender, bucketdesk::WorkMode AWorkMode,
                     std::int64_t AWorkCount);
  void idhttp_endwork(bucketdesk::HttpClient* ASender, bucketdesk::WorkMode AWorkMode);

  // Replaces ListView1's rows with the listing's, in the service's order.
  void showListing(const bucketdesk::Listing& listing);
  // What a click on ListView1's header does: sorts by that column, ascending, or
  // the other way round when it is the column already sorted by.
  void sortListing(int column);

  // While a handler runs through dispatch(): handles pending events (input reaches the
  // table and the stop button only), and returns false once the user has stopped the
  // command (Escape, the stop button) or chosen to stop and close.
  bool pollEvents();
  // The same, but false only once the user has chosen to close: for requests that end
  // on their own before a stop takes effect (a batch stops after the one in flight).
  bool pollUntilClosing();
  // Escape and the stop button while a command runs: stops it, after asking when the
  // command set a question (confirmStop) and the user says No.
  void stopClick();
  // True once the running command was asked to stop, by the user or by closing.
  bool stopping() const { return stopAsked || stopRequested; }
  // A storage client for the account settings, configured, whose requests call
  // pollEvents(); raises SettingsError when the account is incomplete.
  std::unique_ptr<bucketdesk::TStorageClient> newClient();
  // Runs a command handler in the busy state (buttons disabled, input to the window
  // dropped, closing asks first); a failure it lets through is shown in an error box,
  // a stopped transfer shows nothing.
  void dispatch(const std::function<void()>& handler);
  // Whether the user lets the existing key be replaced; remembers "to All" answers.
  bool askToReplace(const QString& question, std::optional<bool>& forAll);
  // Whether the batch's account is the one the window shows (its profile and bucket).
  bool showsAccountOf(const WindowBatch& batch) const;

  // The keys of the selected rows, in the table's order.
  QStringList selectedKeys() const;
  // The selected rows as ranges of shown rows (first, last), in order, without overlaps.
  std::vector<std::pair<int, int>> selectedRanges() const;
  // "Download…": asks for a folder, then downloadRows() with the selected rows.
  void downloadClick();
  // Whether downloadKeys() shows its summary in a box when every object was downloaded;
  // otherwise the status bar says it (a box still shows what failed or was skipped).
  bool summaryWhenAllDone = true;
  // What the status bar says once the running command has ended well.
  void tellDone(const QString& text) { doneText = text; }
  // Downloads rows into folder with downloadKeys(): the objects' keys and every object
  // under the folder rows; below is the folder whose part of the keys is left out.
  void downloadRows(const QList<ShownRow>& rows, const QString& folder, const std::string& below);
  // The rows of ids as commands take them.
  QList<ShownRow> shownRows(const std::vector<std::uint32_t>& ids) const;
  // Saves each key at its safe path below folder, the bar running over the objects'
  // bytes; asks before replacing a file there; ends with a summary box. The path is the
  // key's part after below (the folder being viewed). sizes, when given, are the keys'.
  void downloadKeys(const QStringList& keys, const QString& folder, const std::string& below = {},
                    const QHash<QString, std::int64_t>* sizes = nullptr);
  // "Delete…" and the Delete key: asks "Delete N objects from BUCKET?" (for one folder
  // row "Delete N objects under FOLDER from BUCKET?", N counted first), then deletes the
  // selected keys and every object under the selected folders in batches of 1000; each
  // batch's deleted rows leave the table; ends with a summary box. A stop takes effect
  // after the batch in flight, and asks first for more than 100 objects.
  void deleteClick();
  // "Copy Name" and Ctrl+C: the selected keys on the clipboard, one a line.
  void copyNamesClick();
  // F2 and "Rename…": edits the current row's name in place; Enter commits (renameRow),
  // Escape cancels.
  void renameClick();
  // Moves the object of the row id to the key name; a name that exists is replaced only
  // after the question. The row keeps its place with the new name while the folder shown
  // holds it. A folder row's objects all move to the prefix name (runTransfer).
  void renameRow(std::uint32_t id, const QString& name);
  // "Properties" (Alt+Enter) of one selected object: its key, size (readable and exact),
  // content hash, media type and upload time from the service's stat, in a dialog.
  void propertiesClick();
  // "Copy Download Link…": asks how long the links work (an hour, a day, a week), then puts
  // a signed download link of each selected object on the clipboard, one a line.
  void copyLinkClick();
  // The clock that download links are signed by; the account's when empty.
  std::function<std::int64_t()> linkClock;
  // "Copy To…" and "Move To…": asks for a folder prefix, then copies or moves each
  // selected object to PREFIX/ followed by its name's last component, in batches; an
  // existing key is replaced only after one question; ends with a summary box.
  void copyToClick();
  void moveToClick();
  void transferTo(bool move);
  // Moves or copies the objects of the rows ids (a folder row: every object under it) to
  // destination(key), asking first for a folder row's "Move N objects under FOLDER to
  // INTO?"; an existing key is replaced only after one question; ends with a summary box
  // and shows the table as a fresh listing would.
  void runTransfer(bool move, const std::vector<std::uint32_t>& ids,
                   const std::function<std::string(const std::string& key)>& destination, const std::string& into);
  // Whether the table shows key as a row of its own: in folder view, a key right in the
  // folder shown; else any key.
  bool showsDirectly(const std::string& key) const;

  // "Account…" (Ctrl+,): the account dialog on the settings file; after Save the window
  // uses what was saved. Also opened at start when the settings are not complete.
  void accountClick();
  // Opens the account dialog when the account is incomplete; true when it was.
  bool askForAccountIfIncomplete();
  // "About Bucketdesk" (F1): the version and the settings file's path.
  void aboutClick();

  // Every file and folder choice of the window and its dialogs (Ctrl+O, Download…,
  // Compare with folder…, the account dialog's client.ini) is asked of this.
  PathChooser choosePaths = askWithFileDialog;
  // The program that sets up a local sandbox for the account dialog; "" for none.
  QString sandboxProgram;

  // ListView1's context menu, in this order; the classic face has none of them, nor
  // StopButton, PathEdit, FoldersBox, FilterEdit or CountsLabel (all null).
  QAction* DownloadAction = nullptr;
  QAction* DeleteAction = nullptr;
  QAction* CopyNameAction = nullptr;
  QAction* RenameAction = nullptr;
  QAction* CopyToAction = nullptr;
  QAction* MoveToAction = nullptr;
  QAction* CompareAction = nullptr;  // "Compare with folder…", whatever is selected
  QAction* CopyLinkAction = nullptr;
  QAction* PropertiesAction = nullptr;

  QPushButton* Button2;
  QProgressBar* ProgressBar1;
  // At the bar's right end while a command runs.
  QToolButton* StopButton = nullptr;
  QPushButton* Button1;
  QTableView* ListView1;
  // The top row's folder controls, right of the buttons.
  QLineEdit* PathEdit = nullptr;
  QCheckBox* FoldersBox = nullptr;
  QLineEdit* FilterEdit = nullptr;
  // At the top row's right end: "N objects, SIZE", or "K selected, SIZE" for more than one row selected.
  QLabel* CountsLabel = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Files and folders dropped from a file manager (file: URLs) are uploaded with
  // uploadPaths; nothing is taken while a request runs.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Closes at once when idle; during a command asks whether to stop it.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Escape stops the batches running while no command runs.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend class WindowQueue;  // starts kept transfers against their own account
  // The settings with a complete account; raises SettingsError otherwise.
  const bucketdesk::Settings& accountSettings() const;
  // The local files among a drag's URLs; empty when there are none or a command runs.
  QStringList droppedPaths(const QMimeData* data) const;
  void createControls();
  // The drop target, the Ctrl+O shortcut and the empty table's hint.
  void createUploadInputs();
  // The selection's context menu and its keys.
  void createObjectActions();
  // Rows dragged out of the table to a file manager are downloaded there (ObjectDrag).
  void createDragSource();
  // The path field, the "Folders" check box, the filter and their keys.
  void createFolderInputs();
  // The key an upload of name gets: in folder view, inside the folder being viewed.
  std::string uploadKey(const std::string& name) const;
  // The name cells of the selected rows, in the table's order.
  QModelIndexList selectedNames() const;
  void arrange();
  // Offers the actions that apply to the selection; while a command runs, only those
  // that start none (Copy Name).
  void updateActions();
  void updateCounts();
  // Appends rows to ListView1 in one insertion.
  void appendRows(const std::vector<bucketdesk::ListingRow>& rows);
  // Back to the order the rows came in: no column sorted, no indicator.
  void showUnsorted();
  // Where a file dialog opens: the folder last used in one, at first the user's home
  // (never the program's own folder, which holds the sandbox's store).
  QString dialogFolder() const;
  // Asks choosePaths for kind under caption in dialogFolder(); remembers the folder of
  // the answer for the next question.
  QStringList askForPaths(PathKind kind, const QString& caption);

  // The classic face's listing: one answer, its items in order.
  void classicListing();
  // The warning that skipped listing entries were not shown.
  void showSkippedEntries(std::size_t skipped);

  WindowFace windowFace = WindowFace::Workspace;
  std::optional<bucketdesk::Settings> settings;
  std::string settingsFailure;
  std::optional<QString> chosenProfile;
  // What the running command started with: a switch of profile or bucket while it runs
  // changes the settings of the next command only.
  std::optional<bucketdesk::Settings> commandSettings;
  std::string commandFailure;
  ListingModel* listingModel;
  std::int64_t barScale = 1;
  int sortColumn = -1;  // -1: the service's order
  Qt::SortOrder sortOrder = Qt::AscendingOrder;
  bool busy = false;           // a command handler is running
  bool stopRequested = false;  // the user chose to stop it and close the window
  bool stopAsked = false;      // the user stopped the command (Escape, the stop button)
  // While set, a stop asks it first and goes ahead only when it returns true.
  std::function<bool()> confirmStop;
  bool askingToClose = false;
  QString lastFolder;  // of the last file dialog that was answered
  bool inMainWindow = false;
  QString doneText;  // what the status bar says once the running command has ended well
  QList<QWidget*> stopControls;
  QHash<QLineEdit*, QAction*> fieldActions;
  // Shows or hides the path field or the filter.
  void showField(QLineEdit* field, bool shown);
  // The batches in the background, from their start until their end has run; those whose
  // end waits for the window to be free.
  std::vector<std::shared_ptr<WindowBatch>> batches;
  std::deque<std::shared_ptr<WindowBatch>> endingBatches;
  std::weak_ptr<WindowBatch> startedLast;
  // The batch each record reports to: the one it started in, or the one it was retried in.
  std::unordered_map<std::size_t, std::weak_ptr<WindowBatch>> batchOfFile;
  // New runs of uploads and of downloads against account.
  std::shared_ptr<WindowBatch> uploadRun(std::shared_ptr<const bucketdesk::Settings> account);
  std::shared_ptr<WindowBatch> downloadRun(std::shared_ptr<const bucketdesk::Settings> account);
  // Runs the ends waiting, one command each, while the window is free; endSoon() adds one.
  void endBatches();
  void endSoon(const std::shared_ptr<WindowBatch>& batch);
  // The bar over the batches running, and its looks meanwhile.
  void updateBatchBar();
  QTimer* batchLooks = nullptr;
  std::string folder;  // the folder being viewed
  std::string listedFolder;  // the folder whose listing the table shows
};

extern TForm1* Form1;
