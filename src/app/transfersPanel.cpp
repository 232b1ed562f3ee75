/*
 * Shows the window's transfers in a table, with totals above it and buttons to pause, resume,
 * cancel, retry and clear them. The model keeps only file numbers, in the order the transfers were
 * added, and reads each record and state from WindowTransfers when a cell is drawn. A timer,
 * started when a transfer is added or changes state, calls the panel's refresh(), which updates
 * the model, then the totals, then the actions, and stops the timer once nothing is unfinished.
 * Removing a row takes it off the list only; the record stays with WindowTransfers.
 */
#include "transfersPanel.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Unit1.h"

using bucketdesk::TransferRecord;
using bucketdesk::TransferState;

namespace {

// How often the panel follows the records while transfers run.
constexpr int kRefreshMilliseconds = 250;

// Paused and Retrying are not ended: such transfers can still go on, so they keep the timer
// running and are not removed by Clear Finished or by the limit on finished rows.
bool ended(TransferState state) {
  return state == TransferState::Done || state == TransferState::Failed || state == TransferState::Cancelled;
}

// The bytes per second of a transfer over its own time so far; 0 before it started.
double rateOf(const TransferRecord& record) {
  // A default time point marks a transfer that has not started. An ended one is measured up to its
  // end, so its rate stands still: 10,485,760 bytes in 4 s stay 2,621,440 bytes per second, where
  // the current time would let it sink.
  if (record.start == TransferRecord::Clock::time_point{} || record.bytes <= 0) return 0;
  const auto until = ended(record.state) ? record.end : TransferRecord::Clock::now();
  const double seconds = std::chrono::duration<double>(until - record.start).count();
  return seconds > 0 ? static_cast<double>(record.bytes) / seconds : 0;
}

// The fraction of a byte is cut off. tr() is called through TransfersPanel because a free function
// has no translation context of its own.
QString rateText(double rate) { return TransfersPanel::tr("%1/s").arg(binarySizeText(static_cast<std::int64_t>(rate))); }

// The progress cell: a bar of the done per thousand, empty while the size is unknown.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int done = index.data(TransfersModel::ProgressRole).toInt();
    // The model gives -1 for a size not known and for a failed transfer; the cell is then painted
    // as plain text, which the model leaves empty.
    if (done < 0) return QStyledItemDelegate::paint(painter, option, index);
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 1000;
    bar.progress = done;
    bar.text = index.data().toString();
    bar.textVisible = true;
    // Qt 6 styles read the bar's direction from this state flag; without it the bar would be drawn
    // as a vertical one.
    bar.state = option.state | QStyle::State_Horizontal;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  }
};

}  // namespace

TransfersModel::TransfersModel(WindowTransfers& transfers, QObject* parent)
    : QAbstractTableModel(parent), transfers(transfers) {}

// A table's cells have no children, so a valid parent has no rows; views and proxies rely on this.
int TransfersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int TransfersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QString TransfersModel::stateText(TransferState state, WindowTransfers::Clock::time_point retryAt) {
  switch (state) {
    case TransferState::Queued:
      return tr("queued");
    case TransferState::Running:
      return tr("running");
    case TransferState::Retrying: {
      if (retryAt == WindowTransfers::Clock::time_point{}) return tr("retrying");
      // Rounded up and held at zero: 2.3 s to go reads "retrying in 3 s", and a moment already
      // past reads 0 and not a negative number.
      const double seconds = std::chrono::duration<double>(retryAt - WindowTransfers::Clock::now()).count();
      return tr("retrying in %1 s").arg(std::max(0, static_cast<int>(std::ceil(seconds))));
    }
    case TransferState::Paused:
      return tr("paused");
    case TransferState::Done:
      return tr("done");
    case TransferState::Failed:
      return tr("failed");
    case TransferState::Cancelled:
      return tr("cancelled");
  }
  return {};
}

// Goes from the row to its file number and from there to the record, its origin and its state,
// then answers by role. FileRole is answered first, as it needs only the number.
QVariant TransfersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const std::size_t file = fileAt(index.row());
  if (role == FileRole) return QVariant::fromValue(static_cast<qulonglong>(file));
  const TransferRecord& record = transfers.record(file);
  const WindowTransfers::Origin& origin = transfers.originOf(file);
  const TransferState state = transfers.state(file);
  const bool upload = record.direction == bucketdesk::WorkMode::Write;
  // A finished transfer of known size counts as its full size, whatever the byte counter says, so
  // its bar ends at the full mark.
  const std::int64_t bytes = state == TransferState::Done && record.size >= 0 ? record.size : record.bytes;
  // A failed transfer shows no bar: what it sent before it failed is not in the bucket.
  const bool measured = record.size >= 0 && state != TransferState::Failed;
  if (role == ProgressRole) {
    if (index.column() != ProgressColumn || !measured) return -1;
    // Thousandths of the size: 1,536 of 4,096 bytes give 375. An empty file is handled apart, as
    // it would divide by zero: 1000 once done and 0 before. The clamp holds the bar at its end
    // should more bytes be counted than the size.
    return record.size == 0 ? (state == TransferState::Done ? 1000 : 0)
                            : static_cast<int>(std::clamp<std::int64_t>(bytes * 1000 / record.size, 0, 1000));
  }
  if (role == Qt::DecorationRole && index.column() == DirectionColumn)
    return QApplication::style()->standardIcon(upload ? QStyle::SP_ArrowUp : QStyle::SP_ArrowDown);
  if (role == Qt::ToolTipRole) {
    switch (index.column()) {
      case NameColumn:
        return origin.localPath.isEmpty() ? QString::fromStdString(record.name)
                                          : QString::fromStdString(record.name) + u'\n' + origin.localPath;
      case SizeColumn:
        return record.size >= 0 ? exactSizeText(record.size) : QVariant();
      case ErrorColumn:
        return QString::fromStdString(record.lastError);
      default:
        return {};
    }
  }
  if (role == Qt::TextAlignmentRole && (index.column() == SizeColumn || index.column() == RateColumn))
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case NameColumn:
      return QString::fromStdString(record.name);
    case DirectionColumn:
      return upload ? tr("Upload") : tr("Download");
    case SizeColumn:
      return record.size >= 0 ? binarySizeText(record.size) : QString();
    case ProgressColumn:
      // Whole percents, rounded down, so 999 of 1,000 bytes read 99% and 100% appears only when
      // all bytes are counted. An empty file shows a bar without text.
      return measured && record.size > 0 ? QStringLiteral("%1%").arg(bytes * 100 / record.size) : QString();
    case RateColumn: {
      // rateOf() divides by the time since the start, which goes on while a transfer is paused or
      // waits to retry; those states show no rate, as theirs would only sink.
      const double rate = state == TransferState::Running || state == TransferState::Done ? rateOf(record) : 0;
      return rate > 0 ? rateText(rate) : QString();
    }
    case StateColumn:
      return stateText(state, transfers.retryAt(file));
    case ErrorColumn:
      // A failure's reason; while retrying, the transient one that is being tried again.
      return state == TransferState::Failed || state == TransferState::Cancelled || state == TransferState::Retrying
                 ? QString::fromStdString(record.lastError)
                 : QString();
    case AccountColumn: {
      // A transfer without an account leaves the cell empty; this test has to come before the
      // account is read.
      if (!origin.account) return {};
      const QString bucket = QString::fromStdString(origin.account->bucket);
      return origin.account->profile.empty() ? bucket
                                              : tr("%1 (%2)").arg(bucket, QString::fromStdString(origin.account->profile));
    }
    default:
      return {};
  }
}

QVariant TransfersModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case NameColumn:
      return tr("Name");
    case DirectionColumn:
      return tr("Direction");
    case SizeColumn:
      return tr("Size");
    case ProgressColumn:
      return tr("Progress");
    case RateColumn:
      return tr("Rate");
    case StateColumn:
      return tr("State");
    case ErrorColumn:
      return tr("Error");
    case AccountColumn:
      return tr("Bucket");
    default:
      return {};
  }
}

// Brings the rows in line with WindowTransfers: adds the files that are new since the last call,
// drops the oldest finished ones above the limit, and has the views read all cells again.
void TransfersModel::refresh() {
  const std::size_t count = transfers.size();
  if (count > known) {
    // The range includes its last row. With 5 rows shown, 7 files known and 10 now present, rows 5
    // to 7 are inserted. There can be fewer rows than known files, because removed ones are still
    // counted in known.
    beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(count - known) - 1);
    for (std::size_t file = known; file < count; ++file) rows.push_back(file);
    endInsertRows();
    // Moves on even though rows may be removed later; this is what keeps a cleared file from
    // coming back at the next refresh.
    known = count;
  }
  // The oldest finished rows go past the most kept.
  std::size_t finished = 0;
  for (std::size_t file : rows) finished += ended(transfers.state(file));
  std::vector<int> gone;
  // Rows are in the order the files were added, so walking from the top meets the oldest first.
  // Two finished rows above the limit mark the first two finished ones; unfinished rows between
  // them are passed over and stay.
  for (std::size_t row = 0; row < rows.size() && finished > kMostFinished; ++row)
    if (ended(transfers.state(rows[row]))) {
      gone.push_back(static_cast<int>(row));
      --finished;
    }
  removeRows(std::move(gone));
  // Records change without telling the model, so the whole table is announced as changed. An empty
  // table is left out, as it has no first or last cell to name.
  if (!rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

// Takes row numbers, not file numbers, and each at most once: a repeated number would erase the
// row that moved into its place. Each row is announced on its own, so the views keep the selection
// of the others.
void TransfersModel::removeRows(std::vector<int> rowsGone) {
  // From the bottom, so that the rows above keep their numbers.
  std::sort(rowsGone.begin(), rowsGone.end(), std::greater<>());
  for (int row : rowsGone) {
    beginRemoveRows({}, row, row);
    rows.erase(rows.begin() + row);
    endRemoveRows();
  }
}

void TransfersModel::clearFinished() {
  std::vector<int> gone;
  for (std::size_t row = 0; row < rows.size(); ++row)
    if (ended(transfers.state(rows[row]))) gone.push_back(static_cast<int>(row));
  removeRows(std::move(gone));
}

// Finds the rows of the given file numbers; a number that is no longer listed is ignored.
void TransfersModel::remove(const std::vector<std::size_t>& files) {
  std::vector<int> gone;
  for (std::size_t row = 0; row < rows.size(); ++row)
    if (std::find(files.begin(), files.end(), rows[row]) != files.end()) gone.push_back(static_cast<int>(row));
  removeRows(std::move(gone));
}

// Files added since the last refresh() have no row yet and count as unfinished, whatever their
// state.
bool TransfersModel::anyUnfinished() const {
  return known < transfers.size() ||
         std::any_of(rows.begin(), rows.end(), [this](std::size_t file) { return !ended(transfers.state(file)); });
}

// Seconds and minutes are rounded up, hours shown to one decimal: 0.2 s reads 1 s, 61 s reads 2
// min and 5,400 s reads 1.5 h.
QString TransfersModel::timeLeftText(double seconds) {
  if (seconds < 60) return tr("about %1 s left").arg(std::max(1, static_cast<int>(std::ceil(seconds))));
  if (seconds < 3600) return tr("about %1 min left").arg(static_cast<int>(std::ceil(seconds / 60)));
  return tr("about %1 h left").arg(QString::number(seconds / 3600, 'f', 1));
}

// Sums over the rows listed, so cleared files no longer count. With one file of 100 bytes done,
// one at 50 of 200 and one of 300 failed, it tells 1 of 3 files and 150 of 300 bytes: the failed
// one stays in the number of files but not in the bytes. Rate and time left follow only while
// something is running.
QString TransfersModel::totalsText() const {
  std::size_t done = 0;
  std::int64_t bytes = 0, total = 0;
  bool running = false;
  for (std::size_t file : rows) {
    const TransferRecord& record = transfers.record(file);
    const TransferState state = transfers.state(file);
    if (state == TransferState::Done) ++done;
    // Paused ones move no bytes: with only those left there is no rate to tell.
    if (!ended(state) && state != TransferState::Paused) running = true;
    // Failed and cancelled files are not to come: their bytes are out of the totals.
    if (state == TransferState::Failed || state == TransferState::Cancelled) continue;
    // An unknown size is negative and counts as 0. The bytes are held to the size as well, so the
    // part done cannot pass the total.
    const std::int64_t size = std::max<std::int64_t>(record.size, 0);
    total += size;
    bytes += state == TransferState::Done ? size : std::min(record.bytes, size);
  }
  QString text = rows.size() == 1 ? tr("%1 of 1 file").arg(done) : tr("%1 of %2 files").arg(done).arg(rows.size());
  text = tr("%1, %2 of %3").arg(text, binarySizeText(bytes), binarySizeText(total));
  if (!running) return text;
  const double rate = transfers.accounting().rate();
  // Also keeps the division for the time left below from a zero rate.
  if (rate <= 0) return text;
  text = tr("%1, %2").arg(text, rateText(rate));
  if (total > bytes) text = tr("%1, %2").arg(text, timeLeftText(static_cast<double>(total - bytes) / rate));
  return text;
}

// Builds the actions, the buttons, the table and the connections. The actions start disabled, and
// updateActions() alone turns them on, from the states and the selection.
TransfersPanel::TransfersPanel(WindowTransfers& transfers, QWidget* parent)
    : QDockWidget(tr("Transfers"), parent), model(new TransfersModel(transfers, this)), transfers(transfers) {
  setObjectName(QStringLiteral("TransfersPanel"));
  setAccessibleName(tr("Transfers"));
  setAccessibleDescription(tr("Every file uploaded or downloaded, its progress and its state"));
  setAllowedAreas(Qt::BottomDockWidgetArea | Qt::TopDockWidgetArea);
  auto* body = new QWidget(this);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(4, 2, 4, 4);
  layout->setSpacing(2);

  auto newAction = [this](const char* name, const QString& text, const QString& description) {
    auto* action = new QAction(text, this);
    action->setObjectName(QLatin1String(name));
    action->setStatusTip(description);
    action->setToolTip(text);
    action->setEnabled(false);
    return action;
  };
  PauseAllAction = newAction("PauseAllAction", tr("Pause All"), tr("Pause every transfer that has not ended"));
  ResumeAllAction = newAction("ResumeAllAction", tr("Resume All"), tr("Resume every paused transfer"));
  ClearFinishedAction = newAction("ClearFinishedAction", tr("Clear Finished"),
                                  tr("Remove the transfers that ended from the list"));
  RetryAction = newAction("RetryAction", tr("Retry"), tr("Transfer the selected failed or cancelled files again"));
  CancelAction = newAction("CancelAction", tr("Cancel"), tr("Stop the selected transfers, keeping nothing of them"));
  PauseAction = newAction("PauseAction", tr("Pause"), tr("Pause the selected transfers"));
  ResumeAction = newAction("ResumeAction", tr("Resume"), tr("Resume the selected paused transfers"));
  ShowInBucketAction = newAction("ShowInBucketAction", tr("Show in Bucket"),
                                 tr("Show the selected transfer's object in its folder of the bucket"));
  OpenFolderAction = newAction("OpenFolderAction", tr("Open Folder"),
                               tr("Open the folder of the selected download in the file manager"));

  auto* top = new QHBoxLayout;
  TotalsLabel = new QLabel(body);
  TotalsLabel->setObjectName(QStringLiteral("TotalsLabel"));
  TotalsLabel->setAccessibleName(tr("Totals"));
  TotalsLabel->setAccessibleDescription(tr("The files and bytes done of all, the rate and the time left"));
  top->addWidget(TotalsLabel, 1);
  auto addButton = [body](QBoxLayout* row, QAction* action) {
    auto* button = new QToolButton(body);
    // Names the button after its action: "RetryAction" gives "RetryButton".
    button->setObjectName(action->objectName().replace(QLatin1String("Action"), QLatin1String("Button")));
    button->setDefaultAction(action);
    button->setAccessibleName(action->text());
    button->setAccessibleDescription(action->statusTip());
    row->addWidget(button);
  };
  for (QAction* action : {RetryAction, CancelAction, PauseAction, ResumeAction, ShowInBucketAction, OpenFolderAction})
    addButton(top, action);
  top->addSpacing(12);
  for (QAction* action : {PauseAllAction, ResumeAllAction, ClearFinishedAction}) addButton(top, action);
  layout->addLayout(top);

  TransfersView = new QTableView(body);
  TransfersView->setObjectName(QStringLiteral("TransfersView"));
  TransfersView->setAccessibleName(tr("Transfers"));
  TransfersView->setAccessibleDescription(tr("One row per file: name, direction, size, progress, rate, state, error, bucket"));
  TransfersView->setModel(model);
  TransfersView->setSelectionBehavior(QAbstractItemView::SelectRows);
  TransfersView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  TransfersView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TransfersView->setShowGrid(false);
  TransfersView->setWordWrap(false);
  TransfersView->verticalHeader()->hide();
  TransfersView->verticalHeader()->setDefaultSectionSize(TransfersView->fontMetrics().height() + 6);
  TransfersView->horizontalHeader()->setStretchLastSection(true);
  // The view does not take ownership of a delegate; having the view as its parent is what frees
  // it.
  TransfersView->setItemDelegateForColumn(TransfersModel::ProgressColumn, new ProgressDelegate(TransfersView));
  const QList<std::pair<int, int>> widths = {{TransfersModel::NameColumn, 220}, {TransfersModel::DirectionColumn, 90},
                                             {TransfersModel::SizeColumn, 80},  {TransfersModel::ProgressColumn, 110},
                                             {TransfersModel::RateColumn, 90},  {TransfersModel::StateColumn, 100},
                                             {TransfersModel::ErrorColumn, 240}};
  for (const auto& [column, width] : widths) TransfersView->setColumnWidth(column, width);
  // The view's own actions become its context menu. They are the same objects the buttons use, so
  // enabling or disabling one changes both.
  TransfersView->setContextMenuPolicy(Qt::ActionsContextMenu);
  TransfersView->addActions({RetryAction, CancelAction, PauseAction, ResumeAction, ShowInBucketAction, OpenFolderAction});
  layout->addWidget(TransfersView, 1);
  setWidget(body);

  // The default way to open a folder; it is called through this member, so another function can be
  // put in its place.
  openFolder = [](const QUrl& folder) { QDesktopServices::openUrl(folder); };
  connect(RetryAction, &QAction::triggered, this, [this] {
    std::vector<std::size_t> files;
    for (std::size_t file : selectedFiles()) {
      const TransferState state = this->transfers.state(file);
      if (state == TransferState::Failed || state == TransferState::Cancelled) files.push_back(file);
    }
    // Asks idle() again, because a command may have begun since the button was last enabled.
    if (files.empty() || !retry || (idle && !idle())) return;
    retry(files);
    // Rows retried on their records go on; those sent as new transfers have new rows.
    std::vector<std::size_t> replaced;
    // States are read again after retry() returns. If files 4 and 7 were retried and only 4 has
    // left its failed state, 4 keeps its row and the row of 7 is removed. A file that goes on with
    // its record must therefore have changed state before retry() returns.
    for (std::size_t file : files) {
      const TransferState state = this->transfers.state(file);
      if (state == TransferState::Failed || state == TransferState::Cancelled) replaced.push_back(file);
    }
    model->remove(replaced);
    refresh();
  });
  connect(ShowInBucketAction, &QAction::triggered, this, [this] {
    const std::vector<std::size_t> files = selectedFiles();
    if (files.size() == 1 && showInBucket && (!idle || idle())) showInBucket(files.front());
  });
  connect(OpenFolderAction, &QAction::triggered, this, [this] {
    const std::vector<std::size_t> files = selectedFiles();
    if (files.size() != 1) return;
    const QString path = this->transfers.originOf(files.front()).localPath;
    // absolutePath() leaves out the file's name: /data/in/a.txt opens /data/in.
    if (!path.isEmpty() && openFolder) openFolder(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  });
  // The buttons of the rows of the batch running, and of all of its rows.
  connect(CancelAction, &QAction::triggered, this, [this] { actOnSelected(&WindowTransfers::cancel); });
  connect(PauseAction, &QAction::triggered, this, [this] { actOnSelected(&WindowTransfers::pause); });
  connect(ResumeAction, &QAction::triggered, this, [this] { actOnSelected(&WindowTransfers::resume); });
  connect(PauseAllAction, &QAction::triggered, this, [this] {
    this->transfers.pauseAll();
    refresh();
  });
  connect(ResumeAllAction, &QAction::triggered, this, [this] {
    this->transfers.resumeAll();
    refresh();
  });
  connect(ClearFinishedAction, &QAction::triggered, this, [this] {
    model->clearFinished();
    refresh();
  });
  connect(TransfersView->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TransfersPanel::updateActions);

  // While transfers run the rows follow their records; at rest the panel stays still.
  ticks.setInterval(kRefreshMilliseconds);
  connect(&ticks, &QTimer::timeout, this, &TransfersPanel::refresh);
  connect(&transfers, &WindowTransfers::added, this, [this] {
    // Starting a running QTimer sets its interval back to the beginning, so signals that come
    // faster than every 250 ms would keep it from ever firing. Hence the test, here and below.
    if (!ticks.isActive()) ticks.start();
  });
  connect(&transfers, &WindowTransfers::stateChanged, this, [this] {
    if (!ticks.isActive()) ticks.start();
  });
  refresh();
}

// Returns file numbers in table order; the selection model gives rows in the order they were
// selected. Unlike row numbers, these still name the same transfers after rows are removed.
std::vector<std::size_t> TransfersPanel::selectedFiles() const {
  QModelIndexList selected = TransfersView->selectionModel()->selectedRows(0);
  std::sort(selected.begin(), selected.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<std::size_t> files;
  for (const QModelIndex& index : selected) files.push_back(model->fileAt(index.row()));
  return files;
}

// Calls one WindowTransfers method for every selected file. The list is made before the first
// call, so a refresh caused by one of them does not disturb it. The results are not looked at; the
// refresh shows what came of them.
void TransfersPanel::actOnSelected(bool (WindowTransfers::*act)(std::size_t file)) {
  for (std::size_t file : selectedFiles()) (transfers.*act)(file);
  refresh();
}

// The model goes first, since the totals and the actions both read its rows. The timer is stopped
// last, so the final states are shown before the panel comes to rest.
void TransfersPanel::refresh() {
  model->refresh();
  TotalsLabel->setText(model->totalsText());
  // Passes the totals on only while a batch runs, so that clearing rows at rest does not announce
  // them.
  if (transfers.batchRunning()) emit totalsChanged(TotalsLabel->text());
  updateActions();
  if (!model->anyUnfinished()) ticks.stop();
}

// Works out every action's state anew, after each refresh and each change of the selection. Retry,
// cancel, pause and resume need only one fitting file among those selected; showing the object and
// opening the folder need exactly one file.
void TransfersPanel::updateActions() {
  const std::vector<std::size_t> files = selectedFiles();
  // Without an idle callback the window counts as free.
  const bool free = !idle || idle();
  bool retryable = false;
  for (std::size_t file : files) {
    const TransferState state = transfers.state(file);
    retryable = retryable || state == TransferState::Failed || state == TransferState::Cancelled;
  }
  RetryAction->setEnabled(retryable && free && retry);
  bool cancellable = false, pausable = false, resumable = false;
  for (std::size_t file : files) {
    // Only files on the runner can be cancelled, paused or resumed here; others are left out of
    // the count. One running and one paused file together enable all three actions.
    if (!transfers.onRunner(file)) continue;
    const TransferState state = transfers.state(file);
    cancellable = cancellable || !ended(state);
    pausable = pausable || (!ended(state) && state != TransferState::Paused);
    resumable = resumable || state == TransferState::Paused;
  }
  CancelAction->setEnabled(cancellable);
  PauseAction->setEnabled(pausable);
  ResumeAction->setEnabled(resumable);
  bool anyPausable = false, anyPaused = false;
  // The buttons for all transfers look at every listed row, whatever is selected.
  for (int row = 0; row < model->rowCount(); ++row) {
    const std::size_t file = model->fileAt(row);
    if (!transfers.onRunner(file)) continue;
    const TransferState state = transfers.state(file);
    anyPaused = anyPaused || state == TransferState::Paused;
    anyPausable = anyPausable || (!ended(state) && state != TransferState::Paused);
  }
  PauseAllAction->setEnabled(anyPausable);
  ResumeAllAction->setEnabled(anyPaused);
  ShowInBucketAction->setEnabled(files.size() == 1 && free && showInBucket);
  // The test for exactly one file has to come first, because front() on an empty list is
  // undefined. Uploads are left out even when they have a local path.
  OpenFolderAction->setEnabled(files.size() == 1 && transfers.record(files.front()).direction == bucketdesk::WorkMode::Read &&
                               !transfers.originOf(files.front()).localPath.isEmpty());
  bool anyEnded = false;
  for (int row = 0; row < model->rowCount() && !anyEnded; ++row) anyEnded = ended(transfers.state(model->fileAt(row)));
  ClearFinishedAction->setEnabled(anyEnded);
}
