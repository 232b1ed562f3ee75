// The window's uploads under the files' own names: drops, Ctrl+O, the batch and its summary.

#include <chrono>
#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QProgressBar>
#include <QShortcut>
#include <QTableView>
#include <QUrl>

#include <algorithm>
#include <string>
#include <vector>

#include "Unit1.h"
#include "objectDrag.h"
#include "bucketOps.h"
#include "contentHash.h"
#include "listingModel.h"
#include "emptyListHint.h"
#include "errors.h"
#include "storageUtils.h"
#include "rateLimit.h"
#include "transfers.h"
#include "uploadBatch.h"
#include "windowTransfers.h"

namespace {

// Undoes QFile::encodeName() from uploadPaths(): a local name is bytes in the file system's
// encoding, which need not be UTF-8, unlike keys and reasons, which are read with
// QString::fromStdString().
QString fromLocal(const std::string& text) { return QFile::decodeName(QByteArray::fromStdString(text)); }

}  // namespace

QString uploadSummary(qsizetype uploaded, qsizetype total, const QList<BatchFailure>& failures,
                      qsizetype skipped) {
  const QString skippedText = skipped == 1 ? TForm1::tr("1 file skipped: it exists in the bucket already.")
                                            : TForm1::tr("%1 files skipped: they exist in the bucket already.").arg(skipped);
  return batchSummary(BatchKind::Upload, uploaded, total, failures, {skipped, skippedText});
}

void TForm1::createUploadInputs() {
  setAcceptDrops(true);
  auto* open = new QShortcut(QKeySequence::Open, this);
  open->setObjectName(QStringLiteral("OpenFiles"));
  // The shortcut stays active while a command runs, so busy is tested here; a press during a
  // command is dropped, not queued.
  connect(open, &QShortcut::activated, this, [this] {
    if (!busy) dispatch([this] { openFilesClick(); });
  });
  new EmptyListHint(tr("Drop files here to upload them, or press Ctrl+O."), ListView1);
}

QStringList TForm1::droppedPaths(const QMimeData* data) const {
  QStringList paths;
  // The table's own rows dragged back onto the window are no upload.
  if (busy || !data || qobject_cast<const ObjectDrag*>(data) || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (droppedPaths(event->mimeData()).isEmpty()) return event->ignore();
  event->acceptProposedAction();
}

// Asked again on each move, because busy can change while the drag is over the window.
void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (droppedPaths(event->mimeData()).isEmpty()) return event->ignore();
  event->acceptProposedAction();
}

// The paths are copied out of the event, whose data may not be used once the handler returns. The
// queued call holds its own copy, and the inner lambda refers to that one.
void TForm1::dropEvent(QDropEvent* event) {
  const QStringList paths = droppedPaths(event->mimeData());
  if (paths.isEmpty()) return event->ignore();
  event->acceptProposedAction();
  // Run once the drop has returned, so that the file manager is not kept waiting.
  QMetaObject::invokeMethod(
      this, [this, paths] { dispatch([this, &paths] { uploadPaths(paths); }); }, Qt::QueuedConnection);
}

void TForm1::openFilesClick() {
  const QStringList paths = askForPaths(PathKind::Files, tr("Upload files"));
  if (!paths.isEmpty()) uploadPaths(paths);
}

void TForm1::openFolderClick() {
  const QStringList folder = askForPaths(PathKind::Folder, tr("Upload folder"));
  if (!folder.isEmpty()) uploadPaths(folder);
}

// The caller keeps forAll for one batch and starts it empty, which means ask. Yes and No leave it
// empty, so the next file asks again; after "Yes to All" on the second of five files, the other
// three return true without a box. Enter and Escape both answer No.
bool TForm1::askToReplace(const QString& question, std::optional<bool>& forAll) {
  if (forAll) return *forAll;
  QMessageBox box(QMessageBox::Question, programTitle(), question,
                  QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll, this);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  fitTitle(box);
  const int answer = box.exec();
  if (answer == QMessageBox::YesToAll || answer == QMessageBox::NoToAll) forAll = answer == QMessageBox::YesToAll;
  return answer == QMessageBox::Yes || answer == QMessageBox::YesToAll;
}

void TForm1::uploadPaths(const QStringList& paths) {
  std::vector<std::string> localPaths;
  for (const QString& path : paths) localPaths.push_back(QFile::encodeName(path).toStdString());
  // Paths that cannot be uploaded do not stop the others: they come back as problems, which start
  // the failure list that uploadBatch() adds to, so one summary names both.
  bucketdesk::UploadBatch batch = bucketdesk::collectUploads(localPaths);
  // In folder view, into the folder being viewed.
  for (bucketdesk::UploadItem& item : batch.files) item.key = uploadKey(item.key);
  QList<BatchFailure> failures;
  for (const bucketdesk::UploadProblem& problem : batch.problems)
    failures << BatchFailure{fromLocal(problem.name), QString::fromStdString(problem.reason)};
  uploadBatch(batch, failures, false);
}

namespace {

// A batch of uploads from its start to its summary.
struct UploadRun : WindowBatch {
  QList<BatchFailure> failures;
  qsizetype uploaded = 0, untried = 0;
  qsizetype skipped = 0;  // keys the user chose to keep
  std::vector<std::string> uploadedKeys;
  // Records whose keys exist with other content: asked about once the others are done, in
  // the batch's order, and sent again replacing the key when the user says so.
  std::vector<std::size_t> existing;
  bool asked = false;
  // Records stopped while they were being sent: the service may have stored one before the
  // stop reached it, so the bucket is asked once the run has ended.
  std::vector<std::size_t> stoppedInFlight;

  void add(TForm1& form, const std::string& path, const std::string& key, std::int64_t size, bool overwrite);
  void ended(TForm1& form, std::size_t file, const bucketdesk::TransferEnd& end) override;
  void end(TForm1& form) override;
};

void UploadRun::add(TForm1& form, const std::string& path, const std::string& key, std::int64_t size, bool overwrite) {
  form.addToBatch(
      *this,
      [&](bucketdesk::TransferEnded ended) { return bucketdesk::uploadJob(path, key, size, overwrite, std::move(ended)); },
      {key, fromLocal(path), account, {}, {}, overwrite});
}

void UploadRun::ended(TForm1& form, std::size_t file, const bucketdesk::TransferEnd& end) {
  const WindowTransfers::Origin& origin = form.transfers->originOf(file);
  switch (end.outcome) {
    case bucketdesk::TransferOutcome::Done:
      ++uploaded;
      uploadedKeys.push_back(origin.key);
      break;
    case bucketdesk::TransferOutcome::Conflict:
      if (!origin.overwrite) {
        // Counted once it is dealt with; the bar leaves it out until then.
        uncovered -= form.transfers->record(file).size;
        existing.push_back(file);
        return form.recordEnded(*this);
      }
      ++skipped;
      break;
    case bucketdesk::TransferOutcome::Stopped:
      if (end.started)
        stoppedInFlight.push_back(file);
      else
        ++untried;
      break;
    case bucketdesk::TransferOutcome::Misconfigured:
      if (!failure) failure = end.failure;
      break;
    case bucketdesk::TransferOutcome::Failed:
      failures << BatchFailure{QString::fromStdString(origin.key), QString::fromUtf8(end.error->what())};
      break;
  }
  ++finished;
  form.recordEnded(*this);
}

void UploadRun::end(TForm1& form) {
  if (failure) {
    form.retireBatch(*this);
    std::rethrow_exception(failure);
  }
  if (!asked) {
    asked = true;
    std::sort(existing.begin(), existing.end());  // the batch's order
    std::optional<bool> replaceAll;
    for (std::size_t file : existing) {
      const WindowTransfers::Origin& origin = form.transfers->originOf(file);
      const std::int64_t size = form.transfers->record(file).size;
      const QString key = QString::fromStdString(origin.key);
      if (!stopped && form.askToReplace(TForm1::tr("%1 already exists in the bucket. Replace it?").arg(key), replaceAll)) {
        add(form, QFile::encodeName(origin.localPath).toStdString(), origin.key, size, true);
        continue;
      }
      if (stopped)
        ++untried;
      else
        ++skipped;
      ++finished;
      uncovered += size;
    }
    if (running > 0) return;  // the replacing sends end it
  }
  for (std::size_t file : stoppedInFlight) {
    const WindowTransfers::Origin& origin = form.transfers->originOf(file);
    const QString key = QString::fromStdString(origin.key);
    try {
      if (!form.holdsFile(origin.key, QFile::encodeName(origin.localPath).toStdString())) {
        failures << BatchFailure{key, TForm1::tr("stopped, not uploaded")};
        continue;
      }
    } catch (const bucketdesk::TransferCancelled&) {
      throw;  // the user is closing the window
    } catch (const bucketdesk::StorageError& error) {
      failures << BatchFailure{key, TForm1::tr("stopped; whether it was stored is not known: %1")
                                        .arg(QString::fromUtf8(error.what()))};
      continue;
    }
    ++uploaded;
    uploadedKeys.push_back(origin.key);
    form.transfers->foundStored(file);
  }
  form.retireBatch(*this);
  int retries = -retriesBefore;  // transient failures tried again in this batch
  for (std::size_t file : files) retries += form.transfers->record(file).retries;
  QString summary = uploadSummary(uploaded, count, failures, skipped);
  if (untried > 0) summary += u'\n' + TForm1::tr("Stopped: %1 more not uploaded.").arg(untried);
  if (retries > 0)
    summary += u'\n' + (retries == 1 ? TForm1::tr("1 retry after a transient failure.")
                                    : TForm1::tr("%1 retries after transient failures.").arg(retries));
  showMessage(&form, untried > 0 ? QMessageBox::Warning : batchIcon(failures, skipped), summary);
  // The table shows the uploads when it shows their bucket.
  if (form.showsAccountOf(*this)) form.showUploaded(uploadedKeys);
}

}  // namespace

std::shared_ptr<WindowBatch> TForm1::uploadRun(std::shared_ptr<const bucketdesk::Settings> account) {
  auto run = std::make_shared<UploadRun>();
  run->account = std::move(account);
  return run;
}

void TForm1::uploadBatch(const bucketdesk::UploadBatch& batch, QList<BatchFailure> failures, bool replace) {
  // Several files at once on the account's runner, in the background; the bar follows
  // the bytes the service acknowledged over all of them.
  const std::shared_ptr<WindowBatch> started = uploadRun(std::make_shared<const bucketdesk::Settings>(accountSettings()));
  auto& run = static_cast<UploadRun&>(*started);
  run.failures = std::move(failures);
  run.total = batch.totalBytes();
  run.count = static_cast<qsizetype>(batch.count());
  startBatch(started);
  for (const bucketdesk::UploadItem& item : batch.files) run.add(*this, item.path, item.key, item.size, replace);
  batchFilled(started);
}

bool TForm1::holdsFile(const std::string& key, const std::string& path) {
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  // Asked after a stop: only closing the window cuts it short.
  storage->setOnPoll([this] { return pollUntilClosing(); });
  bucketdesk::ObjectStat stat;
  try {
    stat = bucketdesk::statObject(*storage, accountSettings().bucket, key);
  } catch (const bucketdesk::HttpError& error) {
    if (error.status() == bucketdesk::kNoSuchKeyStatus) return false;
    throw;
  }
  return stat.hash == bucketdesk::contentHashOfFile(path);
}

// Asks the service for each new object's row, one request per key, so that size and time are the
// service's own. transferTo() uses it for copies too.
void TForm1::showUploaded(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // A folder view lists its folder again: keys further down show as its folder rows.
  if (folderView()) {
    Button1Click();
    return;
  }
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  // The uploads are done; only closing the window cuts this short.
  storage->setOnPoll([this] { return pollUntilClosing(); });
  std::vector<bucketdesk::ListingRow> rows;
  try {
    for (const std::string& key : keys) {
      bucketdesk::ListingQuery query;
      // In a listing ordered by key, the key itself comes before longer ones that begin with it,
      // as "a.txt" before "a.txt.bak", so one row is enough. If the object is gone by now, that
      // row may be another key's, hence the comparison below.
      query.prefix = key;
      query.limit = 1;
      bucketdesk::ListingPage page = storage->listPage(accountSettings().bucket, query);
      for (bucketdesk::ListingRow& row : page.listing.rows)
        if (row.key == key) rows.push_back(std::move(row));
    }
  } catch (const bucketdesk::TransferCancelled&) {
    throw;
  } catch (const bucketdesk::StorageError& failure) {
    // The rows fetched before the failure are still shown, and the new message makes clear that
    // the listing failed, not the upload.
    listingModel->upsert(rows);
    throw bucketdesk::StorageError(
        tr("The uploaded objects cannot be shown: %1").arg(QString::fromUtf8(failure.what())).toStdString());
  }
  // One call for all the rows, so an active filter makes the shown rows afresh once and not per
  // key.
  listingModel->upsert(rows);
}

void TForm1::retryTransfers(const std::vector<std::size_t>& records) {
  // On their own records: a batch of the retried rows per direction and account, in the
  // order first met.
  std::vector<std::pair<bucketdesk::WorkMode, std::shared_ptr<WindowBatch>>> runs;
  std::vector<std::size_t> files;  // held by no runner: sent as new transfers below
  for (std::size_t file : records) {
    const WindowTransfers::Origin& origin = transfers->originOf(file);
    const bucketdesk::WorkMode direction = transfers->record(file).direction;
    if (!transfers->onRunner(file) || !origin.account) {
      files.push_back(file);
      continue;
    }
    auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) {
      return r.first == direction && r.second->account == origin.account;
    });
    if (run == runs.end()) {
      runs.emplace_back(direction, direction == bucketdesk::WorkMode::Write ? uploadRun(origin.account)
                                                                            : downloadRun(origin.account));
      run = std::prev(runs.end());
      startBatch(run->second);
    }
    if (!retryInBatch(*run->second, file)) files.push_back(file);
  }
  for (const auto& [direction, run] : runs) {
    // None of its rows could go again on its record: they went to the new transfers below.
    if (run->files.empty())
      retireBatch(*run);
    else
      batchFilled(run);
  }
  // One batch per direction, account, download folder and replace choice, in the order first met.
  struct Group {
    bucketdesk::WorkMode direction;
    const WindowTransfers::Origin* origin;
    std::vector<std::size_t> files;
  };
  std::vector<Group> groups;
  for (std::size_t file : files) {
    const WindowTransfers::Origin& origin = transfers->originOf(file);
    const bucketdesk::WorkMode direction = transfers->record(file).direction;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.direction == direction && g.origin->account == origin.account && g.origin->folder == origin.folder &&
             g.origin->below == origin.below && g.origin->overwrite == origin.overwrite;
    });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{direction, &origin, {}});
    group->files.push_back(file);
  }
  for (const Group& group : groups) {
    if (stopping()) return;
    // Against the account and bucket the transfer ran against, whatever is shown now.
    if (group.origin->account) commandSettings = *group.origin->account;
    if (group.direction == bucketdesk::WorkMode::Write) {
      bucketdesk::UploadBatch batch;
      for (std::size_t file : group.files) {
        const WindowTransfers::Origin& origin = transfers->originOf(file);
        // The file as it is now: one that changed is sent as it is, one gone fails naming it.
        batch.files.push_back({QFile::encodeName(origin.localPath).toStdString(), origin.key,
                               QFileInfo(origin.localPath).size()});
      }
      uploadBatch(batch, {}, group.origin->overwrite);
    } else {
      QStringList keys;
      QHash<QString, std::int64_t> sizes;
      for (std::size_t file : group.files) {
        const QString key = QString::fromStdString(transfers->originOf(file).key);
        keys << key;
        if (transfers->record(file).size >= 0) sizes.insert(key, transfers->record(file).size);
      }
      downloadKeys(keys, group.origin->folder, group.origin->below, &sizes);
    }
  }
}

void TForm1::showInBucket(const std::string& key) {
  if (folderView())
    openFolder(key.substr(0, key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1));
  else
    Button1Click();
  const QAbstractItemModel* model = ListView1->model();
  for (int row = 0; row < model->rowCount(); ++row) {
    const QModelIndex name = model->index(row, 0);
    if (name.data(ListingModel::KeyRole).toString().toStdString() != key) continue;
    ListView1->selectionModel()->select(name, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ListView1->selectionModel()->setCurrentIndex(name, QItemSelectionModel::NoUpdate);
    ListView1->scrollTo(name);
    return;
  }
  doneText = tr("%1 is not in the bucket.").arg(QString::fromStdString(key));
}
