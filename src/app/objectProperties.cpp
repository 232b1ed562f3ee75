// The selection's Properties (the service's stat of one object) and its download links.

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QVBoxLayout>

#include <array>

#include "Unit1.h"
#include "bucketOps.h"
#include "listingModel.h"

namespace {

// How long a copied download link works, in the order offered: an hour first.
constexpr std::array<std::int64_t, 3> kLinkLifetimes = {3600, 86400, 7 * 86400};
// Matched to kLinkLifetimes by position: copyLinkClick() uses one index for both, so a lifetime
// has to be added to both lists at the same place. QT_TRANSLATE_NOOP only marks the texts for
// translation; tr() translates them when the question is asked.
const char* const kLinkLifetimeNames[] = {QT_TRANSLATE_NOOP("TForm1", "1 hour"), QT_TRANSLATE_NOOP("TForm1", "1 day"),
                                          QT_TRANSLATE_NOOP("TForm1", "7 days")};

}  // namespace

// Does nothing unless exactly one row is selected and it is an object, not a folder. The stat is
// fetched before the first widget is made, so the dialog opens with its values already in place.
void TForm1::propertiesClick() {
  const std::vector<std::uint32_t> ids = listingModel->idsOf(selectedRanges());
  if (ids.size() != 1 || listingModel->isFolder(ids.front())) return;
  const std::string key = listingModel->keyOf(ids.front());
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  const bucketdesk::ObjectStat stat = bucketdesk::statObject(*storage, accountSettings().bucket, key);

  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("PropertiesDialog"));
  dialog.setWindowTitle(tr("Properties"));
  auto* form = new QFormLayout;
  // Read-only fields, so that each value can be selected and copied.
  auto addField = [&](const char* name, const QString& label, const QString& value) {
    auto* field = new QLineEdit(value, &dialog);
    field->setObjectName(QLatin1String(name));
    field->setReadOnly(true);
    field->setAccessibleName(label);
    // Shows the start of a value longer than its field; a line edit given a text otherwise puts
    // the cursor, and so the view, at its end.
    field->setCursorPosition(0);
    form->addRow(label, field);
  };
  addField("KeyField", tr("Key:"), QString::fromStdString(key));
  addField("SizeField", tr("Size:"), tr("%1 (%2)").arg(binarySizeText(stat.size), exactSizeText(stat.size)));
  addField("HashField", tr("Content hash:"), QString::fromStdString(stat.hash));
  addField("TypeField", tr("Media type:"), QString::fromStdString(stat.mediaType));
  // The service counts in units of 100 ns.
  addField("TimeField", tr("Uploaded:"), uploadTimeText(stat.putTime / 10'000'000));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  dialog.resize(qMax(dialog.sizeHint().width(), 520), dialog.sizeHint().height());
  // Blocks until the dialog is closed. The dialog lives on the stack and owns its fields and
  // buttons, so they go with it on return.
  dialog.exec();
}

// Collects the keys of the selected objects, asks once for a lifetime and puts a link for each key
// on the clipboard. Selected folders are passed over; with nothing else selected the command ends
// without a question.
void TForm1::copyLinkClick() {
  QStringList keys;
  for (std::uint32_t id : listingModel->idsOf(selectedRanges()))
    if (!listingModel->isFolder(id)) keys << QString::fromStdString(listingModel->keyOf(id));
  if (keys.isEmpty()) return;
  accountSettings();  // an incomplete account fails before anything is asked
  QStringList lifetimes;
  for (const char* name : kLinkLifetimeNames) lifetimes << tr(name);
  QInputDialog ask(this);
  ask.setWindowTitle(programTitle());
  ask.setLabelText(keys.size() == 1 ? tr("Copy a download link that works for:")
                                    : tr("Copy %1 download links that work for:").arg(keys.size()));
  ask.setComboBoxItems(lifetimes);
  ask.setTextValue(lifetimes.front());
  ask.setOkButtonText(QStringLiteral("OK"));
  // Cancelling returns before a client is made, and the clipboard keeps what it held.
  if (ask.exec() != QDialog::Accepted) return;
  // indexOf() gives -1 for a text that is not in the list, and the maximum turns that into 0, the
  // one-hour entry. "1 day" is at index 1 and so gives 86400 seconds.
  const auto chosen = std::max<qsizetype>(0, lifetimes.indexOf(ask.textValue()));
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  // A clock set on the window replaces the client's own, and has to be in place before the first
  // downloadLink() call below.
  if (linkClock) storage->clock = linkClock;
  QStringList links;
  for (const QString& key : keys)
    links << QString::fromStdString(storage->downloadLink(key.toStdString(), kLinkLifetimes[chosen]));
  QGuiApplication::clipboard()->setText(links.join(u'\n'));
  // The status bar says it once the command has ended.
  doneText = keys.size() == 1
                 ? tr("Copied a download link that works for %1.").arg(lifetimes[chosen])
                 : tr("Copied %1 download links that work for %2.").arg(keys.size()).arg(lifetimes[chosen]);
}
