// The table's actions on the objects it lists: download, delete, copy the names.

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QInputDialog>
#include <QLineEdit>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QProgressBar>
#include <QTableView>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_set>

#include "Unit1.h"
#include "bucketOps.h"
#include "folders.h"
#include "listingModel.h"
#include "errors.h"
#include "safePath.h"
#include "storageUtils.h"
#include "rateLimit.h"
#include "transfers.h"
#include "windowTransfers.h"

namespace {

std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Whether anything, a dangling link included, stands at path.
bool present(const QString& path) {
  struct stat info {};
  return ::lstat(localPath(path).c_str(), &info) == 0;
}

}  // namespace

void TForm1::createObjectActions() {
  auto addAction = [this](const char* name, const QString& text, QKeySequence::StandardKey key,
                          void (TForm1::*handler)()) {
    auto* action = new QAction(text, ListView1);
    action->setObjectName(QLatin1String(name));
    if (key != QKeySequence::UnknownKey) {
      action->setShortcut(key);
      action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    }
    action->setEnabled(false);
    connect(action, &QAction::triggered, this, [this, action, handler] {
      if (busy) {
        // While a command runs only what starts none is offered.
        if (action == CopyNameAction) (this->*handler)();
        return;
      }
      // The editor opens now; the rename runs as a command once it is committed.
      if (action == RenameAction) return (this->*handler)();
      dispatch([this, handler] { (this->*handler)(); });
      // The table keeps the keys after the command's boxes, also when the command came
      // from the context menu, whose closing left no widget with the focus.
      if (isVisible()) {
        activateWindow();
        ListView1->setFocus(Qt::OtherFocusReason);
      }
    });
    ListView1->addAction(action);
    return action;
  };
  DownloadAction = addAction("DownloadAction", tr("Download…"), QKeySequence::UnknownKey,
                             &TForm1::downloadClick);
  DeleteAction = addAction("DeleteAction", tr("Delete…"), QKeySequence::Delete, &TForm1::deleteClick);
  CopyNameAction = addAction("CopyNameAction", tr("Copy Name"), QKeySequence::Copy,
                             &TForm1::copyNamesClick);
  RenameAction = addAction("RenameAction", tr("Rename…"), QKeySequence::UnknownKey, &TForm1::renameClick);
  RenameAction->setShortcut(Qt::Key_F2);
  RenameAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  CopyToAction = addAction("CopyToAction", tr("Copy To…"), QKeySequence::UnknownKey, &TForm1::copyToClick);
  MoveToAction = addAction("MoveToAction", tr("Move To…"), QKeySequence::UnknownKey, &TForm1::moveToClick);
  CopyLinkAction = addAction("CopyLinkAction", tr("Copy Download Link…"), QKeySequence::UnknownKey,
                             &TForm1::copyLinkClick);
  CopyLinkAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
  CopyLinkAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  PropertiesAction = addAction("PropertiesAction", tr("Properties"), QKeySequence::UnknownKey, &TForm1::propertiesClick);
  PropertiesAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
  PropertiesAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  listingModel->onRename = [this](std::uint32_t id, const QString& name) {
    // Run once the editor has closed, as a command of its own.
    QMetaObject::invokeMethod(
        this, [this, id, name] {
          if (!busy) dispatch([this, id, name] { renameRow(id, name); });
        },
        Qt::QueuedConnection);
  };
  // It applies to the folder being viewed, so it is offered whatever is selected.
  CompareAction = addAction("CompareAction", tr("Compare with folder…"), QKeySequence::UnknownKey,
                            &TForm1::compareWithFolderClick);
  CompareAction->setEnabled(true);
  ListView1->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TForm1::updateActions);
  connect(ListView1->model(), &QAbstractItemModel::modelReset, this, &TForm1::updateActions);
  connect(ListView1->model(), &QAbstractItemModel::rowsRemoved, this, &TForm1::updateActions);
}

void TForm1::updateActions() {
  if (!DownloadAction) return;
  // The actions apply to the selection, so they are offered only while there is one.
  const bool any = ListView1->selectionModel()->hasSelection();
  for (QAction* action : {DownloadAction, DeleteAction, CopyToAction, MoveToAction}) action->setEnabled(any && !busy);
  // One selected row, found from the selection's ranges: a list of a million selected rows
  // on each change (every batch of a delete removes rows) would cost time and memory.
  const std::vector<std::pair<int, int>> ranges = any ? selectedRanges() : std::vector<std::pair<int, int>>{};
  const bool one = any && ranges.size() == 1 && ranges.front().first == ranges.front().second;
  RenameAction->setEnabled(one && !busy);
  // Properties and links are of objects: a single folder row has neither.
  const bool oneObject = one && !listingModel->isFolder(listingModel->idAt(ranges.front().first));
  PropertiesAction->setEnabled(oneObject && !busy);
  CopyLinkAction->setEnabled(any && !busy && (!one || oneObject));
  CopyNameAction->setEnabled(any);
}

QModelIndexList TForm1::selectedNames() const {
  QModelIndexList names = ListView1->selectionModel()->selectedRows(0);
  std::sort(names.begin(), names.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  return names;
}

std::vector<std::pair<int, int>> TForm1::selectedRanges() const {
  // The selection's ranges, not its rows: a million selected rows are one range.
  std::vector<std::pair<int, int>> ranges;
  for (const QItemSelectionRange& range : ListView1->selectionModel()->selection())
    if (range.isValid()) ranges.emplace_back(range.top(), range.bottom());
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<int, int>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, range.second);
    else
      merged.push_back(range);
  }
  return merged;
}

QStringList TForm1::selectedKeys() const {
  QStringList keys;
  for (std::uint32_t id : listingModel->idsOf(selectedRanges()))
    keys << QString::fromStdString(listingModel->keyOf(id));
  return keys;
}

void TForm1::copyNamesClick() {
  const QStringList keys = selectedKeys();
  if (!keys.isEmpty()) QGuiApplication::clipboard()->setText(keys.join(u'\n'));
}

void TForm1::downloadClick() {
  const std::vector<std::uint32_t> ids = listingModel->idsOf(selectedRanges());
  if (ids.empty()) return;
  const QStringList chosen = askForPaths(PathKind::Folder, tr("Download to"));
  if (chosen.isEmpty()) return;
  downloadRows(shownRows(ids), chosen.front(), folderView() ? this->folder : std::string());
}

QList<ShownRow> TForm1::shownRows(const std::vector<std::uint32_t>& ids) const {
  QList<ShownRow> rows;
  for (std::uint32_t id : ids)
    rows << ShownRow{QString::fromStdString(listingModel->keyOf(id)), listingModel->isFolder(id),
                     listingModel->sizeOf(id)};
  return rows;
}

void TForm1::downloadRows(const QList<ShownRow>& rows, const QString& folder, const std::string& below) {
  // Folder rows stand for every object under them, found by listing each.
  QStringList keys;
  QHash<QString, std::int64_t> sizes;
  for (const ShownRow& shown : rows) {
    const QString& key = shown.key;
    if (!shown.folder) {
      keys << key;
      sizes.insert(key, shown.size);
      continue;
    }
    const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
    bucketdesk::forEachObjectUnder(*storage, accountSettings().bucket, key.toStdString(),
                                   [&](const bucketdesk::ListingRow& row) {
                                     const QString inside = QString::fromStdString(row.key);
                                     // Keys that mark (empty) folders hold no file.
                                     if (sizes.contains(inside) || bucketdesk::pathBelow(row.key, key.toStdString()).empty())
                                       return;
                                     keys << inside;
                                     sizes.insert(inside, QString::fromStdString(row.fsize).toLongLong());
                                   });
  }
  downloadKeys(keys, folder, below, &sizes);
}

namespace {

// A batch of downloads from its start to its summary.
struct DownloadRun : WindowBatch {
  QList<BatchFailure> failures;
  qsizetype saved = 0, untried = 0;
  qsizetype skipped = 0;  // files the user chose to keep
  bool boxed = true;      // a summary box also when every file was downloaded

  void ended(TForm1& form, std::size_t file, const bucketdesk::TransferEnd& end) override {
    const QString key = QString::fromStdString(form.transfers->originOf(file).key);
    switch (end.outcome) {
      case bucketdesk::TransferOutcome::Done:
        ++saved;
        break;
      case bucketdesk::TransferOutcome::Misconfigured:
        if (!failure) failure = end.failure;
        break;
      case bucketdesk::TransferOutcome::Stopped:
        // What reached the disk in order stays in NAME.part for the next download.
        if (end.started)
          failures << BatchFailure{key, present(form.transfers->originOf(file).localPath + QStringLiteral(".part"))
                                            ? TForm1::tr("stopped, not downloaded; the next download continues it")
                                            : TForm1::tr("stopped, not downloaded")};
        else
          ++untried;
        break;
      case bucketdesk::TransferOutcome::Conflict:  // a file that appeared since the question
      case bucketdesk::TransferOutcome::Failed:
        failures << BatchFailure{key, QString::fromUtf8(end.error->what())};
        break;
    }
    ++finished;
    form.recordEnded(*this);
  }

  void end(TForm1& form) override {
    form.retireBatch(*this);
    if (failure) std::rethrow_exception(failure);
    const QString skippedText = skipped == 1 ? TForm1::tr("1 file skipped: it exists already.")
                                              : TForm1::tr("%1 files skipped: they exist already.").arg(skipped);
    QString summary = batchSummary(BatchKind::Download, saved, count, failures, {skipped, skippedText});
    if (untried > 0) summary += u'\n' + TForm1::tr("Stopped: %1 more not downloaded.").arg(untried);
    if (!boxed && failures.isEmpty() && skipped == 0 && untried == 0) return form.tellDone(summary);
    showMessage(&form, untried > 0 ? QMessageBox::Warning : batchIcon(failures, skipped), summary);
  }
};

}  // namespace

void TForm1::downloadKeys(const QStringList& keys, const QString& folder, const std::string& below,
                          const QHash<QString, std::int64_t>* knownSizes) {
  accountSettings();  // an incomplete account fails before anything is asked
  // The bar runs over the sizes the table shows; within an object, over its answer.
  // They are read from the selected rows, and only for other keys from the whole table.
  QHash<QString, std::int64_t> sizes;
  if (knownSizes) sizes = *knownSizes;
  auto note = [&sizes](const QModelIndex& name) {
    sizes.insert(name.data(ListingModel::KeyRole).toString(), name.data(ListingModel::SizeRole).toLongLong());
  };
  if (!knownSizes) {
    for (const QModelIndex& name : ListView1->selectionModel()->selectedRows(0)) note(name);
    const QAbstractItemModel* model = ListView1->model();
    for (const QString& key : keys) {
      if (sizes.contains(key)) continue;
      for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, 0).data(ListingModel::KeyRole).toString() == key) note(model->index(row, 0));
    }
  }
  std::int64_t total = 0;
  for (const QString& key : keys) total += sizes.value(key);

  // Every question first, in the keys' order; then the downloads, several at once on one
  // loop, the bar following the bytes written over all of them.
  struct Item {
    QString key;
    std::string relative;
    bucketdesk::DownloadOptions options;
  };
  std::vector<Item> items;
  qsizetype skipped = 0;  // files the user chose to keep
  std::int64_t keptBytes = 0;  // the objects the user chose to keep, which no transfer counts
  std::optional<bool> replaceAll;
  for (const QString& key : keys) {
    Item item{key, bucketdesk::pathBelow(key.toStdString(), below), {}};
    // A stopped or failed download keeps what arrived, and the next one continues it
    // (when the object is still the version it came from).
    item.options.keepPartial = true;
    item.options.resumeFound = true;
    const QString shown = QDir(folder).filePath(QString::fromStdString(item.relative));
    if (!item.relative.empty() && present(shown)) {
      if (!askToReplace(tr("%1 already exists. Replace it?").arg(shown), replaceAll)) {
        ++skipped;
        keptBytes += sizes.value(key);
        continue;
      }
      item.options.replace = true;
    }
    items.push_back(std::move(item));
  }

  const std::shared_ptr<WindowBatch> run = downloadRun(std::make_shared<const bucketdesk::Settings>(accountSettings()));
  run->total = total;
  run->count = static_cast<qsizetype>(keys.size());
  static_cast<DownloadRun&>(*run).skipped = skipped;
  run->finished = skipped;
  run->uncovered = keptBytes;
  startBatch(run);
  const std::string target = localPath(folder);
  for (const Item& item : items) {
    const std::int64_t size = sizes.contains(item.key) ? sizes.value(item.key) : -1;
    addToBatch(
        *run,
        [&](bucketdesk::TransferEnded ended) {
          return bucketdesk::downloadJob(item.key.toStdString(), target, item.relative, item.options, size, std::move(ended));
        },
        {item.key.toStdString(), QDir(folder).filePath(QString::fromStdString(item.relative)), run->account, folder, below});
  }
  batchFilled(run);
}

std::shared_ptr<WindowBatch> TForm1::downloadRun(std::shared_ptr<const bucketdesk::Settings> account) {
  auto run = std::make_shared<DownloadRun>();
  run->account = std::move(account);
  run->boxed = summaryWhenAllDone;
  return run;
}

void TForm1::deleteClick() {
  const std::vector<std::pair<int, int>> ranges = selectedRanges();
  // Rows by id, which stays a row's own while the table is sorted or rows leave it. Folder
  // rows stand for every object under them, counted before the question.
  std::vector<std::uint32_t> ids, folderIds;
  for (std::uint32_t id : listingModel->idsOf(ranges)) (listingModel->isFolder(id) ? folderIds : ids).push_back(id);
  if (ids.empty() && folderIds.empty()) return;
  const bucketdesk::Settings& account = accountSettings();
  const QString bucket = QString::fromStdString(account.bucket);
  auto total = static_cast<qsizetype>(ids.size());
  for (std::uint32_t id : folderIds) {
    const std::unique_ptr<bucketdesk::TStorageClient> counter = newClient();
    total += static_cast<qsizetype>(bucketdesk::countObjectsUnder(*counter, account.bucket, listingModel->keyOf(id)));
  }
  const QString under = folderIds.empty() ? QString() : QString::fromStdString(listingModel->keyOf(folderIds.front()));
  const QString question =
      folderIds.size() == 1 && ids.empty()
          ? (total == 1 ? tr("Delete 1 object under %1 from %2?").arg(under, bucket)
                        : tr("Delete %3 objects under %1 from %2?").arg(under, bucket, QString::number(total)))
          : (total == 1 ? tr("Delete 1 object from %1?").arg(bucket)
                        : tr("Delete %2 objects from %1?").arg(bucket, QString::number(total)));
  QMessageBox box(QMessageBox::Question, programTitle(), question, QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  fitTitle(box);
  if (box.exec() != QMessageBox::Yes) return;

  // The bar runs over the objects, "N of M files" those sent so far.
  showBatchBar(0, total, 0, total);
  const BatchBarEnd barEnd{*this};
  qsizetype deleted = 0, sent = 0;
  QList<BatchFailure> failures;
  if (total > 100)
    confirmStop = [&] {
      QMessageBox ask(QMessageBox::Question, programTitle(),
                      tr("Stop deleting? %1 of %2 are deleted already.").arg(deleted).arg(total),
                      QMessageBox::Yes | QMessageBox::No, this);
      ask.setDefaultButton(QMessageBox::No);
      fitTitle(ask);
      return ask.exec() == QMessageBox::Yes;
    };
  // A stop takes effect after the batches in flight; only closing the window cuts a request short.
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  storage->setOnPoll([this] { return pollUntilClosing(); });
  // Counts a batch's answer; whether each op was done.
  auto tally = [&](const std::vector<bucketdesk::BucketOp>& batch, const std::vector<bucketdesk::OpResult>& results) {
    std::vector<bool> done(batch.size(), false);
    for (std::size_t i = 0; i < results.size() && i < batch.size(); ++i) {
      done[i] = results[i].done();
      if (!done[i]) failures << BatchFailure{QString::fromStdString(batch[i].key), QString::fromStdString(results[i].error)};
    }
    deleted += std::count(done.begin(), done.end(), true);
    sent += static_cast<qsizetype>(batch.size());
    showBatchBar(sent, total, sent, total);
    return done;
  };
  std::vector<bucketdesk::BucketOp> ops;
  // Deletes the keys in one batch; whether each was deleted.
  auto deleteBatch = [&](const std::vector<std::string>& keys) {
    ops.clear();
    for (const std::string& key : keys) ops.push_back({bucketdesk::BucketOp::Kind::Delete, key, {}, false});
    return tally(ops, bucketdesk::runBatch(*storage, account.bucket, ops));
  };
  // The selected objects, several batches in flight, each made only when it is sent; a
  // batch's rows leave the table as its answer comes.
  std::size_t made = 0;
  bucketdesk::runBatchesFrom(
      *storage, account.bucket,
      [&] {
        std::vector<bucketdesk::BucketOp> batch;
        const std::size_t count = stopping() ? 0 : std::min(bucketdesk::kMaxBatchOps, ids.size() - made);
        for (std::size_t i = made; i < made + count; ++i)
          batch.push_back({bucketdesk::BucketOp::Kind::Delete, listingModel->keyOf(ids[i]), {}, false});
        made += count;
        return batch;
      },
      [&](std::size_t number, const std::vector<bucketdesk::BucketOp>& batch,
          const std::vector<bucketdesk::OpResult>& results) {
        const std::vector<bool> done = tally(batch, results);
        const std::size_t first = number * bucketdesk::kMaxBatchOps;
        std::vector<std::uint32_t> gone;
        for (std::size_t i = 0; i < done.size(); ++i)
          if (done[i]) gone.push_back(ids[first + i]);
        listingModel->removeIds(gone);
        return true;
      });
  std::vector<std::string> keys;
  // A folder's objects as their pages come; the marker names the last key given, so
  // deleting a page's keys does not move the listing. Its row goes once all are gone.
  struct Stopped {};
  for (std::uint32_t folderId : folderIds) {
    if (stopping()) break;
    const std::string prefix = listingModel->keyOf(folderId);
    const std::unique_ptr<bucketdesk::TStorageClient> lister = newClient();
    bool all = true;
    keys.clear();
    auto flush = [&] {
      if (keys.empty()) return;
      for (bool done : deleteBatch(keys)) all = all && done;
      keys.clear();
      if (stopping()) throw Stopped{};
    };
    try {
      bucketdesk::forEachObjectUnder(*lister, account.bucket, prefix, [&](const bucketdesk::ListingRow& row) {
        keys.push_back(row.key);
        if (keys.size() == bucketdesk::kMaxBatchOps) flush();
      });
      flush();
    } catch (const Stopped&) {
      all = false;
    } catch (const bucketdesk::TransferCancelled&) {
      throw;
    } catch (const bucketdesk::StorageError& failure) {
      all = false;
      failures << BatchFailure{QString::fromStdString(prefix), tr("listing failed: %1").arg(QString::fromUtf8(failure.what()))};
    }
    if (all) listingModel->removeIds({folderId});
  }
  confirmStop = nullptr;
  if (stopRequested) throw bucketdesk::TransferCancelled();
  endBatchBar();
  QString summary = batchSummary(BatchKind::Delete, deleted, total, failures);
  if (sent < total) summary += u'\n' + tr("Stopped: %1 not deleted.").arg(total - sent);
  showMessage(this, failures.isEmpty() && sent == total ? QMessageBox::NoIcon : QMessageBox::Warning, summary);
}

namespace {

// The key's last component: what a copy or move into a folder keeps of it.
std::string lastComponent(const std::string& key) {
  std::string trimmed = key;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Whether the user lets existing objects be replaced.
bool askReplace(QWidget* parent, const QString& question) {
  QMessageBox box(QMessageBox::Question, programTitle(), question, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// The question before a folder row's objects move or copy: [move][several folders][several objects].
const char* const kPrefixQuestions[2][2][2] = {
    {{QT_TRANSLATE_NOOP("TForm1", "Copy 1 object under %2 to %3?"),
      QT_TRANSLATE_NOOP("TForm1", "Copy %1 objects under %2 to %3?")},
     {QT_TRANSLATE_NOOP("TForm1", "Copy 1 object under %2 folders to %3?"),
      QT_TRANSLATE_NOOP("TForm1", "Copy %1 objects under %2 folders to %3?")}},
    {{QT_TRANSLATE_NOOP("TForm1", "Move 1 object under %2 to %3?"),
      QT_TRANSLATE_NOOP("TForm1", "Move %1 objects under %2 to %3?")},
     {QT_TRANSLATE_NOOP("TForm1", "Move 1 object under %2 folders to %3?"),
      QT_TRANSLATE_NOOP("TForm1", "Move %1 objects under %2 folders to %3?")}},
};

// A folder prefix as the questions show it: "/" for the top.
QString shownFolder(const std::string& prefix) { return prefix.empty() ? QStringLiteral("/") : QString::fromStdString(prefix); }

}  // namespace

void TForm1::renameClick() {
  const QModelIndexList rows = ListView1->selectionModel()->selectedRows(0);
  if (rows.size() != 1) return;
  ListView1->setCurrentIndex(rows.front());
  ListView1->edit(rows.front());
}

bool TForm1::showsDirectly(const std::string& key) const {
  if (!folderView()) return true;
  return key.size() > folder.size() && key.starts_with(folder) && key.find('/', folder.size()) == std::string::npos;
}

void TForm1::renameRow(std::uint32_t id, const QString& name) {
  const bucketdesk::Settings& account = accountSettings();
  const std::string from = listingModel->keyOf(id);
  if (listingModel->isFolder(id)) {
    // A folder is renamed by moving every object under it to the new prefix.
    const std::string to = bucketdesk::folderPrefix(name.toStdString());
    if (to.empty() || to == from) return;
    bucketdesk::checkKey(to);
    runTransfer(true, {id}, [&](const std::string& key) { return to + key.substr(from.size()); }, to);
    return;
  }
  const std::string to = name.toStdString();
  bucketdesk::checkKey(to);
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  bucketdesk::BucketOp op{bucketdesk::BucketOp::Kind::Move, from, to, false};
  try {
    bucketdesk::runOp(*storage, account.bucket, op);
  } catch (const bucketdesk::HttpError& failure) {
    if (failure.status() != bucketdesk::kDestinationExistsStatus) throw;
    if (!askReplace(this, tr("%1 already exists in the bucket. Replace it?").arg(name))) return;
    op.force = true;
    bucketdesk::runOp(*storage, account.bucket, op);
    // The replaced object's row goes.
    std::vector<std::uint32_t> replaced;
    for (int row = 0; row < listingModel->rowCount(); ++row)
      if (listingModel->idAt(row) != id && listingModel->keyOf(listingModel->idAt(row)) == to)
        replaced.push_back(listingModel->idAt(row));
    listingModel->removeIds(replaced);
  }
  // A key that left the folder shown (or went into one of its folders) is shown as a
  // fresh listing of the folder shows it; one that stayed keeps its row and place.
  if (showsDirectly(to))
    listingModel->rename(id, to);
  else
    Button1Click();
}

void TForm1::copyToClick() { transferTo(false); }
void TForm1::moveToClick() { transferTo(true); }

void TForm1::transferTo(bool move) {
  const std::vector<std::uint32_t> ids = listingModel->idsOf(selectedRanges());
  if (ids.empty()) return;
  accountSettings();  // an incomplete account fails before anything is asked
  const auto rows = static_cast<qsizetype>(ids.size());
  QInputDialog ask(this);
  ask.setWindowTitle(programTitle());
  QString label;
  if (move)
    label = rows == 1 ? tr("Move 1 object to the folder:") : tr("Move %1 objects to the folder:").arg(rows);
  else
    label = rows == 1 ? tr("Copy 1 object to the folder:") : tr("Copy %1 objects to the folder:").arg(rows);
  // The path typed is not relative to the folder shown: it starts there, as a whole path.
  ask.setLabelText(label + u'\n' + tr("A path from the top of the bucket (it starts as the folder shown)."));
  ask.setTextValue(QString::fromStdString(folderView() ? folder : std::string()));
  ask.setOkButtonText(QStringLiteral("OK"));  // as every box's OK button reads
  if (ask.exec() != QDialog::Accepted) return;
  QString typed = ask.textValue().trimmed();
  while (typed.startsWith(u'/')) typed.remove(0, 1);
  const std::string into = bucketdesk::folderPrefix(typed.toStdString());
  // A row's key keeps its last component; a folder row's objects keep their path below
  // the folder's parent ("photos/2024/a.jpg" into "old/" is "old/2024/a.jpg").
  runTransfer(move, ids, [&](const std::string& key) {
    for (std::uint32_t id : ids) {
      if (!listingModel->isFolder(id)) continue;
      const std::string prefix = listingModel->keyOf(id);
      if (key.starts_with(prefix)) return into + lastComponent(prefix) + "/" + key.substr(prefix.size());
    }
    return into + lastComponent(key);
  }, into);
}

void TForm1::runTransfer(bool move, const std::vector<std::uint32_t>& ids,
                         const std::function<std::string(const std::string& key)>& destination,
                         const std::string& into) {
  const bucketdesk::Settings& account = accountSettings();
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  const auto kind = move ? bucketdesk::BucketOp::Kind::Move : bucketdesk::BucketOp::Kind::Copy;
  std::vector<bucketdesk::BucketOp> ops;
  std::vector<std::uint32_t> rowOf;  // the row each op came from
  QStringList folders;
  for (std::uint32_t id : ids) {
    const std::string key = listingModel->keyOf(id);
    if (!listingModel->isFolder(id)) {
      ops.push_back({kind, key, destination(key), false});
      rowOf.push_back(id);
      continue;
    }
    folders << QString::fromStdString(key);
    bucketdesk::forEachObjectUnder(*storage, account.bucket, key, [&](const bucketdesk::ListingRow& row) {
      ops.push_back({kind, row.key, destination(row.key), false});
      rowOf.push_back(id);
    });
  }
  if (!folders.isEmpty()) {
    const char* question = kPrefixQuestions[move][folders.size() > 1][ops.size() != 1];
    const QString where = folders.size() > 1 ? QString::number(folders.size()) : folders.front();
    if (!askReplace(this, tr(question).arg(ops.size()).arg(where).arg(shownFolder(into)))) return;
  }
  QList<BatchFailure> failures;
  std::vector<std::size_t> done, existing;  // indexes into ops
  auto run = [&](const std::vector<std::size_t>& which) {
    for (std::size_t first = 0; first < which.size(); first += bucketdesk::kMaxBatchOps) {
      std::vector<bucketdesk::BucketOp> batch;
      for (std::size_t i = first; i < which.size() && i < first + bucketdesk::kMaxBatchOps; ++i)
        batch.push_back(ops[which[i]]);
      const std::vector<bucketdesk::OpResult> results = bucketdesk::runBatch(*storage, account.bucket, batch);
      for (std::size_t i = 0; i < results.size(); ++i) {
        const std::size_t at = which[first + i];
        if (results[i].done()) done.push_back(at);
        else if (results[i].code == bucketdesk::kDestinationExistsStatus && !ops[at].force) existing.push_back(at);
        else failures << BatchFailure{QString::fromStdString(ops[at].key), QString::fromStdString(results[i].error)};
      }
    }
  };
  std::vector<std::size_t> all(ops.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  run(all);
  if (!existing.empty()) {
    const QString question =
        existing.size() == 1
            ? tr("%1 already exists in the bucket. Replace it?").arg(QString::fromStdString(ops[existing.front()].destKey))
            : tr("%1 objects already exist in %2. Replace them?").arg(existing.size()).arg(shownFolder(into));
    std::vector<std::size_t> again = std::move(existing);
    existing.clear();
    if (askReplace(this, question)) {
      for (std::size_t at : again) ops[at].force = true;
      run(again);
    } else {
      for (std::size_t at : again)
        failures << BatchFailure{QString::fromStdString(ops[at].key), tr("already exists in the folder, not replaced")};
    }
  }
  // The table follows. Moved object rows whose key the table still shows directly take
  // their new name in place (a row they replace goes); anything else (a key that left
  // the folder shown or went into one of its folders, a folder's objects) is shown as
  // a fresh listing shows it.
  std::vector<std::string> destinations;
  for (std::size_t at : done) destinations.push_back(ops[at].destKey);
  bool relist = false;
  if (move) {
    for (std::size_t at : done)
      if (listingModel->isFolder(rowOf[at]) || !showsDirectly(ops[at].destKey)) relist = true;
    if (!relist) {
      std::unordered_set<std::string> taken(destinations.begin(), destinations.end());
      std::unordered_set<std::uint32_t> movedIds;
      for (std::size_t at : done) movedIds.insert(rowOf[at]);
      std::vector<std::uint32_t> replaced;
      for (int row = 0; row < listingModel->rowCount(); ++row) {
        const std::uint32_t id = listingModel->idAt(row);
        if (!movedIds.contains(id) && taken.contains(listingModel->keyOf(id))) replaced.push_back(id);
      }
      listingModel->removeIds(replaced);
      for (std::size_t at : done) listingModel->rename(rowOf[at], ops[at].destKey);
    }
  }
  showMessage(this, failures.isEmpty() ? QMessageBox::NoIcon : QMessageBox::Warning,
              batchSummary(move ? BatchKind::Move : BatchKind::Copy, static_cast<qsizetype>(done.size()),
                           static_cast<qsizetype>(ops.size()), failures));
  if (relist)
    Button1Click();
  else if (!move)
    showUploaded(destinations);
}
