// The table's actions on the objects it lists: download, delete, copy the names.

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHash>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QProgressBar>
#include <QTableView>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <string>

#include "Unit1.h"
#include "errors.h"
#include "folders.h"
#include "listingModel.h"
#include "safePath.h"
#include "storageUtils.h"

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
    connect(action, &QAction::triggered, this, [this, handler] {
      if (busy) return;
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
  DownloadAction = addAction("DownloadAction", QStringLiteral("Download…"), QKeySequence::UnknownKey,
                             &TForm1::downloadClick);
  DeleteAction = addAction("DeleteAction", QStringLiteral("Delete…"), QKeySequence::Delete, &TForm1::deleteClick);
  CopyNameAction = addAction("CopyNameAction", QStringLiteral("Copy Name"), QKeySequence::Copy,
                             &TForm1::copyNamesClick);
  ListView1->setContextMenuPolicy(Qt::ActionsContextMenu);
  // The actions apply to the selection, so they are offered only while there is one.
  auto follow = [this] {
    const bool any = ListView1->selectionModel()->hasSelection();
    for (QAction* action : {DownloadAction, DeleteAction, CopyNameAction}) action->setEnabled(any);
  };
  connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this, follow);
  connect(ListView1->model(), &QAbstractItemModel::modelReset, this, follow);
  connect(ListView1->model(), &QAbstractItemModel::rowsRemoved, this, follow);
}

QModelIndexList TForm1::selectedNames() const {
  QModelIndexList names = ListView1->selectionModel()->selectedRows(0);
  std::sort(names.begin(), names.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  return names;
}

QStringList TForm1::selectedKeys() const {
  QStringList keys;
  for (const QModelIndex& name : selectedNames()) keys << name.data(ListingModel::KeyRole).toString();
  return keys;
}

void TForm1::copyNamesClick() {
  const QStringList keys = selectedKeys();
  if (!keys.isEmpty()) QGuiApplication::clipboard()->setText(keys.join(u'\n'));
}

void TForm1::downloadClick() {
  if (selectedNames().isEmpty()) return;
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Download to"));
  if (folder.isEmpty()) return;
  // Folder rows stand for every object under them, found by listing each.
  QStringList keys;
  QHash<QString, std::int64_t> sizes;
  for (const QModelIndex& name : selectedNames()) {
    const QString key = name.data(ListingModel::KeyRole).toString();
    if (!name.data(ListingModel::FolderRole).toBool()) {
      keys << key;
      sizes.insert(key, name.siblingAtColumn(1).data().toString().toLongLong());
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
  downloadKeys(keys, folder, folderView() ? this->folder : std::string(), &sizes);
}

void TForm1::downloadKeys(const QStringList& keys, const QString& folder, const std::string& below,
                          const QHash<QString, std::int64_t>* knownSizes) {
  accountSettings();  // an incomplete account fails before anything is asked
  // The bar runs over the sizes the table shows; within an object, over its answer.
  // They are read from the selected rows, and only for other keys from the whole table.
  QHash<QString, std::int64_t> sizes;
  if (knownSizes) sizes = *knownSizes;
  auto note = [&sizes](const QModelIndex& name) {
    sizes.insert(name.data(ListingModel::KeyRole).toString(), name.siblingAtColumn(1).data().toString().toLongLong());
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
  barScale = progressScale(total);
  ProgressBar1->setMaximum(static_cast<int>(total / barScale));
  ProgressBar1->setMinimum(0);
  ProgressBar1->setValue(0);

  std::int64_t done = 0;
  qsizetype saved = 0;
  QList<BatchFailure> failures;
  std::optional<bool> replaceAll;
  for (const QString& key : keys) {
    const std::string relative = bucketdesk::pathBelow(key.toStdString(), below);
    const QString shown = QDir(folder).filePath(QString::fromStdString(relative));
    bucketdesk::DownloadOptions options;
    options.keepPartial = false;  // the window offers no resume
    if (!relative.empty() && present(shown)) {
      if (!askToReplace(shown + QStringLiteral(" already exists. Replace it?"), replaceAll)) {
        failures << BatchFailure{key, QStringLiteral("already exists in the folder, not replaced")};
        done += sizes.value(key);
        continue;
      }
      options.replace = true;
    }
    const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
    storage->setOnWork([&](bucketdesk::HttpClient*, bucketdesk::WorkMode mode, std::int64_t count) {
      if (mode == bucketdesk::WorkMode::Read) ProgressBar1->setValue(static_cast<int>((done + count) / barScale));
    });
    try {
      storage->download(key.toStdString(), localPath(folder), relative, options);
      ++saved;
    } catch (const bucketdesk::SettingsError&) {
      throw;
    } catch (const bucketdesk::TransferCancelled&) {
      throw;
    } catch (const bucketdesk::StorageError& failure) {
      failures << BatchFailure{key, QString::fromUtf8(failure.what())};
    }
    done += sizes.value(key);
    ProgressBar1->setValue(static_cast<int>(std::min(done, total) / barScale));
  }
  ProgressBar1->setValue(0);
  showMessage(this, failures.isEmpty() ? QMessageBox::NoIcon : QMessageBox::Warning,
              batchSummary(QStringLiteral("Downloaded"), QStringLiteral("file"), saved, keys.size(), failures));
}

void TForm1::deleteClick() {
  const QModelIndexList names = selectedNames();
  if (names.isEmpty()) return;
  const bucketdesk::Settings& account = accountSettings();
  const QString bucket = QString::fromStdString(account.bucket);
  // The rows, followed through the removals before them; folder rows stand for every
  // object under them, counted before the question.
  QStringList keys, folders;
  QList<QPersistentModelIndex> rows, folderRows;
  for (const QModelIndex& name : names) {
    const bool isFolder = name.data(ListingModel::FolderRole).toBool();
    (isFolder ? folders : keys) << name.data(ListingModel::KeyRole).toString();
    (isFolder ? folderRows : rows) << QPersistentModelIndex(name);
  }
  qsizetype total = keys.size();
  for (const QString& prefix : folders) {
    const std::unique_ptr<bucketdesk::TStorageClient> counter = newClient();
    total += static_cast<qsizetype>(bucketdesk::countObjectsUnder(*counter, account.bucket, prefix.toStdString()));
  }
  const QString objects = total == 1 ? QStringLiteral("1 object") : QStringLiteral("%1 objects").arg(total);
  const QString question = folders.size() == 1 && keys.isEmpty()
                               ? QStringLiteral("Delete %1 under %2 from %3?").arg(objects, folders.front(), bucket)
                               : QStringLiteral("Delete %1 from %2?").arg(objects, bucket);
  QMessageBox box(QMessageBox::Question, programTitle(), question, QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;

  ProgressBar1->setMaximum(static_cast<int>(std::min<qsizetype>(total, INT_MAX)));
  ProgressBar1->setMinimum(0);
  ProgressBar1->setValue(0);
  qsizetype deleted = 0, tried = 0;
  QList<BatchFailure> failures;
  // Deletes key; false after noting why it failed.
  auto deleteOne = [&](const QString& key) {
    const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
    bool done = false;
    try {
      storage->deleteFile(account.bucket, key.toStdString());
      ++deleted;
      done = true;
    } catch (const bucketdesk::TransferCancelled&) {
      throw;
    } catch (const bucketdesk::StorageError& failure) {
      failures << BatchFailure{key, QString::fromUtf8(failure.what())};
    }
    ++tried;
    ProgressBar1->setValue(static_cast<int>(std::min<qsizetype>(tried, INT_MAX)));
    return done;
  };
  for (qsizetype i = 0; i < keys.size(); ++i)
    if (deleteOne(keys[i]) && rows[i].isValid()) ListView1->model()->removeRows(rows[i].row(), 1);
  for (qsizetype i = 0; i < folders.size(); ++i) {
    const std::unique_ptr<bucketdesk::TStorageClient> lister = newClient();
    bool all = true;
    try {
      // The marker names the last key given, so deleting a page's keys does not move the listing.
      bucketdesk::forEachObjectUnder(*lister, account.bucket, folders[i].toStdString(),
                                     [&](const bucketdesk::ListingRow& row) {
                                       if (!deleteOne(QString::fromStdString(row.key))) all = false;
                                     });
    } catch (const bucketdesk::TransferCancelled&) {
      throw;
    } catch (const bucketdesk::StorageError& failure) {
      all = false;
      failures << BatchFailure{folders[i], QStringLiteral("listing failed: ") + QString::fromUtf8(failure.what())};
    }
    if (all && folderRows[i].isValid()) ListView1->model()->removeRows(folderRows[i].row(), 1);
  }
  ProgressBar1->setValue(0);
  showMessage(this, failures.isEmpty() ? QMessageBox::NoIcon : QMessageBox::Warning,
              batchSummary(QStringLiteral("Deleted"), QStringLiteral("object"), deleted, std::max(total, tried), failures));
}
