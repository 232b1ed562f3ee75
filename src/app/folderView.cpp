// The window's folder view: the path field, the "Folders" check box, opening and going
// up, and the filter over the shown rows.

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QTableView>

#include "Unit1.h"
#include "folderView.h"
#include "folders.h"
#include "listingModel.h"

namespace {

constexpr int kRowTop = 8;
constexpr int kRowHeight = 25;
constexpr int kGap = 8;
const QString kFoldersSetting = QStringLiteral("window/folders");

// Where the window's own choices are kept across runs.
QSettings windowSettings() { return QSettings(QStringLiteral("bucketdesk"), QStringLiteral("bucketdesk")); }

// A path as typed: without leading "/", as a folder prefix.
std::string folderOfPath(const QString& typed) {
  QString path = typed.trimmed();
  while (path.startsWith(u'/')) path.remove(0, 1);
  return bucketdesk::folderPrefix(path.toStdString());
}

}  // namespace

void arrangeFolderInputs(TForm1& form) {
  const int left = form.Button1->geometry().right() + 1 + kGap;
  const int boxWidth = form.FoldersBox->sizeHint().width();
  // The counts label keeps the right end of the row, as wide as its text (within the
  // width it is given), so that the path field has the rest.
  QRect counts = form.CountsLabel->geometry();
  const int textWidth = form.CountsLabel->fontMetrics().horizontalAdvance(form.CountsLabel->text()) + kGap;
  counts.setLeft(qMax(counts.left(), counts.right() + 1 - textWidth));
  form.CountsLabel->setGeometry(counts);
  const int right = counts.left();
  const int boxLeft = qMax(left, right - kGap - boxWidth);
  form.FoldersBox->setGeometry(boxLeft, kRowTop, boxWidth, kRowHeight);
  const QRect field(left, kRowTop, qMax(0, boxLeft - kGap - left), kRowHeight);
  form.PathEdit->setGeometry(field);
  form.FilterEdit->setGeometry(field);
}

void showPath(TForm1& form) {
  form.PathEdit->setText(u'/' + QString::fromStdString(form.currentFolder()));
}

void TForm1::createFolderInputs() {
  PathEdit = new QLineEdit(this);
  PathEdit->setObjectName(QStringLiteral("PathEdit"));
  PathEdit->setText(QStringLiteral("/"));
  PathEdit->setToolTip(tr("The folder shown; type a path and press Enter to open it"));
  connect(PathEdit, &QLineEdit::returnPressed, this, [this] {
    if (busy) return;
    const std::string typed = folderOfPath(PathEdit->text());
    FoldersBox->setChecked(true);
    dispatch([this, typed] { openFolder(typed); });
  });

  FoldersBox = new QCheckBox(tr("Folders"), this);
  FoldersBox->setObjectName(QStringLiteral("FoldersBox"));
  FoldersBox->setChecked(windowSettings().value(kFoldersSetting, false).toBool());
  connect(FoldersBox, &QCheckBox::toggled, this, [](bool on) { windowSettings().setValue(kFoldersSetting, on); });

  FilterEdit = new QLineEdit(this);
  FilterEdit->setObjectName(QStringLiteral("FilterEdit"));
  FilterEdit->setPlaceholderText(tr("Filter the names shown"));
  FilterEdit->setClearButtonEnabled(true);
  FilterEdit->hide();
  connect(FilterEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
    static_cast<ListingModel*>(ListView1->model())->setFilter(text);
  });

  // Tab keeps to the buttons and the table; Ctrl+L reaches the path field.
  PathEdit->setFocusPolicy(Qt::ClickFocus);
  FoldersBox->setFocusPolicy(Qt::ClickFocus);
  FilterEdit->setFocusPolicy(Qt::ClickFocus);
  auto* path = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
  path->setObjectName(QStringLiteral("PathShortcut"));
  connect(path, &QShortcut::activated, this, [this] {
    if (busy || !PathEdit->isVisible()) return;
    PathEdit->setFocus(Qt::ShortcutFocusReason);
    PathEdit->selectAll();
  });

  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setObjectName(QStringLiteral("FindShortcut"));
  connect(find, &QShortcut::activated, this, [this] {
    if (!busy) showFilter();
  });
  // Escape in the filter field; elsewhere Escape stops a running command.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), FilterEdit);
  escape->setContext(Qt::WidgetShortcut);
  connect(escape, &QShortcut::activated, this, [this] { hideFilter(); });
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)}) {
    auto* up = new QShortcut(key, ListView1);
    up->setContext(Qt::WidgetShortcut);
    connect(up, &QShortcut::activated, this, [this] {
      if (!busy && folderView()) dispatch([this] { upClick(); });
    });
  }
  // Double-click or Enter on a folder row opens it.
  connect(ListView1, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
    if (busy || !index.data(ListingModel::FolderRole).toBool()) return;
    const std::string prefix = index.data(ListingModel::KeyRole).toString().toStdString();
    dispatch([this, prefix] { openFolder(prefix); });
  });
}

void TForm1::showField(QLineEdit* field, bool shown) {
  // A toolbar shows its widgets through their actions, once its layout has run: it runs
  // now, so that the field can take the focus at once.
  if (QAction* action = fieldActions.value(field)) {
    action->setVisible(shown);
    if (QLayout* bar = field->parentWidget()->layout()) bar->activate();
    return;
  }
  field->setVisible(shown);
}

bool TForm1::folderView() const { return FoldersBox && FoldersBox->isChecked(); }

void TForm1::openFolder(const std::string& prefix) {
  folder = bucketdesk::folderPrefix(prefix);
  Button1Click();
}

void TForm1::upClick() {
  if (folder.empty()) return;
  openFolder(bucketdesk::parentFolder(folder));
}

void TForm1::showFilter() {
  showField(PathEdit, false);
  showField(FilterEdit, true);
  FilterEdit->setFocus(Qt::ShortcutFocusReason);
  FilterEdit->selectAll();
}

void TForm1::hideFilter() {
  FilterEdit->clear();
  showField(FilterEdit, false);
  showField(PathEdit, true);
  ListView1->setFocus(Qt::ShortcutFocusReason);
}

std::string TForm1::uploadKey(const std::string& name) const { return folderView() ? folder + name : name; }
