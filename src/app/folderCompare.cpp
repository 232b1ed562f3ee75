// "Compare with folder…": what a sync of a local folder up into the bucket would send,
// and "Upload changes" to send it.

#include <QFile>
#include <QLocale>
#include <QPushButton>

#include <string>

#include "Unit1.h"
#include "storageUtils.h"
#include "sync.h"

namespace {

// The most keys the box lists; the rest are counted.
constexpr qsizetype kListedKeys = 1000;

}  // namespace

void TForm1::compareWithFolderClick() {
  const QStringList folder = askForPaths(PathKind::Folder, tr("Compare with folder"));
  // An empty answer means no folder was chosen, and nothing is compared.
  if (!folder.isEmpty()) compareWithFolder(folder.front());
}

// Runs sync() as a dry run whose callbacks gather the files to send, shows the result, and on
// request passes the same batch to uploadBatch(). The comparison is not repeated before the
// upload.
void TForm1::compareWithFolder(const QString& folder) {
  const std::unique_ptr<bucketdesk::TStorageClient> listing = newClient();
  // A dry run: nothing is transferred, so no runner.
  const std::unique_ptr<bucketdesk::TStorageClient> deletes = newClient();
  bucketdesk::SyncOptions options;
  options.direction = bucketdesk::SyncDirection::Up;
  options.bucket = accountSettings().bucket;
  options.folder = QFile::encodeName(folder).toStdString();
  // The folder is compared with the prefix being viewed, not always with the whole bucket.
  options.prefix = viewedPrefix().toStdString();
  options.dryRun = true;
  // The listing's requests call pollEvents(), which belongs on this thread.
  options.readAhead = false;

  bucketdesk::UploadBatch changes;
  QList<BatchFailure> failures;
  QStringList listed;
  bucketdesk::SyncReport report;
  // Steps other than uploads are left out of the batch. changes takes every upload, while listed
  // stops at kListedKeys, so a long list shortens the box's details and not the upload.
  report.step = [&](const bucketdesk::SyncStep& step) {
    if (step.action != bucketdesk::SyncAction::Upload) return;
    changes.files.push_back({step.path, step.key, step.size});
    if (listed.size() < kListedKeys) listed << QString::fromStdString(step.key);
  };
  // Kept in two forms: changes.problems goes with the batch, failures supplies the box's text and
  // is handed to uploadBatch() too.
  report.failure = [&](const std::string& key, const std::string& reason) {
    changes.problems.push_back({key, reason});
    failures << BatchFailure{QString::fromStdString(key), QString::fromStdString(reason)};
  };
  // The callbacks refer to the local variables above and must be set before this call; the text
  // below relies on what they gathered.
  const bucketdesk::SyncCounts counts = bucketdesk::sync(*listing, nullptr, *deletes, options, report);

  const QLocale locale;
  const QString where = options.prefix.empty() ? tr("the bucket")
                                               : tr("\"%1\"").arg(QString::fromStdString(options.prefix));
  QString text;
  // The wording follows the unchanged count, so one unchanged file gets "is" and 0 or 5 get "are".
  if (changes.files.empty())
    text = tr("Nothing to upload: the %1 files of %2 are in %3 as they are.")
               .arg(locale.toString(static_cast<qulonglong>(counts.unchanged)), folder, where);
  else
    text = (counts.unchanged == 1
                ? tr("%1 of the files in %2 are new or changed (%3) and would be uploaded to %4; %5 is unchanged.")
                : tr("%1 of the files in %2 are new or changed (%3) and would be uploaded to %4; %5 are unchanged."))
               .arg(locale.toString(static_cast<qulonglong>(changes.files.size())), folder,
                    locale.formattedDataSize(changes.totalBytes()), where,
                    locale.toString(static_cast<qulonglong>(counts.unchanged)));
  if (!failures.isEmpty())
    text += tr(" %1 cannot be compared.").arg(locale.toString(static_cast<qulonglong>(failures.size())));
  QMessageBox box(changes.files.empty() ? QMessageBox::Information : QMessageBox::Question, programTitle(), text,
                  QMessageBox::NoButton, this);
  QStringList details = listed;
  // With 1,200 files to upload, 1,000 keys are listed and this line says "… and 200 more".
  if (static_cast<qsizetype>(changes.files.size()) > listed.size())
    details << tr("… and %1 more").arg(static_cast<qsizetype>(changes.files.size()) - listed.size());
  for (const BatchFailure& failure : failures) details << tr("%1: %2").arg(failure.name, failure.reason);
  if (!details.isEmpty()) box.setDetailedText(details.join(u'\n'));
  // Stays null when there is nothing to send, which the check after exec() relies on.
  QPushButton* upload = nullptr;
  if (!changes.files.empty()) {
    upload = box.addButton(tr("Upload changes"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(upload);
  } else {
    box.addButton(QMessageBox::Ok);
    plainOkButton(box);
  }
  fitTitle(box);
  box.exec();
  // Cancel, or closing the box in another way, ends here as well.
  if (!upload || box.clickedButton() != upload) return;
  uploadBatch(changes, failures, true);
}
