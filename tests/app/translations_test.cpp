// The window in the locale the test runs in (LANG=zh_CN.UTF-8, or C): every text it shows,
// on its widgets, actions and tooltips and in the boxes and dialogs its commands open
// against the real sandbox, is walked. In Chinese no text of ours is left in English; in
// C nothing is Chinese but the window's fixed captions; in both the fixed captions, the
// upload's boxes and their OK button are as they stand.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QXmlStreamReader>

#include <functional>
#include <memory>
#include <string>

#include "Unit1.h"
#include "mainWindow.h"
#include "accountDialog.h"
#include "listingModel.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "translations.h"
#include "windowTesting.h"

using bucketdesk::testing::SandboxProcess;
using bucketdesk::testing::TempDir;

namespace {

// The window's fixed Chinese captions and column titles.
const QStringList kFixedChinese = {QStringLiteral("文件上传"), QStringLiteral("获取文件列表"),
                                   QStringLiteral("文件名"), QStringLiteral("文件大小"),
                                   QStringLiteral("上传时间")};
// Texts that stay as they stand in every locale: the window's caption, the upload's boxes
// and their button, the program's name, the listing answer's member names; key names and
// size units.
const QSet<QString> kKeptWords = {
    QStringLiteral("Form1"), QStringLiteral("OK"),    QStringLiteral("Bucketdesk"), QStringLiteral("key"),
    QStringLiteral("fsize"), QStringLiteral("putTime"), QStringLiteral("Ctrl"),     QStringLiteral("Alt"),
    QStringLiteral("Shift"), QStringLiteral("Esc"),   QStringLiteral("Enter"),      QStringLiteral("Del"),      QStringLiteral("KiB"),
    QStringLiteral("MiB"),   QStringLiteral("GiB"),   QStringLiteral("TiB"),        QStringLiteral("kB"),
    QStringLiteral("KB"),    QStringLiteral("MB"),    QStringLiteral("GB"),         QStringLiteral("bytes")};
const QStringList kKeptTexts = {QStringLiteral("begin upload")};

// One text the window showed, and where.
struct Shown {
  QString where;
  QString text;
};

QString describe(const QObject* object) {
  const QString name = object->objectName();
  return QString::fromLatin1(object->metaObject()->className()) + (name.isEmpty() ? QString() : u'#' + name);
}

// Every text that widget and its children show: titles, captions, labels, placeholders,
// tooltips, actions, column titles, combo items, a box's texts.
QList<Shown> textsOf(QWidget* root) {
  QList<Shown> shown;
  auto add = [&](const QObject* object, const char* what, const QString& text) {
    if (!text.trimmed().isEmpty()) shown << Shown{describe(object) + u'.' + QLatin1String(what), text};
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* widget : widgets) {
    if (widget->isWindow()) add(widget, "windowTitle", widget->windowTitle());
    add(widget, "toolTip", widget->toolTip());
    add(widget, "statusTip", widget->statusTip());
    add(widget, "whatsThis", widget->whatsThis());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(widget, "text", button->text());
    if (auto* label = qobject_cast<QLabel*>(widget)) add(widget, "text", label->text());
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) add(widget, "placeholderText", edit->placeholderText());
    if (auto* group = qobject_cast<QGroupBox*>(widget)) add(widget, "title", group->title());
    if (auto* bar = qobject_cast<QProgressBar*>(widget); bar && bar->isTextVisible()) add(widget, "text", bar->text());
    // The folder list of a file dialog holds paths, not texts.
    if (auto* combo = qobject_cast<QComboBox*>(widget); combo && combo->objectName() != QLatin1String("lookInCombo"))
      for (int i = 0; i < combo->count(); ++i) add(widget, "item", combo->itemText(i));
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
      add(widget, "text", box->text());
      add(widget, "informativeText", box->informativeText());
      add(widget, "detailedText", box->detailedText());
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->model()) {
      auto* header = view->findChild<QHeaderView*>();
      if (header && header->orientation() == Qt::Horizontal && !header->isHidden())
        for (int column = 0; column < view->model()->columnCount(view->rootIndex()); ++column)
          add(widget, "header", view->model()->headerData(column, Qt::Horizontal).toString());
    }
    for (QAction* action : widget->actions()) {
      if (action->isSeparator()) continue;
      add(action, "text", action->text());
      if (action->toolTip() != QString(action->text()).remove(u'&')) add(action, "toolTip", action->toolTip());
    }
  }
  return shown;
}

bool isChinese(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF);
}

// The English words of text: runs of two or more ASCII letters, apart from the kept texts,
// the values given (names, paths, the service's reasons) and tokens holding a digit.
QStringList englishWords(QString text, const QStringList& values) {
  QStringList removed = values + kKeptTexts;
  std::sort(removed.begin(), removed.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
  for (const QString& value : removed)
    if (!value.isEmpty()) text.replace(value, QStringLiteral(" "));
  static const QRegularExpression word(QStringLiteral("[A-Za-z0-9_]*[A-Za-z]{2,}[A-Za-z0-9_]*"));
  QStringList words;
  for (const QRegularExpressionMatch& match : word.globalMatch(text)) {
    const QString found = match.captured();
    if (found.contains(QRegularExpression(QStringLiteral("[0-9]"))) || kKeptWords.contains(found)) continue;
    words << found;
  }
  return words;
}

// While alive, closes every modal widget that comes up, after recording its texts: answer
// decides for boxes and dialogs it handles (returning true once it closed the widget);
// otherwise a box is closed with its escape button (its declining one, or its first), a
// dialog is rejected.
class ModalWalker : public QObject {
 public:
  using Answer = std::function<bool(QWidget& modal)>;
  explicit ModalWalker(Answer answer = {}) : answer(std::move(answer)) {
    connect(&timer, &QTimer::timeout, this, &ModalWalker::walkActive);
    timer.start(5);
  }

  QList<Shown> texts;
  QStringList titles;            // of every modal widget, in order
  QStringList boxTexts;          // of the message boxes, in order
  QList<QStringList> boxButtons;  // their buttons' texts

 private:
  void walkActive() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    for (const QPointer<QWidget>& seen : walked)
      if (seen == modal) return;
    // A file dialog fills its lists in the background: its texts are read once it has settled.
    if (qobject_cast<QFileDialog*>(modal) && ++settling < 10) return;
    settling = 0;
    walked << modal;
    titles << modal->windowTitle();
    // The windows behind it too, as a running command shows them (its bar, the stop button).
    for (QWidget* window : QApplication::topLevelWidgets())
      if (window->isVisible()) texts << textsOf(window);
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxTexts << box->text();
      QStringList buttons;
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      boxButtons << buttons;
    }
    QPointer<QWidget> guard(modal);
    if (answer && answer(*modal)) return;
    if (!guard || !guard->isVisible()) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      // The box's escape button: the one that declines, else its only one.
      QAbstractButton* button = box->escapeButton();
      for (QAbstractButton* candidate : box->buttons())
        if (!button && (box->buttonRole(candidate) == QMessageBox::RejectRole ||
                        box->buttonRole(candidate) == QMessageBox::NoRole))
          button = candidate;
      if (!button) button = box->buttons().value(0);
      if (button) return button->click();
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
  }

  Answer answer;
  QTimer timer;
  QList<QPointer<QWidget>> walked;  // the modal widgets seen that are still open
  int settling = 0;
};

// Clicks the box's button of the role.
bool clickRole(QWidget& modal, QMessageBox::ButtonRole role) {
  auto* box = qobject_cast<QMessageBox*>(&modal);
  if (!box) return false;
  for (QAbstractButton* button : box->buttons())
    if (box->buttonRole(button) == role) {
      button->click();
      return true;
    }
  return false;
}

}  // namespace

class TranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void translationFileIsComplete();
  void windowAtRest();
  void mainWindowAtRest();
  void boxesAndDialogs();

 private:
  bool chinese() const { return QLocale::system().language() == QLocale::Chinese; }
  // Checks every text shown against the locale: values and more are the test's own names
  // and paths and the service's reasons, which appear as they are.
  void checkTexts(const QList<Shown>& shown, const QStringList& more);
  // Selects the table's rows whose names are in keys.
  void selectRows(const QStringList& keys);

  std::unique_ptr<TempDir> home;
  std::unique_ptr<SandboxProcess> sandbox;
  std::unique_ptr<TForm1> form;
  QStringList values;
};

void TranslationsTest::initTestCase() {
  unsetSettingsVariables();
  const QString locale = QLocale::system().name();
  QVERIFY2(locale == QLatin1String("zh_CN") || locale == QLatin1String("C"), qPrintable(locale));
  home = std::make_unique<TempDir>();
  // File dialogs open in the home folder; the window's choices are kept under the config folder.
  qputenv("HOME", home->path().c_str());
  qputenv("XDG_CONFIG_HOME", (home->path() + "/config").c_str());
  qputenv("XDG_DATA_HOME", (home->path() + "/data").c_str());
  installTranslations();
  sandbox = std::make_unique<SandboxProcess>("demo");
  bucketdesk::Settings settings = sandbox->settings();
  settings.uploadFile = home->write("tt.txt", "the fixed upload");
  form = std::make_unique<TForm1>(settings);
  Form1 = form.get();
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  values = {q(home->path()), q(sandbox->address()), QStringLiteral("demo"), QStringLiteral("client.ini"),
            QStringLiteral("*"), q(settings.accessKey), q(settings.secretKey), q(sandbox->downloadUrl()),
            QStringLiteral("http://") + q(sandbox->address()), form->windowTitle(), programTitle()};
}

void TranslationsTest::cleanupTestCase() {
  form.reset();
  Form1 = nullptr;
  sandbox.reset();
  home.reset();
}

void TranslationsTest::checkTexts(const QList<Shown>& shown, const QStringList& more) {
  QVERIFY(!shown.isEmpty());
  // Every offending text at once: the list is what is left to translate.
  QStringList wrong;
  for (const Shown& text : shown) {
    if (chinese()) {
      const QStringList words = englishWords(text.text, values + more);
      if (!words.isEmpty())
        wrong << QStringLiteral("%1: \"%2\" has %3").arg(text.where, text.text, words.join(QStringLiteral(", ")));
    } else {
      QString rest = text.text;
      for (const QString& fixed : kFixedChinese) rest.remove(fixed);
      if (std::any_of(rest.begin(), rest.end(), isChinese)) wrong << QStringLiteral("%1: \"%2\"").arg(text.where, text.text);
    }
  }
  wrong.removeDuplicates();
  QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
}

void TranslationsTest::selectRows(const QStringList& keys) {
  QAbstractItemModel* model = form->ListView1->model();
  form->ListView1->clearSelection();
  for (int row = 0; row < model->rowCount(); ++row)
    if (keys.contains(model->index(row, 0).data(ListingModel::KeyRole).toString()))
      form->ListView1->selectionModel()->select(model->index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Every message of the Chinese translation is translated, keeps its source's placeholders,
// and is compiled into the program.
void TranslationsTest::translationFileIsComplete() {
  QFile file(QStringLiteral(TRANSLATION_SOURCE));
  QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
  QXmlStreamReader xml(&file);
  QString context, source;
  int messages = 0;
  static const QRegularExpression placeholder(QStringLiteral("%[0-9]+"));
  auto placeholders = [](const QString& text) {
    QStringList found;
    for (const QRegularExpressionMatch& match : placeholder.globalMatch(text)) found << match.captured();
    found.sort();
    return found;
  };
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("name")) context = xml.readElementText();
    if (xml.name() == QLatin1String("source")) source = xml.readElementText();
    if (xml.name() != QLatin1String("translation")) continue;
    const QString type = xml.attributes().value(QStringLiteral("type")).toString();
    const QString translation = xml.readElementText();
    if (type == QLatin1String("vanished") || type == QLatin1String("obsolete")) continue;
    ++messages;
    const QString where = context + QStringLiteral(": \"") + source + u'"';
    QVERIFY2(type.isEmpty(), qPrintable(where + QStringLiteral(" is ") + type));
    QVERIFY2(!translation.isEmpty() && translation != source, qPrintable(where + QStringLiteral(" is not translated")));
    QVERIFY2(placeholders(translation) == placeholders(source),
             qPrintable(where + QStringLiteral(" has other placeholders: ") + translation));
  }
  QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
  QVERIFY(messages > 0);
  QVERIFY(QFile::exists(QStringLiteral(":/i18n/bucketdesk_zh_CN.qm")));
}

// The window as it opens, with rows listed, several selected and in folder view: its
// captions, the check box, the hint, the counts, the tooltips and the table's actions.
void TranslationsTest::windowAtRest() {
  QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
  QCOMPARE(form->Button2->text(), QStringLiteral("文件上传"));
  QCOMPARE(form->Button1->text(), QStringLiteral("获取文件列表"));
  QAbstractItemModel* model = form->ListView1->model();
  for (int column = 0; column < 3; ++column)
    QCOMPARE(model->headerData(column, Qt::Horizontal).toString(), kFixedChinese[2 + column]);
  checkTexts(textsOf(form.get()), {});

  bucketdesk::TStorageClient storage(sandbox->settings());
  for (const char* name : {"one.txt", "two.txt"}) storage.uploadAs(home->write(name, name), name, true);
  {
    ModalWalker walker;
    form->dispatch([this] { form->Button1Click(); });
    QVERIFY(walker.titles.isEmpty());
  }
  QCOMPARE(model->rowCount(), 2);
  checkTexts(textsOf(form.get()), {QStringLiteral("one.txt"), QStringLiteral("two.txt")});
  selectRows({QStringLiteral("one.txt"), QStringLiteral("two.txt")});
  QCOMPARE(form->ListView1->selectionModel()->selectedRows().size(), 2);
  checkTexts(textsOf(form.get()), {QStringLiteral("one.txt"), QStringLiteral("two.txt")});
  QVERIFY(form->CountsLabel->text().contains(u'2'));

  // In folder view, with a folder row counted apart.
  storage.uploadAs(home->write("four.txt", "four"), "sub/four.txt", true);
  form->FoldersBox->setChecked(true);
  {
    ModalWalker walker;
    form->dispatch([this] { form->Button1Click(); });
    QVERIFY(walker.titles.isEmpty());
  }
  QCOMPARE(model->rowCount(), 3);
  checkTexts(textsOf(form.get()), {QStringLiteral("one.txt"), QStringLiteral("two.txt"), QStringLiteral("sub/")});
  form->FoldersBox->setChecked(false);
}

// The desktop window's menus, toolbar, status bar and table titles, before and after a listing.
void TranslationsTest::mainWindowAtRest() {
  MainWindow window(sandbox->settings());
  Form1 = window.form;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  checkTexts(textsOf(&window), {});
  {
    ModalWalker walker;
    window.RefreshAction->trigger();
    QTRY_VERIFY(!window.form->isBusy());
    QVERIFY(walker.titles.isEmpty());
  }
  QVERIFY(window.form->ListView1->model()->rowCount() > 0);
  QStringList names;
  for (int row = 0; row < window.form->ListView1->model()->rowCount(); ++row)
    names << window.form->ListView1->model()->index(row, 0).data().toString();
  checkTexts(textsOf(&window), names);
  Form1 = form.get();
}

// The commands' boxes and dialogs, each closed by the test: the upload's boxes, the close
// question, the batch summaries and replace questions, copy, delete, compare, the file
// dialogs, the input dialog, the account dialog and its test, About, a failure's box.
void TranslationsTest::boxesAndDialogs() {
  const QString folder = q(home->path()) + QStringLiteral("/files");
  const QString saveTo = q(home->path()) + QStringLiteral("/saved");
  QVERIFY(QDir().mkpath(folder));
  QVERIFY(QDir().mkpath(saveTo));
  bucketdesk::TStorageClient storage(sandbox->settings());
  for (const char* name : {"one.txt", "two.txt"}) storage.uploadAs(home->write(name, name), name, true);
  const QStringList keys = {QStringLiteral("one.txt"), QStringLiteral("three.txt")};
  QStringList uploads;
  for (const QString& key : keys) uploads << folder + u'/' + key;
  // Other bytes in each run, so that an upload finds the keys taken by other objects.
  auto writeFiles = [&](int run) {
    for (const QString& path : uploads) {
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly)) return false;
      file.write("local bytes of " + path.toUtf8() + ", run " + QByteArray::number(run));
    }
    return true;
  };
  // A bucket that is not there: its listing fails with the service's reason, shown as it comes.
  bucketdesk::Settings nowhere = sandbox->settings();
  nowhere.bucket = "nowhere";
  std::string reason;
  try {
    bucketdesk::TStorageClient(nowhere).listAll(nowhere.bucket, bucketdesk::ListingQuery{}, SIZE_MAX,
                                                [](bucketdesk::ListingPage&) {}, true);
  } catch (const std::exception& failure) {
    reason = failure.what();
  }
  QVERIFY(!reason.empty());
  QStringList theirs = {folder, saveTo, q(bucketdesk::configPath()), q(reason), QStringLiteral("nowhere"),
                              QStringLiteral("one.txt"), QStringLiteral("two.txt"), QStringLiteral("three.txt"),
                              QStringLiteral("copies"), QStringLiteral("tt.txt")};

  const QString closeQuestion = TForm1::tr("A transfer is running. Stop it and close the window?");
  bool closeAsked = false;
  int replaceQuestions = 0;
  ModalWalker walker([&](QWidget& modal) {
    if (auto* input = qobject_cast<QInputDialog*>(&modal)) {
      input->setTextValue(QStringLiteral("copies"));
      QMetaObject::invokeMethod(input, "accept", Qt::QueuedConnection);
      return true;
    }
    if (auto* account = qobject_cast<AccountDialog*>(&modal)) {
      // "Test" says whether the account works in a box of its own; "Use the local sandbox"
      // asks for a client.ini, there being none in the data folder; Save says where the
      // secret key went when no keyring takes it.
      QTimer::singleShot(0, account, [account] {
        account->TestButton->click();
        account->SandboxButton->click();
        account->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
      });
      return true;
    }
    auto* box = qobject_cast<QMessageBox*>(&modal);
    if (!box) return false;
    // The keyring's reason for refusing the secret is shown as it comes.
    const QStringList keptInFile =
        AccountDialog::tr("The secret key is saved in the settings file %1, which only you can read: %2.")
            .arg(q(bucketdesk::configPath()), QStringLiteral("\x01"))
            .split(u'\x01');
    if (box->text().startsWith(keptInFile.front()) && box->text().endsWith(keptInFile.back()))
      theirs << box->text().mid(keptInFile.front().size(),
                                box->text().size() - keptInFile.front().size() - keptInFile.back().size());
    // The upload's first box: closing the window meanwhile asks whether to stop (No).
    if (box->text() == QLatin1String("begin upload") && !closeAsked) {
      closeAsked = true;
      QTimer::singleShot(0, form.get(), [this] { form->close(); });
      QTimer::singleShot(500, box, [box] { box->button(QMessageBox::Ok)->click(); });
      return true;
    }
    // Asked to replace: "Yes to All" one time, "No to All" the next.
    if (box->button(QMessageBox::YesToAll)) {
      box->button(++replaceQuestions % 2 ? QMessageBox::YesToAll : QMessageBox::NoToAll)->click();
      return true;
    }
    // The delete question: Yes. Compare with folder: "Upload changes".
    if (box->button(QMessageBox::Yes) && box->text() != closeQuestion) {
      box->button(QMessageBox::Yes)->click();
      return true;
    }
    return clickRole(modal, QMessageBox::AcceptRole);
  });

  form->Button2->click();
  // Uploads of files whose keys are taken: replaced, kept, replaced.
  for (int run = 0; run < 3; ++run) {
    QVERIFY(writeFiles(run));
    form->dispatch([&] { form->uploadPaths(uploads); });
    QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
  }
  // Downloads into a folder: the second and third time the files exist there (kept, replaced).
  for (int run = 0; run < 3; ++run) {
    form->dispatch([&] { form->downloadKeys(keys, saveTo); });
    QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
  }
  form->dispatch([this] { form->Button1Click(); });
  selectRows(keys);
  form->dispatch([this] { form->copyToClick(); });
  selectRows({QStringLiteral("two.txt")});
  form->dispatch([this] { form->deleteClick(); });
  QFile changed(folder + QStringLiteral("/three.txt"));
  QVERIFY(changed.open(QIODevice::Append));
  changed.write(" changed");
  changed.close();
  form->dispatch([&] { form->compareWithFolder(folder); });
  QTRY_VERIFY_WITH_TIMEOUT(atRest(*form), 20000);
  // The file dialogs of Ctrl+O, Download… and Compare with folder…, cancelled.
  form->dispatch([this] { form->openFilesClick(); });
  selectRows(keys);
  form->dispatch([this] { form->downloadClick(); });
  form->dispatch([this] { form->compareWithFolderClick(); });
  form->accountClick();
  form->aboutClick();
  {
    TForm1 other(nowhere);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    other.Button1->click();
  }

  // Every box and dialog came up, and was walked.
  QVERIFY2(closeAsked && walker.boxTexts.contains(closeQuestion), qPrintable(walker.boxTexts.join(u'|')));
  QVERIFY2(replaceQuestions == 5, qPrintable(walker.boxTexts.join(u'|')));
  for (const QString& title : {TForm1::tr("Upload files"), TForm1::tr("Download to"), TForm1::tr("Compare with folder"),
                               AccountDialog::tr("Account"), AccountDialog::tr("A sandbox's client.ini"),
                               TForm1::tr("About Bucketdesk")})
    QVERIFY2(walker.titles.contains(title), qPrintable(title + QStringLiteral(" not in ") + walker.titles.join(u'|')));
  QVERIFY2(std::any_of(walker.titles.begin(), walker.titles.end(),
                       [](const QString& title) { return title == programTitle(); }),
           qPrintable(walker.titles.join(u'|')));
  const QString failed = failureText(TForm1::tr("Listing failed: %1").arg(q(reason)));
  QVERIFY(QFile::exists(q(bucketdesk::configPath())));  // the account dialog's Save
  QVERIFY2(walker.boxTexts.contains(failed), qPrintable(failed + QStringLiteral(" not in ") + walker.boxTexts.join(u'|')));

  // The upload button's boxes as they stand; every box's OK button reads "OK".
  QStringList upload;
  for (const QString& text : walker.boxTexts)
    if (text == QLatin1String("begin upload") || text == QLatin1String("OK")) upload << text;
  QCOMPARE(upload, QStringList({QStringLiteral("begin upload"), QStringLiteral("OK"), QStringLiteral("begin upload"),
                                QStringLiteral("OK")}));
  for (const QStringList& buttons : walker.boxButtons)
    if (buttons.size() == 1) QCOMPARE(buttons.front(), QStringLiteral("OK"));
  checkTexts(walker.texts, theirs);
}

QTEST_MAIN(TranslationsTest)
#include "translations_test.moc"
