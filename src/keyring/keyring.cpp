#include "keyring.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "trace.h"

namespace bucketdesk::keyring {
namespace {

// The keyring's service name; an entry's key is the access key.
constexpr const char* kService = "bucketdesk";
// A keyring that waits longer than this (an unlock prompt nobody answers) counts as none.
constexpr int kAnswerMs = 30000;

// Whether a session bus is there to ask: its address, or the socket in XDG_RUNTIME_DIR.
// Without one, asking would start a bus of its own (X11 autolaunch) or fail.
bool sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

// The jobs answer through the Qt event loop; the tool has no application of its own, so
// one is made on first use and kept for the process's life (Qt's statics outlive it
// otherwise). Its locale setting is undone: the tool prints and parses in the C locale.
void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "bucketdesk-cli";
  static char* argv[] = {name, nullptr};
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
  std::setlocale(LC_ALL, locale.c_str());
}

// Runs job to its end, or until kAnswerMs pass; false on the timeout.
bool finish(QKeychain::Job& job) {
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  job.setAutoDelete(false);
  job.start();
  timeout.start(kAnswerMs);
  if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  return finished;
}

std::string noBus() { return "no desktop keyring runs (there is no D-Bus session bus)"; }
std::string noAnswer() { return "the desktop keyring did not answer within " + std::to_string(kAnswerMs / 1000) + " s"; }

}  // namespace

Answer readSecret(const std::string& accessKey) {
  Answer answer;
  if (!sessionBus()) {
    answer.reason = noBus();
    return answer;
  }
  ensureApplication();
  QKeychain::ReadPasswordJob job(QString::fromLatin1(kService));
  job.setKey(QString::fromStdString(accessKey));
  if (!finish(job)) {
    answer.reason = noAnswer();
  } else if (job.error() == QKeychain::NoError) {
    answer.answered = true;
    answer.secret = job.textData().toStdString();
  } else if (job.error() == QKeychain::EntryNotFound) {
    answer.answered = true;
  } else {
    answer.reason = "the desktop keyring failed: " + job.errorString().toStdString();
  }
  return answer;
}

std::string storeSecret(const std::string& accessKey, const std::string& secret) {
  if (!sessionBus()) return noBus();
  ensureApplication();
  QKeychain::WritePasswordJob job(QString::fromLatin1(kService));
  job.setKey(QString::fromStdString(accessKey));
  job.setTextData(QString::fromStdString(secret));
  if (!finish(job)) return noAnswer();
  if (job.error() != QKeychain::NoError) return "the desktop keyring failed: " + job.errorString().toStdString();
  return "";
}

Settings loadAccountSettings(const std::optional<std::string>& configFile, const std::optional<std::string>& profile) {
  return loadSettings(
      configFile,
      [](const std::string& accessKey) -> std::optional<std::string> {
        Answer answer = readSecret(accessKey);
        if (!answer.answered) trace::message("secret key not read from the keyring: " + answer.reason);
        return answer.secret;
      },
      profile);
}

}  // namespace bucketdesk::keyring
