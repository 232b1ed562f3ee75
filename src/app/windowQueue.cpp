#include "windowQueue.h"

#include <QFile>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <tuple>

#include "Unit1.h"
#include "errors.h"
#include "keyring.h"
#include "uploadBatch.h"
#include "windowTransfers.h"

namespace {

std::string localName(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The account of profile with bucket chosen (none: the profile's own); raises what is
// missing or wrong with the profile.
bucketdesk::Settings accountOf(const std::string& profile, const std::string& bucket) {
  bucketdesk::Settings account = bucketdesk::keyring::loadAccountSettings(std::nullopt, profile);
  if (!bucket.empty()) bucketdesk::useBucket(account, bucket);
  return account;
}

}  // namespace

WindowQueue::WindowQueue(TForm1& form, std::string path)
    : QObject(&form), form(form), transfers(*form.transfers), kept(std::move(path)) {
  saveTimer.setSingleShot(true);
  connect(&saveTimer, &QTimer::timeout, this, [this] {
    if (!kept.saveIfDue()) saveTimer.start(bucketdesk::TransferQueue::kSaveInterval);
  });
  kept.onSaveWaiting = [this](std::chrono::milliseconds delay) { saveTimer.start(delay); };
  connect(&transfers, &WindowTransfers::added, this, &WindowQueue::added);
  connect(&transfers, &WindowTransfers::stateChanged, this, &WindowQueue::changed);
  // The form may outlive this queue, or go first as its parent.
  form.keepOnClose = [self = QPointer<WindowQueue>(this)](bool keep) {
    if (self) self->keepStopped(keep);
  };
}

WindowQueue::~WindowQueue() {
  kept.onSaveWaiting = {};
  if (kept.unsaved()) saveNow();
}

void WindowQueue::saveNow() {
  try {
    kept.save();
  } catch (const bucketdesk::FileError&) {
    // Kept in problem(); the next change tries again.
  }
}

void WindowQueue::added(std::size_t file) {
  const WindowTransfers::Origin& origin = transfers.originOf(file);
  const bucketdesk::TransferRecord& record = transfers.record(file);
  // A transfer of the file taken up again is the same entry.
  const auto sameFile = [&](std::uint64_t id) {
    const bucketdesk::QueueEntry* entry = kept.find(id);
    return entry && entry->key == origin.key && entry->direction == record.direction &&
           entry->localPath == localName(origin.localPath);
  };
  auto adopted = std::find_if(adopting.begin(), adopting.end(), sameFile);
  if (adopted != adopting.end()) {
    entryOf[file] = *adopted;
    // Paused when the window went: it waits for Resume, with what it had sent or received.
    if (kept.find(*adopted)->state == bucketdesk::QueueState::Paused) transfers.pause(file);
    adopting.erase(adopted);
    return;
  }
  // A failed one sent again (Retry) replaces its entry, so that once done it does not come
  // back failed at the next start.
  auto failed = std::find_if(entryOf.begin(), entryOf.end(), [&](const auto& earlier) {
    const bucketdesk::QueueEntry* entry = kept.find(earlier.second);
    return transfers.state(earlier.first) == bucketdesk::TransferState::Failed && sameFile(earlier.second) &&
           origin.account && entry->profile == origin.account->profile && entry->bucket == origin.account->bucket;
  });
  if (failed != entryOf.end()) {
    kept.remove(failed->second);
    entryOf.erase(failed);
  }
  bucketdesk::QueueEntry entry;
  entry.direction = record.direction;
  entry.localPath = localName(origin.localPath);
  entry.key = origin.key;
  if (origin.account) {
    entry.profile = origin.account->profile;
    entry.bucket = origin.account->bucket;
  }
  entry.overwrite = origin.overwrite;
  entry.folder = localName(origin.folder);
  entry.below = origin.below;
  entry.size = record.size;
  if (record.direction == bucketdesk::WorkMode::Write) {
    // What the file is now: a later start sends it only when it is still that.
    if (auto identity = bucketdesk::fileIdentity(entry.localPath)) {
      entry.size = identity->size;
      entry.modifiedNs = identity->modifiedNs;
    }
  }
  entryOf[file] = kept.add(std::move(entry));
}

void WindowQueue::changed(std::size_t file) {
  auto found = entryOf.find(file);
  if (found == entryOf.end()) return;
  const bucketdesk::TransferRecord& record = transfers.record(file);
  switch (transfers.state(file)) {
    case bucketdesk::TransferState::Queued:
      break;
    case bucketdesk::TransferState::Running:
    case bucketdesk::TransferState::Retrying:
      kept.setState(found->second, bucketdesk::QueueState::Running);
      break;
    case bucketdesk::TransferState::Paused:
      kept.setState(found->second, bucketdesk::QueueState::Paused);
      break;
    case bucketdesk::TransferState::Failed:
      kept.setState(found->second, bucketdesk::QueueState::Failed, record.lastError);
      break;
    case bucketdesk::TransferState::Cancelled:
      if (keeping) break;  // kept as it was, for the next start
      [[fallthrough]];
    case bucketdesk::TransferState::Done:
      kept.remove(found->second);
      entryOf.erase(found);
      break;
  }
}

void WindowQueue::showFailed(const bucketdesk::QueueEntry& entry, const std::string& reason) {
  // Shown as it failed, with the account it was queued for; Retry in the panel sends it
  // again there (or to the account shown, when its profile is unusable now).
  std::shared_ptr<const bucketdesk::Settings> account;
  try {
    account = std::make_shared<const bucketdesk::Settings>(accountOf(entry.profile, entry.bucket));
  } catch (const std::exception&) {
  }
  WindowTransfers::Origin origin{entry.key, QFile::decodeName(entry.localPath.c_str()), std::move(account),
                                 QFile::decodeName(entry.folder.c_str()), entry.below, entry.overwrite};
  adopting.push_back(entry.id);
  transfers.addFailed(std::move(origin), entry.direction, entry.size, reason);
  std::erase(adopting, entry.id);
}

void WindowQueue::keepHandedOver(const QStringList& paths) {
  std::vector<std::string> localPaths;
  for (const QString& path : paths) localPaths.push_back(localName(path));
  const bucketdesk::UploadBatch batch = bucketdesk::collectUploads(localPaths);
  bucketdesk::Settings account;
  try {
    account = form.accountSettings();
  } catch (const std::exception&) {
    return;  // the upload itself says what is missing
  }
  for (const bucketdesk::UploadItem& item : batch.files) {
    bucketdesk::QueueEntry entry;
    entry.localPath = item.path;
    entry.key = form.uploadKey(item.key);
    entry.profile = account.profile;
    entry.bucket = account.bucket;
    auto identity = bucketdesk::fileIdentity(item.path);
    if (!identity) continue;
    entry.size = identity->size;
    entry.modifiedNs = identity->modifiedNs;
    adopting.push_back(kept.add(std::move(entry)));
  }
  saveNow();
}

void WindowQueue::resume() {
  kept.load();
  // What the load found (failures, running ones queued again) is in the file at once.
  if (kept.unsaved()) saveNow();
  if (!kept.problem().empty())
    showMessage(&form, QMessageBox::Warning, QString::fromStdString(kept.problem()));
  // One batch per account, bucket, direction and download folder, in the order first met;
  // those with paused transfers last, since a batch waits for its paused ones to be resumed.
  using Group = std::tuple<std::string, std::string, bucketdesk::WorkMode, std::string, std::string, bool>;
  std::vector<Group> order;
  std::map<Group, std::vector<bucketdesk::QueueEntry>> groups;
  for (const bucketdesk::QueueEntry& entry : kept.entries()) {
    // Handed over since the start: their own batch is on its way.
    if (std::find(adopting.begin(), adopting.end(), entry.id) != adopting.end()) continue;
    if (entry.state == bucketdesk::QueueState::Failed) {
      showFailed(entry, entry.reason);
      continue;
    }
    Group group{entry.profile, entry.bucket, entry.direction, entry.folder, entry.below, entry.overwrite};
    if (!groups.count(group)) order.push_back(group);
    groups[group].push_back(entry);
  }
  std::stable_partition(order.begin(), order.end(), [&](const Group& group) {
    return std::none_of(groups[group].begin(), groups[group].end(),
                        [](const bucketdesk::QueueEntry& entry) { return entry.state == bucketdesk::QueueState::Paused; });
  });
  for (const Group& group : order) {
    const auto& [profile, bucket, direction, folder, below, overwrite] = group;
    const std::vector<bucketdesk::QueueEntry>& entries = groups[group];
    for (const auto& entry : entries) adopting.push_back(entry.id);
    form.dispatch([&] {
      // Against the account and bucket they were queued for, whatever is shown now.
      bucketdesk::Settings account;
      try {
        account = accountOf(profile, bucket);
      } catch (const std::exception& failure) {
        // Their profile is gone or incomplete: they fail with the reason instead of coming back each start.
        for (const auto& entry : entries) {
          kept.setState(entry.id, bucketdesk::QueueState::Failed, failure.what());
          showFailed(entry, failure.what());
        }
        return;
      }
      form.commandSettings = account;
      if (direction == bucketdesk::WorkMode::Write) {
        bucketdesk::UploadBatch batch;
        for (const auto& entry : entries) batch.files.push_back({entry.localPath, entry.key, entry.size});
        form.uploadBatch(batch, {}, overwrite);
      } else {
        QStringList keys;
        QHash<QString, std::int64_t> sizes;
        for (const auto& entry : entries) {
          keys << QString::fromStdString(entry.key);
          if (entry.size >= 0) sizes.insert(keys.back(), entry.size);
        }
        form.downloadKeys(keys, QFile::decodeName(folder.c_str()), below, &sizes);
      }
    });
    for (const auto& entry : entries) std::erase(adopting, entry.id);
  }
}
