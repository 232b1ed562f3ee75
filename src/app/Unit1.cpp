#include "Unit1.h"

#include "bucketOps.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QTableView>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "accountDialog.h"
#include "appIcon.h"
#include "errors.h"
#include "folders.h"
#include "folderView.h"
#include "keyring.h"
#include "listingModel.h"
#include "rateLimit.h"
#include "transfers.h"
#include "windowTransfers.h"

TForm1* Form1 = nullptr;

namespace {

// A batch's summary lists at most this many failures.
constexpr qsizetype kSummaryLines = 20;
// How often the table is painted, and input handled, while a listing's pages arrive:
// a stop, a scroll or a click takes effect within a tenth of a second.
constexpr qint64 kListingPaintMs = 80;
constexpr qint64 kListingEventsMs = 10;
constexpr int kBarHeight = 17;
// The stop button's width at the bar's right end.
constexpr int kStopWidth = 24;
// The counts label's width at the top row's right end, and its margin to the edge.
constexpr int kCountsWidth = 200;
constexpr int kCountsRight = 8;
constexpr int kListLeft = 3;
constexpr int kListTop = 50;
constexpr int kListRight = 3;
constexpr int kListBottom = 3;

// The long time format without its time-zone tokens ("t" runs outside quotes).
QString withoutTimeZone(const QString& format) {
  QString result;
  bool quoted = false;
  for (QChar c : format) {
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    result += c;
  }
  result.remove(QStringLiteral("()"));  // "H:mm:ss (t)"
  return result.simplified();
}

// Input that the table and the stop button take while a command runs (browsing).
bool isBrowsingInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
      return true;
    default:
      return false;
  }
}

// Input that the window ignores while a command runs, except where isBrowsingInput() lets it through.
bool isUserInput(QEvent::Type type) {
  if (isBrowsingInput(type)) return true;
  switch (type) {
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
      return true;
    default:
      return false;
  }
}

// The rows in ranges of shown rows.
qsizetype rowsIn(const std::vector<std::pair<int, int>>& ranges) {
  qsizetype rows = 0;
  for (const auto& [first, last] : ranges) rows += last - first + 1;
  return rows;
}

// The box's text for a listing that failed after listed objects were shown.
std::string listingFailureText(std::size_t listed, std::string reason) {
  if (listed == 0) return TForm1::tr("Listing failed: %1").arg(QString::fromStdString(reason)).toStdString();
  if (!reason.ends_with('.')) reason += '.';
  return TForm1::tr("Listing failed after %1 objects: %2")
      .arg(listed)
      .arg(QString::fromStdString(reason))
      .toStdString();
}

// The counts line of a batch's summary: [kind][all of one, all, some of one, some of several].
const char* const kBatchCounts[][4] = {
    {QT_TRANSLATE_NOOP("TForm1", "Uploaded 1 file."), QT_TRANSLATE_NOOP("TForm1", "Uploaded %1 files."),
     QT_TRANSLATE_NOOP("TForm1", "Uploaded %1 of 1 file."), QT_TRANSLATE_NOOP("TForm1", "Uploaded %1 of %2 files.")},
    {QT_TRANSLATE_NOOP("TForm1", "Downloaded 1 file."), QT_TRANSLATE_NOOP("TForm1", "Downloaded %1 files."),
     QT_TRANSLATE_NOOP("TForm1", "Downloaded %1 of 1 file."),
     QT_TRANSLATE_NOOP("TForm1", "Downloaded %1 of %2 files.")},
    {QT_TRANSLATE_NOOP("TForm1", "Deleted 1 object."), QT_TRANSLATE_NOOP("TForm1", "Deleted %1 objects."),
     QT_TRANSLATE_NOOP("TForm1", "Deleted %1 of 1 object."), QT_TRANSLATE_NOOP("TForm1", "Deleted %1 of %2 objects.")},
    {QT_TRANSLATE_NOOP("TForm1", "Copied 1 object."), QT_TRANSLATE_NOOP("TForm1", "Copied %1 objects."),
     QT_TRANSLATE_NOOP("TForm1", "Copied %1 of 1 object."), QT_TRANSLATE_NOOP("TForm1", "Copied %1 of %2 objects.")},
    {QT_TRANSLATE_NOOP("TForm1", "Moved 1 object."), QT_TRANSLATE_NOOP("TForm1", "Moved %1 objects."),
     QT_TRANSLATE_NOOP("TForm1", "Moved %1 of 1 object."), QT_TRANSLATE_NOOP("TForm1", "Moved %1 of %2 objects.")},
};

}  // namespace

QString binarySizeText(std::int64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  double value = static_cast<double>(bytes);
  int unit = -1;
  // One decimal as shown: 1023.96 KiB reads as "1.0 MiB", not "1024.0 KiB".
  while (unit < 5 && value >= 1023.95) {
    value /= 1024;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString exactSizeText(std::int64_t bytes) {
  return bytes == 1 ? TForm1::tr("1 byte") : TForm1::tr("%1 bytes").arg(QLocale().toString(qlonglong(bytes)));
}

std::int64_t progressScale(std::int64_t total) { return total <= INT_MAX ? 1 : total / INT_MAX + 1; }

QString batchSummary(BatchKind kind, qsizetype done, qsizetype total, const QList<BatchFailure>& failures,
                     const BatchSkips& skipped) {
  const char* const* counts = kBatchCounts[static_cast<int>(kind)];
  auto countsLine = [&](bool all) {
    if (all) return total == 1 ? TForm1::tr(counts[0]) : TForm1::tr(counts[1]).arg(done);
    return total == 1 ? TForm1::tr(counts[2]).arg(done) : TForm1::tr(counts[3]).arg(done).arg(total);
  };
  if (done == total && failures.isEmpty()) return countsLine(true);
  QStringList lines;
  if (done > 0 || !failures.isEmpty()) lines << countsLine(false);
  if (skipped.count > 0) lines << skipped.text;
  QString text = lines.join(u'\n');
  for (qsizetype i = 0; i < failures.size() && i < kSummaryLines; ++i)
    text += u'\n' + TForm1::tr("%1: %2").arg(failures[i].name, failures[i].reason);
  if (failures.size() > kSummaryLines) text += u'\n' + TForm1::tr("and %1 more").arg(failures.size() - kSummaryLines);
  return text;
}

QMessageBox::Icon batchIcon(const QList<BatchFailure>& failures, qsizetype skipped) {
  if (!failures.isEmpty()) return QMessageBox::Warning;
  return skipped > 0 ? QMessageBox::Information : QMessageBox::NoIcon;
}

QString programTitle(const QString& executablePath) {
  QString name = QFileInfo(executablePath).fileName();
  name.truncate(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
  if (name.isEmpty()) return name;
  return name.left(1) + name.mid(1).toLower();
}

QString programTitle() { return programTitle(QCoreApplication::applicationFilePath()); }

QString uploadTimeText(std::int64_t putTime, const QLocale& locale) {
  const QDateTime local = QDateTime::fromSecsSinceEpoch(putTime, Qt::UTC).toLocalTime();
  QString text = locale.toString(local.date(), QLocale::ShortFormat);
  if (local.time() != QTime(0, 0)) {
    text += u' ';
    text += locale.toString(local.time(), withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
  }
  return text;
}

QString failureText(const QString& message) {
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

void fitTitle(QMessageBox& box) {
  // Room for the window's icon and its close, minimise and maximise buttons.
  constexpr int kTitleBarButtons = 160;
  const int needed = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(box.windowTitle()) +
                     kTitleBarButtons;
  // QMessageBox sizes itself from its grid; a row holding only a spacer widens the grid.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

void plainOkButton(QMessageBox& box) {
  QAbstractButton* ok = box.button(QMessageBox::Ok);
  if (!ok) return;
  ok->setText(QStringLiteral("OK"));
  ok->setIcon(QIcon());  // some styles decorate it; the box is plain text
}

void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  QMessageBox box(icon, programTitle(), text, QMessageBox::Ok, parent);
  plainOkButton(box);
  fitTitle(box);
  box.exec();
}

TForm1::TForm1(QWidget* parent) : TForm1(WindowFace::Workspace, parent) {}

TForm1::TForm1(WindowFace face, QWidget* parent) : QWidget(parent), windowFace(face) {
  try {
    settings = bucketdesk::keyring::loadAccountSettings();
  } catch (const std::exception& failure) {
    settingsFailure = failure.what();
  }
  createControls();
}

TForm1::TForm1(bucketdesk::Settings settings, QWidget* parent)
    : TForm1(std::move(settings), WindowFace::Workspace, parent) {}

TForm1::TForm1(bucketdesk::Settings settings, WindowFace face, QWidget* parent)
    : QWidget(parent), windowFace(face), settings(std::move(settings)) {
  createControls();
}

TForm1::~TForm1() = default;

void TForm1::createControls() {
  transfers = new WindowTransfers(this);
  sandboxProgram = AccountDialog::findSandboxProgram();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  setWindowIcon(applicationIcon());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  QFont tahoma(QStringLiteral("Tahoma"), 8);
  tahoma.setStyleHint(QFont::SansSerif);
  setFont(tahoma);

  auto addButton = [this](const char* name, const QString& caption, const QRect& place, void (TForm1::*click)()) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(place);
    connect(button, &QPushButton::clicked, this, [this, click] { dispatch([this, click] { (this->*click)(); }); });
    return button;
  };
  Button2 = addButton("Button2", QStringLiteral("文件上传"), QRect(8, 8, 108, 25), &TForm1::Button2Click);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  const bool classic = windowFace == WindowFace::Classic;
  if (!classic) {
    StopButton = new QToolButton(this);
    StopButton->setObjectName(QStringLiteral("StopButton"));
    StopButton->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
    StopButton->setToolTip(tr("Stop (Esc)"));
    StopButton->setAutoRaise(true);
    StopButton->setFocusPolicy(Qt::NoFocus);
    StopButton->hide();
    connect(StopButton, &QToolButton::clicked, this, &TForm1::stopClick);
  }

  Button1 = addButton("Button1", QStringLiteral("获取文件列表"), QRect(136, 8, 113, 25), &TForm1::Button1Click);

  ListView1 = new QTableView(this);
  ListView1->setObjectName(QStringLiteral("ListView1"));
  listingModel = new ListingModel(ListView1);
  ListView1->setModel(listingModel);
  ListView1->setShowGrid(false);
  ListView1->setWordWrap(false);
  ListView1->setCornerButtonEnabled(false);
  ListView1->verticalHeader()->hide();
  ListView1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ListView1->verticalHeader()->setDefaultSectionSize(ListView1->fontMetrics().height() + 4);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setTabKeyNavigation(false);
  // The rows keep the service's order until a header is clicked; sorting is ours, not the view's.
  ListView1->setSortingEnabled(false);
  QHeaderView* header = ListView1->horizontalHeader();
  // The classic table keeps the service's order: its header sorts nothing.
  header->setSectionsClickable(!classic);
  header->setSortIndicatorShown(false);
  if (!classic) connect(header, &QHeaderView::sectionClicked, this, &TForm1::sortListing);
  header->setSectionsMovable(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  header->resizeSection(1, 80);
  header->resizeSection(2, 150);

  if (classic) {
    resize(586, 377);
    arrange();
    return;
  }
  CountsLabel = new QLabel(this);
  CountsLabel->setObjectName(QStringLiteral("CountsLabel"));
  CountsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(listingModel, signal, this, &TForm1::updateCounts);
  connect(listingModel, &QAbstractItemModel::modelReset, this, &TForm1::updateCounts);
  connect(listingModel, &QAbstractItemModel::dataChanged, this, &TForm1::updateCounts);
  connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TForm1::updateCounts);

  createUploadInputs();
  createObjectActions();
  createDragSource();
  auto addKey = [this](const char* name, const QKeySequence& keys, void (TForm1::*handler)()) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setObjectName(QLatin1String(name));
    connect(shortcut, &QShortcut::activated, this, [this, handler] {
      if (!busy) (this->*handler)();
    });
  };
  addKey("AccountShortcut", QKeySequence(Qt::CTRL | Qt::Key_Comma), &TForm1::accountClick);
  addKey("AboutShortcut", QKeySequence(Qt::Key_F1), &TForm1::aboutClick);
  createFolderInputs();
  updateCounts();
  resize(586, 377);
  arrange();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange();
}

// Buttons keep their place; the bar takes the bottom edge (less the stop button's width
// while a command runs) and the list the rest.
void TForm1::arrange() {
  const int barTop = height() - kBarHeight;
  const bool stoppable = busy || !batches.empty();
  const int stopWidth = stoppable && StopButton ? kStopWidth : 0;
  ProgressBar1->setGeometry(0, barTop, qMax(0, width() - stopWidth), kBarHeight);
  ListView1->setGeometry(kListLeft, kListTop, qMax(0, width() - kListLeft - kListRight),
                         qMax(0, barTop - kListBottom - kListTop));
  if (inMainWindow) {
    // The buttons' row is the main window's toolbar; the table starts at the top.
    ProgressBar1->setGeometry(0, barTop, width(), kBarHeight);
    ListView1->setGeometry(0, 0, width(), qMax(0, barTop));
    return;
  }
  // Set up only in the workspace (and not yet while its controls are being made).
  if (!StopButton || !CountsLabel || !PathEdit) return;
  StopButton->setGeometry(width() - kStopWidth, barTop, kStopWidth, kBarHeight);
  StopButton->setVisible(stoppable);
  CountsLabel->setGeometry(width() - kCountsRight - kCountsWidth, 8, kCountsWidth, 25);
  arrangeFolderInputs(*this);
}

void TForm1::frame() {
  inMainWindow = true;
  setAutoFillBackground(false);
  for (QWidget* row : std::initializer_list<QWidget*>{Button1, Button2, FoldersBox, CountsLabel, StopButton})
    row->hide();
  // The main window's actions carry these keys.
  for (const char* name : {"OpenFiles", "AccountShortcut", "AboutShortcut", "FindShortcut"})
    delete findChild<QShortcut*>(QLatin1String(name));
  // Tab goes from the path field to the table and back.
  PathEdit->setFocusPolicy(Qt::StrongFocus);
  FilterEdit->setFocusPolicy(Qt::StrongFocus);
  listingModel->setReadable(true);
  ListView1->setAccessibleName(tr("Objects"));
  ListView1->setAccessibleDescription(tr("The folders and objects of the folder shown"));
  PathEdit->setAccessibleName(tr("Folder"));
  PathEdit->setAccessibleDescription(PathEdit->toolTip());
  FilterEdit->setAccessibleName(tr("Filter"));
  FilterEdit->setAccessibleDescription(FilterEdit->placeholderText());
  ProgressBar1->setAccessibleName(tr("Progress"));
  ProgressBar1->setAccessibleDescription(tr("How far the running command has come"));
  arrange();
}

void TForm1::addStopControl(QWidget* control) { stopControls << control; }

QString TForm1::bucketName() const { return settings ? QString::fromStdString(settings->bucket) : QString(); }

void TForm1::restoreSort() {
  const QHeaderView* header = ListView1->horizontalHeader();
  if (!header->isSortIndicatorShown()) return;
  sortColumn = header->sortIndicatorSection();
  sortOrder = header->sortIndicatorOrder();
  listingModel->sort(sortColumn, sortOrder);
}

void TForm1::dispatch(const std::function<void()>& handler) {
  // Inside a running command, the command's busy state and failure display apply.
  if (busy) {
    handler();
    return;
  }
  QString message;
  bool stopped = false;
  doneText.clear();
  {
    // The busy state lasts exactly as long as the handler, whichever way it ends.
    struct Busy {
      TForm1& form;
      QPointer<QWidget> focus;
      explicit Busy(TForm1& form) : form(form), focus(QApplication::focusWidget()) {
        form.busy = true;
        form.commandSettings = form.settings;
        form.commandFailure = form.settingsFailure;
        form.stopAsked = false;
        emit form.busyChanged(true);
        emit form.commandState(TForm1::tr("Working… (Esc stops it)"));
        qApp->installEventFilter(&form);
        form.Button1->setEnabled(false);
        form.Button2->setEnabled(false);
        form.updateActions();
        form.arrange();
      }
      ~Busy() {
        form.confirmStop = nullptr;
        form.Button1->setEnabled(true);
        form.Button2->setEnabled(true);
        if (focus && focus->window() == &form) focus->setFocus();
        qApp->removeEventFilter(&form);
        form.busy = false;
        form.commandSettings.reset();
        form.stopAsked = false;
        form.updateActions();
        form.arrange();
        emit form.busyChanged(false);
      }
    } state(*this);
    try {
      handler();
    } catch (const bucketdesk::TransferCancelled&) {
      // The user stopped it; there is nothing to report but that.
      stopped = true;
    } catch (const std::exception& failure) {
      message = QString::fromUtf8(failure.what());
    } catch (...) {
      message = tr("Unknown failure");
    }
  }
  if (stopRequested) {
    // Closed only now, when nothing of the command is left to destroy.
    transfers->cancelAll();
    window()->close();
    return;
  }
  // Batch ends that waited for the command.
  if (!endingBatches.empty()) QTimer::singleShot(0, this, &TForm1::endBatches);
  // Shown outside the handler so that no exception is pending while the box runs.
  emit commandState(!message.isEmpty() ? failureText(message) : stopped ? tr("Stopped.") : std::exchange(doneText, {}));
  if (!message.isEmpty()) showMessage(this, QMessageBox::Critical, failureText(message));
}

bool TForm1::pollEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return !stopping();
}

bool TForm1::pollUntilClosing() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return !stopRequested;
}

void TForm1::stopClick() {
  if (!busy) return stopBatches();
  if (stopping()) return;
  if (confirmStop) {
    // Asked once at a time; the command goes on while the question is up.
    const std::function<bool()> ask = std::exchange(confirmStop, nullptr);
    const bool stop = ask();
    if (busy && !confirmStop) confirmStop = ask;
    if (!stop) return;
  }
  stopAsked = true;
}

std::unique_ptr<bucketdesk::TStorageClient> TForm1::newClient() {
  const bucketdesk::Settings& account = accountSettings();
  auto storage = std::make_unique<bucketdesk::TStorageClient>(account);
  storage->setOnPoll([this] { return pollEvents(); });
  return storage;
}

void TForm1::startBatch(const std::shared_ptr<WindowBatch>& batch) {
  const bool first = batches.empty();
  batches.push_back(batch);
  startedLast = batch;
  transfers->beginBatch();
  if (!batchLooks) {
    batchLooks = new QTimer(this);
    batchLooks->setInterval(20);
    // A command running (a delete) may have the bar meanwhile; the batches' ends update it.
    connect(batchLooks, &QTimer::timeout, this, [this] {
      if (!busy) updateBatchBar();
    });
  }
  batchLooks->start();
  if (first) {
    arrange();
    emit batchesChanged(true);
  }
}

std::size_t TForm1::addToBatch(WindowBatch& batch,
                               const std::function<bucketdesk::TransferJob(bucketdesk::TransferEnded)>& job,
                               WindowTransfers::Origin origin) {
  auto number = std::make_shared<std::size_t>();
  // Told to the record's batch of the moment: a retry may have given it another.
  bucketdesk::TransferEnded ended = [this, number](const bucketdesk::TransferEnd& end) {
    const auto at = batchOfFile.find(*number);
    if (at == batchOfFile.end()) return;
    if (const std::shared_ptr<WindowBatch> owner = at->second.lock()) owner->ended(*this, *number, end);
  };
  ++batch.running;
  const std::size_t file = *number = transfers->add(job(std::move(ended)), std::move(origin));
  batchOfFile[file] = batch.weak_from_this();
  batch.files.push_back(file);
  return file;
}

bool TForm1::retryInBatch(WindowBatch& batch, std::size_t file) {
  const std::weak_ptr<WindowBatch> before = std::exchange(batchOfFile[file], batch.weak_from_this());
  ++batch.running;
  const int retriesBefore = transfers->record(file).retries;
  if (transfers->retry(file)) {
    batch.retriesBefore += retriesBefore;
    batch.files.push_back(file);
    ++batch.count;
    batch.total += std::max<std::int64_t>(0, transfers->record(file).size);
    return true;
  }
  --batch.running;
  batchOfFile[file] = before;
  return false;
}

void TForm1::recordEnded(WindowBatch& batch) {
  if (batch.running > 0) --batch.running;
  updateBatchBar();
  // A window closing ends no batch.
  if (batch.running > 0 || stopRequested) return;
  endSoon(batch.shared_from_this());
}

void TForm1::batchFilled(const std::shared_ptr<WindowBatch>& batch) {
  updateBatchBar();
  // Nothing to transfer (every file kept, or none could be collected): it ends at once.
  if (batch->files.empty()) endSoon(batch);
}

void TForm1::endSoon(const std::shared_ptr<WindowBatch>& batch) {
  endingBatches.push_back(batch);
  // Outside the request loop's handler that may have told it.
  QTimer::singleShot(0, this, &TForm1::endBatches);
}

void TForm1::endBatches() {
  while (!busy && !stopRequested && !endingBatches.empty()) {
    const std::shared_ptr<WindowBatch> batch = endingBatches.front();
    endingBatches.pop_front();
    if (batch->running > 0) continue;  // it took records again
    dispatch([this, &batch] {
      commandSettings = *batch->account;
      batch->end(*this);
    });
    if (batch->running > 0) continue;
    retireBatch(*batch);
    batch->over = true;
  }
}

void TForm1::waitForLastBatch() {
  const std::shared_ptr<WindowBatch> batch = startedLast.lock();
  if (!batch) return;
  QEventLoop waiting;
  QTimer looks;
  connect(&looks, &QTimer::timeout, &waiting, [&] {
    if (batch->over || stopRequested) waiting.quit();
  });
  looks.start(10);
  if (!batch->over) waiting.exec();
}

void TForm1::retireBatch(WindowBatch& batch) {
  const auto at = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.get() == &batch; });
  if (at == batches.end()) return;
  updateBatchBar();  // its last look: where it ends
  batches.erase(at);
  transfers->endBatch();
  updateBatchBar();
  if (!batches.empty()) return;
  batchLooks->stop();
  arrange();
  emit batchesChanged(false);
}

void TForm1::stopBatches() {
  for (const std::shared_ptr<WindowBatch>& batch : std::vector(batches)) {
    batch->stopped = true;
    // The last first: the queued ones go before a running one's end frees a slot for them.
    for (auto file = batch->files.rbegin(); file != batch->files.rend(); ++file) transfers->cancel(*file);
  }
}

void TForm1::updateBatchBar() {
  if (batches.empty()) return endBatchBar();
  std::int64_t done = 0, total = 0;
  qsizetype finished = 0, count = 0;
  for (const std::shared_ptr<WindowBatch>& batch : batches) {
    done += transfers->bytesOf(batch->files) + batch->uncovered;
    total += batch->total;
    finished += batch->finished;
    count += batch->count;
  }
  showBatchBar(done, total, finished, count);
}

bool TForm1::showsAccountOf(const WindowBatch& batch) const {
  return settings && batch.account && settings->profile == batch.account->profile &&
         settings->bucket == batch.account->bucket;
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && !busy && !batches.empty()) return stopClick();
  QWidget::keyPressEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (mayClose()) return QWidget::closeEvent(event);
  event->ignore();
}

bool TForm1::mayClose() {
  if (!busy && batches.empty()) return true;
  // A command's objects live on the stack below this event; the window closes after it.
  if (stopRequested || askingToClose) return false;
  askingToClose = true;
  bool unfinished = false;
  for (std::size_t file = 0; file < transfers->size(); ++file) {
    const bucketdesk::TransferState state = transfers->state(file);
    unfinished = unfinished || state == bucketdesk::TransferState::Queued ||
                 state == bucketdesk::TransferState::Running || state == bucketdesk::TransferState::Retrying ||
                 state == bucketdesk::TransferState::Paused;
  }
  bool stop = false;
  if (keepOnClose && unfinished) {
    QMessageBox box(QMessageBox::Question, programTitle(),
                    tr("Transfers are running. Keep them queued for the next start, or stop them?"),
                    QMessageBox::NoButton, this);
    QPushButton* keep = box.addButton(tr("Keep Queued"), QMessageBox::AcceptRole);
    QPushButton* stopNow = box.addButton(tr("Stop Transfers"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(keep);
    fitTitle(box);
    box.exec();
    stop = box.clickedButton() == keep || box.clickedButton() == stopNow;
    if (stop) keepOnClose(box.clickedButton() == keep);
  } else {
    QMessageBox box(QMessageBox::Question, programTitle(),
                    tr("A transfer is running. Stop it and close the window?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    fitTitle(box);
    stop = box.exec() == QMessageBox::Yes;
  }
  askingToClose = false;
  if (!stop) return false;
  stopRequested = true;
  if (busy) return false;
  // Only batches in the background: they end now, and the window closes.
  transfers->cancelAll();
  return true;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (busy && isUserInput(event->type())) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // The window passes input on to its widgets, where it is let through or dropped.
    const bool toWindow = window()->windowHandle() && watched == window()->windowHandle();
    // The classic window takes no input at all while a request runs.
    const bool browsable = windowFace == WindowFace::Workspace;
    if (toWindow && browsable && isBrowsingInput(event->type())) return QWidget::eventFilter(watched, event);
    if (toWindow || (widget && widget->window() == window())) {
      if (!browsable) return true;
      if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        stopClick();
        return true;
      }
      // Browsing: the table (its header, scroll bars and cells) and the stop button take input.
      const bool browsing =
          widget && (widget == StopButton || stopControls.contains(widget) || widget == ListView1 ||
                     ListView1->isAncestorOf(widget));
      if (!browsing || !isBrowsingInput(event->type())) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::accountClick() {
  const QString path = QString::fromStdString(bucketdesk::configPath());
  AccountDialog dialog(settings.value_or(bucketdesk::Settings{}), path, this, choosePaths, sandboxProgram);
  const bool saved = dialog.exec() == QDialog::Accepted;
  if (!saved && !dialog.profilesChanged()) return;
  if (saved) {
    chosenProfile = dialog.profile();  // the window shows the profile saved
  } else {
    // Cancel after the file's profiles changed: the profile shown under its new name,
    // the default one when it was removed.
    const QString shown = profileName();
    const auto names = bucketdesk::profileNames(bucketdesk::configPath());
    if (dialog.madeDefault && shown == dialog.madeDefault->profile)
      chosenProfile = QString();
    else if (dialog.madeDefault && shown.isEmpty())
      chosenProfile = dialog.madeDefault->former;
    else if (std::find(names.begin(), names.end(), shown.toStdString()) == names.end())
      chosenProfile = QString();
    else
      chosenProfile = shown;
  }
  if (dialog.madeDefault) emit defaultProfileMade(dialog.madeDefault->profile, dialog.madeDefault->former);
  try {
    settings = bucketdesk::keyring::loadAccountSettings(std::nullopt, chosenProfile->toStdString());
    settingsFailure.clear();
  } catch (const std::exception& failure) {
    settings.reset();
    settingsFailure = failure.what();
  }
}

bool TForm1::askForAccountIfIncomplete() {
  try {
    accountSettings();
    return false;
  } catch (const bucketdesk::SettingsError&) {
    accountClick();
    return true;
  }
}

void TForm1::aboutClick() {
  QMessageBox box(QMessageBox::NoIcon, tr("About Bucketdesk"),
                  tr("Bucketdesk %1\nSettings: %2")
                      .arg(QStringLiteral(BUCKETDESK_VERSION), QString::fromStdString(bucketdesk::configPath())),
                  QMessageBox::Ok, this);
  plainOkButton(box);
  box.exec();
}

const bucketdesk::Settings& TForm1::accountSettings() const {
  const std::optional<bucketdesk::Settings>& current = busy ? commandSettings : settings;
  if (!current) throw bucketdesk::SettingsError(busy ? commandFailure : settingsFailure);
  current->requireAccount();
  return *current;
}

QString TForm1::profileName() const {
  return chosenProfile.value_or(settings ? QString::fromStdString(settings->profile) : QString());
}

std::vector<std::string> TForm1::accountBuckets() { return bucketdesk::listBuckets(*newClient()); }

void TForm1::useProfile(const QString& profile) {
  chosenProfile = profile;
  try {
    settings = bucketdesk::keyring::loadAccountSettings(std::nullopt, profile.toStdString());
    settingsFailure.clear();
  } catch (const std::exception& failure) {
    settings.reset();
    settingsFailure = failure.what();
  }
}

void TForm1::useBucket(const QString& bucket) {
  if (!settings || bucket.isEmpty()) return;
  bucketdesk::useBucket(*settings, bucket.toStdString());
}

void TForm1::classicListing() {
  listingModel->clear();
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  const std::string answer = storage->listFiles(accountSettings().bucket);
  if (answer.empty()) return;
  if (answer == "error") throw bucketdesk::StorageError(listingFailureText(0, storage->lastError()));
  const bucketdesk::Listing listing = bucketdesk::parseListing(answer);
  appendRows(listing.rows);
  if (listing.skipped > 0) showSkippedEntries(listing.skipped);
}

void TForm1::Button1Click() {
  if (windowFace == WindowFace::Classic) return classicListing();
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  std::size_t listed = 0, skipped = 0;
  bucketdesk::ListingQuery query;
  if (folderView()) {
    query.prefix = folder;
    query.delimiter = bucketdesk::kFolderDelimiter;
  }
  showPath(*this);
  // The rows shown stay until the first answer has come: a listing that fails at once
  // leaves the table (and the folder it shows) as it was.
  const std::string shownBefore = listedFolder;
  bool replaced = false;
  auto replaceRows = [&] {
    if (replaced) return;
    replaced = true;
    listingModel->clear();
    // The main window keeps the sort chosen, the rows taking their places as they come.
    if (inMainWindow && sortColumn >= 0)
      listingModel->sort(sortColumn, sortOrder);
    else
      showUnsorted();
    listingModel->setNamesFrom(query.prefix.size());
    listedFolder = query.prefix;
  };
  // Pages may follow each other faster than the requests' poll: input (a stop, scrolling,
  // a selection) is also handled between them.
  QElapsedTimer sinceEvents;
  sinceEvents.start();
  // The table is painted a few times a second while pages arrive, not after every page;
  // the next pages are on their way meanwhile (read ahead), and events stay on this thread.
  struct PaintThrottle {
    QWidget* view;
    QElapsedTimer sincePaint;
    explicit PaintThrottle(QWidget* view) : view(view) {
      view->setUpdatesEnabled(false);
      sincePaint.start();
    }
    void tick() {
      if (sincePaint.elapsed() < kListingPaintMs) return;
      view->setUpdatesEnabled(true);
      view->repaint();
      view->setUpdatesEnabled(false);
      sincePaint.restart();
    }
    ~PaintThrottle() { view->setUpdatesEnabled(true); }
  } throttle(ListView1);
  try {
    storage->listAll(accountSettings().bucket, query, SIZE_MAX, [&](bucketdesk::ListingPage& page) {
      replaceRows();
      throttle.tick();
      listingModel->appendFolders(page.listing.commonPrefixes);
      // The folder's own key (an empty folder's mark) is the folder itself, not a row in it.
      if (!query.prefix.empty())
        std::erase_if(page.listing.rows, [&](const bucketdesk::ListingRow& row) { return row.key == query.prefix; });
      appendRows(page.listing.rows);
      listed += page.listing.rows.size() + page.listing.commonPrefixes.size();
      skipped += page.listing.skipped + page.listing.skippedPrefixes;
      if (sinceEvents.elapsed() >= kListingEventsMs) {
        sinceEvents.restart();
        if (!pollEvents()) throw bucketdesk::TransferCancelled();
      }
    }, true);
  } catch (const bucketdesk::TransferCancelled&) {
    // The user stopped it, or chose to close the window; before any answer, the table
    // still shows the folder it showed.
    if (!replaced) {
      folder = shownBefore;
      showPath(*this);
    }
    throw;
  } catch (const bucketdesk::StorageError& failure) {
    // An empty first answer is no listing at all, and the table is empty without a box.
    if (listed == 0 && skipped == 0 && dynamic_cast<const bucketdesk::EmptyListingAnswer*>(&failure)) {
      replaceRows();
      return;
    }
    if (!replaced) {
      // Nothing came: the table keeps the rows of the folder it showed, and says so.
      folder = shownBefore;
      showPath(*this);
      const QString text = QString::fromStdString(listingFailureText(0, failure.what()));
      if (listingModel->rowCount() == 0) throw bucketdesk::StorageError(text.toStdString());
      throw bucketdesk::StorageError(tr("%1\nThe table shows the last listing.").arg(failureText(text)).toStdString());
    }
    // The rows already shown stay; the box says how far the listing came.
    throw bucketdesk::StorageError(listingFailureText(listed, failure.what()));
  }
  if (skipped > 0) showSkippedEntries(skipped);
}

void TForm1::showSkippedEntries(std::size_t skipped) {
  showMessage(this, QMessageBox::Warning,
              tr("Listing entries skipped: %1 (not objects, or without a key, fsize or putTime).").arg(skipped));
}

void TForm1::showListing(const bucketdesk::Listing& listing) {
  listingModel->clear();
  showUnsorted();
  appendRows(listing.rows);
}

void TForm1::appendRows(const std::vector<bucketdesk::ListingRow>& rows) {
  // Once sorted, rows that arrive take their places in the sort.
  listingModel->append(rows);
}

QString TForm1::contentsText() const {
  // Folder rows are counted apart from the objects.
  const int folders = listingModel->folderCount();
  const int objects = listingModel->rowCount() - folders;
  const QString size = binarySizeText(listingModel->totalSize());
  QString text = objects == 1 ? tr("1 object, %1").arg(size) : tr("%1 objects, %2").arg(objects).arg(size);
  if (folders > 0) text.prepend(folders == 1 ? tr("1 folder, ") : tr("%1 folders, ").arg(folders));
  return text;
}

QString TForm1::selectionText() const {
  const std::vector<std::pair<int, int>> ranges = selectedRanges();
  const qsizetype selected = rowsIn(ranges);
  if (selected == 0) return {};
  return tr("%1 selected, %2").arg(selected).arg(binarySizeText(listingModel->sizeOf(ranges)));
}

void TForm1::updateCounts() {
  if (!CountsLabel) return;
  emit countsChanged();
  // With more than one row selected the label counts the selection.
  CountsLabel->setText(rowsIn(selectedRanges()) > 1 ? selectionText() : contentsText());
  // The label is as wide as its text, and the path field takes the rest of the row.
  arrange();
}

QString TForm1::dialogFolder() const { return lastFolder.isEmpty() ? QDir::homePath() : lastFolder; }

QStringList TForm1::askForPaths(PathKind kind, const QString& caption) {
  const QStringList paths = choosePaths(PathQuestion{kind, this, caption, dialogFolder(), {}});
  if (!paths.isEmpty()) lastFolder = kind == PathKind::Folder ? paths.front() : QFileInfo(paths.front()).absolutePath();
  return paths;
}

void TForm1::showUnsorted() {
  sortColumn = -1;
  ListView1->horizontalHeader()->setSortIndicatorShown(false);
}

void TForm1::sortListing(int column) {
  sortOrder = column == sortColumn && sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  sortColumn = column;
  QHeaderView* header = ListView1->horizontalHeader();
  header->setSortIndicator(column, sortOrder);
  header->setSortIndicatorShown(true);
  listingModel->sort(column, sortOrder);
}

void TForm1::Button2Click() {
  const std::unique_ptr<bucketdesk::TStorageClient> storage = newClient();
  storage->setOnWork(std::bind_front(&TForm1::idhttp_onwork, this));
  storage->setOnWorkBegin(std::bind_front(&TForm1::idhttp_beginwork, this));
  storage->setOnWorkEnd(std::bind_front(&TForm1::idhttp_endwork, this));
  storage->upload(accountSettings().uploadFile);
}

void TForm1::idhttp_beginwork(bucketdesk::HttpClient*, bucketdesk::WorkMode, std::int64_t AWorkCountMax) {
  showMessage(this, QMessageBox::NoIcon, QStringLiteral("begin upload"));
  barScale = progressScale(AWorkCountMax);
  // A range of 0 to 0 would draw a busy animation; an unknown length leaves the bar empty.
  ProgressBar1->setMaximum(AWorkCountMax > 0 ? static_cast<int>(AWorkCountMax / barScale) : 1);
  ProgressBar1->setMinimum(0);
  ProgressBar1->setValue(0);
}

void TForm1::idhttp_onwork(bucketdesk::HttpClient*, bucketdesk::WorkMode, std::int64_t AWorkCount) {
  ProgressBar1->setValue(static_cast<int>(AWorkCount / barScale));
}

void TForm1::idhttp_endwork(bucketdesk::HttpClient*, bucketdesk::WorkMode) {
  ProgressBar1->setValue(0);
  // A transfer the user stopped ends without a box.
  if (!stopping()) showMessage(this, QMessageBox::NoIcon, QStringLiteral("OK"));
}

void TForm1::showBatchBar(std::int64_t done, std::int64_t total, qsizetype finished, qsizetype files) {
  barScale = progressScale(total);
  // A range of 0 to 0 would draw a busy animation: an empty batch shows a full bar.
  ProgressBar1->setRange(0, total > 0 ? static_cast<int>(total / barScale) : 1);
  ProgressBar1->setValue(total > 0 ? static_cast<int>(std::clamp<std::int64_t>(done, 0, total) / barScale)
                                   : (finished == files ? 1 : 0));
  ProgressBar1->setFormat(files == 1 ? tr("%1 of 1 file").arg(finished) : tr("%1 of %2 files").arg(finished).arg(files));
  ProgressBar1->setTextVisible(true);
}

void TForm1::endBatchBar() {
  ProgressBar1->setTextVisible(false);
  ProgressBar1->resetFormat();
  ProgressBar1->setValue(0);
}
