/*
 * Runs the command-line tool for the tests and reads what comes back. The environment is built up
 * in layers: the cleaned base first, then a sandbox's settings, then the caller's own entries, and
 * the result goes with the arguments to runProgram(), either directly or through script(1) for a
 * terminal. childRunning() finds the tool's process below script(1), which relies on the shell
 * there being replaced by the tool. The functions at the end cut output into lines and columns and
 * turn a printed time into a number.
 */
#include "cliRun.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


extern char** environ;

namespace bucketdesk::testing {
namespace {

// An empty part between two separators is kept, but a separator at the very end adds none:
// "a\n\nb\n" gives "a", "", "b", and empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

}  // namespace

std::string cliBinary() { return BUCKETDESK_CLI_BINARY; }

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
  // Made at the first call and shared by all later runs of this test process, so a file one run
  // leaves in its home is there for the next.
  static const TempDir home;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string setting = *entry;
    // Keeps the name and the "=" and drops the value: BUCKETDESK_BUCKET=demo becomes
    // BUCKETDESK_BUCKET=.
    if (setting.starts_with("BUCKETDESK_")) environment.push_back(setting.substr(0, setting.find('=') + 1));
  }
  environment.push_back("HOME=" + home.path());
  environment.push_back("XDG_CONFIG_HOME=" + home.path() + "/config");
  // The machine's system settings (/etc/xdg) stay out of the tests.
  environment.push_back("XDG_CONFIG_DIRS=" + home.path() + "/system-config");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::vector<std::string> sandboxEnvironment(const SandboxProcess& sandbox, const std::vector<std::string>& extra) {
  std::vector<std::string> environment = cleanEnvironment({"BUCKETDESK_CONFIG=" + sandbox.configPath(),
                                                           "BUCKETDESK_LIST_HOST=" + sandbox.address(),
                                                           "BUCKETDESK_UPLOAD_HOST=" + sandbox.address(),
                                                           "BUCKETDESK_MANAGE_HOST=" + sandbox.address(),
                                                           "BUCKETDESK_DOWNLOAD_URL=" + sandbox.downloadUrl()});
  // After the sandbox's entries, so a test can name one of them again, such as
  // BUCKETDESK_DOWNLOAD_URL, with its own value.
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

RunResult runCli(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                 const std::function<void(pid_t)>& started, const OutputSeen& seen) {
  std::vector<std::string> argv = {cliBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, environment, "", started, seen);
}

RunResult runCliOnTerminal(const std::vector<std::string>& args, std::vector<std::string> environment,
                           const std::function<void(pid_t)>& started, const std::string& input) {
  // exec puts the tool in the shell's place, which makes it the direct child of script(1) that
  // childRunning() looks for. The single quotes keep blanks and wildcards as they are, so no
  // argument may hold a single quote itself.
  std::string command = "exec '" + cliBinary() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  environment.push_back("SHELL=/bin/sh");
  // --return hands on the tool's exit status as that of script(1); the typescript itself goes to
  // /dev/null.
  return runProgram({"/usr/bin/script", "--quiet", "--return", "--flush", "--command", command, "/dev/null"},
                    environment, input, started);
}

pid_t childRunning(pid_t parent, const std::string& binary) {
  // The exe link names the resolved path, so binary has its symbolic links resolved before the two
  // are compared.
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(binary);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) state ppid ..."; comm may hold blanks, so read after its last ")".
      auto close = line.rfind(')');
      // A process that ended since the folder was read leaves the line empty, and it is passed
      // over here.
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t ppid = -1;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      // With an error code a vanished process gives an empty path instead of an exception. A child
      // that has not yet called exec still shows its old program, so the search goes on until the
      // link changes.
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "exe", error) == wanted) return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

long long utcSeconds(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
  // strptime also takes numbers without leading zeros, such as "2024-1-2 3:04:05"; the length of
  // 19 rules those out, and *end rules out trailing text.
  if (!end || *end || text.size() != 19) return -1;
  return static_cast<long long>(timegm(&parts));
}

std::vector<std::string> lines(const std::string& text) { return split(text, '\n'); }

std::vector<std::string> fields(const std::string& line) { return split(line, '\t'); }

}  // namespace bucketdesk::testing
