/*
 * Runs the window program from a background thread that gathers its output while the test goes on.
 * The two threads share the text under a mutex, and the process id and end flag as atomics.
 * Destruction and kill() both stop the program through end(), which joins the thread.
 */
#include "windowProcess.h"

#include <signal.h>
#include <sys/stat.h>

#include "waitFor.h"

namespace bucketdesk::testing {

WindowProcess::WindowProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::vector<std::string> command = {program()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  runner = std::thread([this, command, environment] {
    RunResult result = runProgram(
        command, environment, "", [this](pid_t pid) { child = pid; },
        [this](const RunResult& soFar) {
          std::lock_guard<std::mutex> held(lock);
          // Each report replaces the text, with all standard output before all standard error, so
          // the two are not interleaved by time.
          written = soFar.out + soFar.err;
        });
    std::lock_guard<std::mutex> held(lock);
    written = result.out + result.err;
    // Set after the final text, so a test that sees running() turn false gets the complete
    // output().
    ended = true;
  });
  eventually([this] { return child > 0 || ended; });
}

WindowProcess::~WindowProcess() { end(SIGTERM); }

void WindowProcess::kill() { end(SIGKILL); }

void WindowProcess::end(int signal) {
  // After kill() the thread is already joined, so the destructor does nothing more.
  if (!runner.joinable()) return;
  if (!ended && child > 0) ::kill(child, signal);
  // The thread uses this object's members, so it must finish before they are destroyed.
  runner.join();
}

std::string WindowProcess::program() { return BUCKETDESK_WINDOW_BINARY; }

std::vector<std::string> WindowProcess::environmentFor(const SandboxProcess& sandbox, const std::string& home) {
  ::mkdir((home + "/runtime").c_str(), 0700);
  const std::string host = sandbox.address();
  return {"BUCKETDESK_CONFIG=" + sandbox.configPath(),
          "BUCKETDESK_LIST_HOST=" + host,
          "BUCKETDESK_UPLOAD_HOST=" + host,
          "BUCKETDESK_MANAGE_HOST=" + host,
          "BUCKETDESK_DOWNLOAD_URL=" + sandbox.downloadUrl(),
          "HOME=" + home,
          "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_CONFIG_DIRS=" + home + "/no-config",
          "XDG_STATE_HOME=" + home + "/state",
          "XDG_RUNTIME_DIR=" + home + "/runtime",
          "QT_QPA_PLATFORM=offscreen",
          "DISPLAY=",
          "WAYLAND_DISPLAY=",
          "BUCKETDESK_PROFILE="};
}

std::string objectOnceStored(const SandboxProcess& sandbox, const std::string& key, std::size_t size,
                             std::chrono::seconds deadline) {
  return waitFor(
      [&]() -> std::string {
        try {
          return sandbox.object(key);
        } catch (const std::exception&) {
          // A failed read counts as not stored yet. With size 5, a 3-byte object is refused too;
          // with size 0 any non-empty object will do.
          return "";
        }
      },
      [&](const std::string& bytes) { return !bytes.empty() && (size == 0 || bytes.size() == size); }, deadline);
}

std::string WindowProcess::output() const {
  std::lock_guard<std::mutex> held(lock);
  return written;
}

}  // namespace bucketdesk::testing
