#include <QApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Unit1.h"
#include "appIcon.h"
#include "mainWindow.h"
#include "notifications.h"
#include "coreDumps.h"
#include "settings.h"
#include "singleInstance.h"
#include "windowQueue.h"
#include "translations.h"

namespace {

constexpr const char* kUsage =
    "Usage: bucketdesk [--classic] [--profile NAME] [QT-OPTION...] [--] [FILE...]\n"
    "       bucketdesk --help | -h\n"
    "       bucketdesk --version | -V\n"
    "\n"
    "The window of Bucketdesk, a client for a cloud object storage bucket. It reads the\n"
    "settings of bucketdesk-cli: $BUCKETDESK_CONFIG or $XDG_CONFIG_HOME/bucketdesk/bucketdesk.ini,\n"
    "then /etc/xdg/bucketdesk/bucketdesk.ini for hosts and timeouts; BUCKETDESK_* variables\n"
    "win over both. --profile NAME (or $BUCKETDESK_PROFILE) reads the file's [profile NAME]\n"
    "section, each key it leaves out from the top level. With --classic (or classic_window =\n"
    "true, BUCKETDESK_CLASSIC_WINDOW=1) it opens the classic window: two buttons, the table\n"
    "and a progress bar. Each FILE is uploaded into the folder the window shows; when a window\n"
    "runs already for this user and display, it takes the files and this start ends.\n"
    "Arguments after -- are files, whatever their names. View > Transfers (Ctrl+T) shows\n"
    "each file's transfer; the unfinished ones are kept in\n"
    "$XDG_STATE_HOME/bucketdesk/queue and go on at the next start. See bucketdesk(1).\n";

bool isOption(const char* arg, const char* longName, const char* shortName) {
  return std::strcmp(arg, longName) == 0 || std::strcmp(arg, shortName) == 0;
}

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// Whether Qt has a display to open the window on; without one it would abort.
bool displayGiven(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
  return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

// Takes "--profile NAME" and "--profile=NAME" out of argv into $BUCKETDESK_PROFILE, which
// the settings loader reads; false when NAME is missing.
bool takeProfile(int& argc, char* argv[]) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* name = nullptr;
    if (std::strcmp(argv[i], "--profile") == 0) name = i + 1 < argc ? argv[++i] : "";
    else if (std::strncmp(argv[i], "--profile=", 10) == 0) name = argv[i] + 10;
    if (!name) {
      argv[kept++] = argv[i];
      continue;
    }
    if (!*name) return false;
    setenv("BUCKETDESK_PROFILE", name, 1);
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

// Takes "--" and every argument after it out of argv: files, never options (Qt's included).
QStringList takeFiles(int& argc, char* argv[]) {
  QStringList files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") != 0) continue;
    for (int j = i + 1; j < argc; ++j) files << QFile::decodeName(argv[j]);
    argc = i;
    argv[argc] = nullptr;
    break;
  }
  return files;
}

// Whether the classic window is asked for: --classic, else the classic_window setting
// (a settings file that cannot be read leaves the choice to the default window, which says why).
bool classicWanted(bool option) {
  if (option) return true;
  try {
    return bucketdesk::loadSettings().classicWindow;
  } catch (const std::exception&) {
    return false;
  }
}

// Uploads files into form's folder once the window has started, and the files of later
// starts as they come, bringing window to the front.
void takeFilesInto(SingleInstance& instance, QWidget& window, TForm1& form, const QStringList& files,
                   WindowQueue* queue = nullptr) {
  instance.onFiles = [&window, &form, queue](const QStringList& handed) {
    window.raise();
    window.activateWindow();
    if (handed.isEmpty()) return;
    if (queue) queue->keepHandedOver(handed);
    uploadWhenIdle(form, handed);
  };
  if (!files.isEmpty())
    QMetaObject::invokeMethod(&form, [&form, files] { uploadWhenIdle(form, files); }, Qt::QueuedConnection);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Answered before Qt starts, so that they work without a display.
  for (int i = 1; i < argc; ++i) {
    if (isOption(argv[i], "--version", "-V")) {
      std::fputs("bucketdesk " BUCKETDESK_VERSION "\n", stdout);
      return 0;
    }
    if (isOption(argv[i], "--help", "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  QStringList files = takeFiles(argc, argv);
  if (!takeProfile(argc, argv)) {
    std::fputs("bucketdesk: option --profile needs a profile's name\nTry 'bucketdesk --help'.\n", stderr);
    return 2;
  }
  if (!displayGiven(argc, argv)) {
    std::fputs("bucketdesk: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are empty); "
               "bucketdesk-cli does the same from a shell\n",
               stderr);
    return 1;
  }
  bucketdesk::keepSecretsOutOfCoreDumps();
  QApplication app(argc, argv);
  // Qt has taken its own options out of argv; an option left but ours is not ours either,
  // and what is not an option is a file.
  bool classicOption = false;
  QStringList named;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--classic") == 0) {
      classicOption = true;
      continue;
    }
    if (argv[i][0] != '-') {
      named << QFile::decodeName(argv[i]);
      continue;
    }
    std::fprintf(stderr, "bucketdesk: unexpected argument '%s'\nTry 'bucketdesk --help'.\n", argv[i]);
    return 2;
  }
  files = absolutePaths(named + files);
  // One window per user and display: a running one takes the files, and this start ends.
  SingleInstance instance;
  if (instance.handOver(files)) return 0;
  if (!instance.problem().isEmpty() || !instance.listen())
    std::fprintf(stderr, "bucketdesk: %s\n", qPrintable(instance.problem()));
  installTranslations();
  QApplication::setWindowIcon(applicationIcon());
  QGuiApplication::setDesktopFileName(QStringLiteral(BUCKETDESK_APP_ID));
  // Without a complete account the window asks for one instead of failing at the first command.
  int status = 0;
  if (classicWanted(classicOption)) {
    TForm1 form(WindowFace::Classic);
    Form1 = &form;
    form.show();
    QMetaObject::invokeMethod(&form, [&form] { form.askForAccountIfIncomplete(); }, Qt::QueuedConnection);
    takeFilesInto(instance, form, form, files);
    status = QApplication::exec();
  } else {
    MainWindow window;
    Form1 = window.form;
    window.show();
    // The transfers a crash, a kill or a reboot cut short go on once the window has started.
    WindowQueue queue(*window.form);
    BatchNotifier notifier(*window.form->transfers, window);
    QMetaObject::invokeMethod(
        &window,
        [&window, &queue] {
          window.start();
          queue.resume();
        },
        Qt::QueuedConnection);
    takeFilesInto(instance, window, *window.form, files, &queue);
    status = QApplication::exec();
  }
  Form1 = nullptr;
  return status;
}
