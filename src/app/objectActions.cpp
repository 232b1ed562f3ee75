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
#include <string>

#include "Unit1.h"
#include "errors.h"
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
  for (const QModelIndex& name : selectedNames()) keys << name.data().toString();
  return keys;
}

void TForm1::copyNamesClick() {
  const QStringList keys = selectedKeys();
  if (!keys.isEmpty()) QGuiApplication::clipboard()->setText(keys.join(u'\n'));
}

void TForm1::downloadClick() {
  const QStringList keys = selectedKeys();
  if (keys.isEmpty()) return;
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Download to"), dialogFolder());
  if (folder.isEmpty()) return;
  lastFolder = folder;
  downloadKeys(keys, folder);
}

void TForm1::downloadKeys(const QStringList& keys, const QString& folder) {
  accountSettings();  // an incomplete account fails before anything is asked
  // The bar runs over the sizes the table shows; within an object, over its answer.
  // They are read from the selected rows, and only for other keys from the whole table.
  QHash<QString, std::int64_t> sizes;
  auto note = [&sizes](const QModelIndex& name) {
    sizes.insert(name.data().toString(), name.siblingAtColumn(1).data().toString().toLongLong());
  };
  for (const QModelIndex& name : ListView1->selectionModel()->selectedRows(0)) note(name);
  const QAbstractItemModel* model = ListView1->model();
  for (const QString& key : keys) {
    if (sizes.contains(key)) continue;
    for (int row = 0; row < model->rowCount(); ++row)
      if (model->index(row, 0).data().toString() == key) note(model->index(row, 0));
  }
  std::int64_t total = 0;
  for (const QString& key : keys) total += sizes.value(key);
  barScale = progressScale(total);
  ProgressBar1->setMaximum(static_cast<int>(total / barScale));
  ProgressBar1->setMinimum(0);
  ProgressBar1->setValue(0);

  std::int64_t done = 0;
  qsizetype saved = 0;
  qsizetype skipped = 0;  // files the user chose to keep
  QList<BatchFailure> failures;
  std::optional<bool> replaceAll;
  for (const QString& key : keys) {
    const std::string relative = bucketdesk::safeRelativePath(key.toStdString());
    const QString shown = QDir(folder).filePath(QString::fromStdString(relative));
    bucketdesk::DownloadOptions options;
    options.keepPartial = false;  // the window offers no resume
    if (!relative.empty() && present(shown)) {
      if (!askToReplace(shown + QStringLiteral(" already exists. Replace it?"), replaceAll)) {
        ++skipped;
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
  showMessage(this, batchIcon(failures, skipped),
              batchSummary(QStringLiteral("Downloaded"), QStringLiteral("file"), saved, keys.size(), failures,
                           {skipped, QStringLiteral("it exists already"), QStringLiteral("they exist already")}));
}

void TForm1::deleteClick() {
  const QStringList keys = selectedKeys();
  if (keys.isEmpty()) return;
  // The rows, followed through the removals before them.
  QList<QPersistentModelIndex> rows;
  for (const QModelIndex& name : selectedNames()) rows << QPersistentModelIndex(name);
  const bucketdesk::Settings& account = accountSettings();
  const QString bucket = QString::fromStdString(account.bucket);
  const QString question = keys.size() == 1 ? QStringLiteral("Delete 1 object from %1?").arg(bucket)
                                            : QStringLiteral("Delete %1 objects from %2?").arg(keys.size()).arg(bucket);
  QMessageBox box(QMessageBox::Question, programTitle(), question, QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  fitTitle(box);
  if (box.exec() != QMessageBox::Yes) return;

  ProgressBar1->setMaximum(static_cast<int>(keys.size()));
  ProgressBar1->setMinimum(0);
  ProgressBar1->setValue(0);
  qsizetype deleted = 0;
  QList<BatchFailure> failures;
  for (qsizetype i = 0; i < keys.size(); ++i) {
    const QString& key = keys[i];
    const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
    try {
      storage->deleteFile(account.bucket, key.toStdString());
      ++deleted;
      if (rows[i].isValid()) ListView1->model()->removeRows(rows[i].row(), 1);
    } catch (const bucketdesk::TransferCancelled&) {
      throw;
    } catch (const bucketdesk::StorageError& failure) {
      failures << BatchFailure{key, QString::fromUtf8(failure.what())};
    }
    ProgressBar1->setValue(ProgressBar1->value() + 1);
  }
  ProgressBar1->setValue(0);
  showMessage(this, batchIcon(failures, 0),
              batchSummary(QStringLiteral("Deleted"), QStringLiteral("object"), deleted, keys.size(), failures));
}
