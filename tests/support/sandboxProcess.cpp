/*
 * Runs programs as child processes for tests and manages a service started from the sandbox binary
 * in a temporary directory. SandboxProcess keeps its data, configuration and log under one
 * TempDir; its constructor initialises the data through runProgram and then launches the service
 * through startServing. The address read from the service's first output line feeds settings() and
 * downloadUrl(), through which the client calls reach this instance. Initialisation has to come
 * before start(), and the child's pid is the state that start() and stop() share.
 */
#include "sandboxProcess.h"

#include "storageUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bucketdesk::testing {
namespace {

// The pointers lead into the strings of texts, which must stay alive and unchanged until exec. The
// closing null marks the end of the array for the exec calls.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Each setting must be "NAME=value" or "NAME=". The '=' is kept in the compared name, so "A=1"
// replaces "A=0" but leaves "AB=0" alone.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  for (const auto& setting : extra) {
    std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (setting.back() != '=') env.push_back(setting);  // "NAME=" alone unsets NAME
  }
  return env;
}

void waitFor(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string sandboxBinary() { return BUCKETDESK_SANDBOX_BINARY; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bucketdesk-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable string, which afterwards holds the
  // real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  std::string path = dir + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are flushed before a
  // caller gets the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                     const std::string& input, const std::function<void(pid_t)>& started, const OutputSeen& seen) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentWith(extraEnvironment);
  // Both arrays are built before fork, so the child has no memory to allocate before exec, which
  // could deadlock if another thread held the allocator's lock.
  auto argp = cStrings(args);
  auto envp = cStrings(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child must drop its copy of inPipe[1] too, or it would never see the end of its own
    // standard input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    execve(argp[0], argp.data(), envp.data());
    // Reached only when exec failed; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held these write ends, the reads below would never report the end of output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (started) started(pid);
  if (!input.empty()) {
    // A child that exits without reading its input then makes the write fail instead of killing
    // the test process. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    (void)!::write(inPipe[1], input.data(), input.size());
  }
  close(inPipe[1]);

  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // Watching both pipes together keeps a child from blocking on a full one while the other is
    // being read.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        if (seen) seen(result);
      }
    }
  }
  int status = 0;
  waitFor(pid, &status);
  // An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

SandboxProcess::SandboxProcess(const std::string& bucket, std::vector<std::string> extraServeArgs,
                               const std::function<void(const std::string& dataDir)>& beforeInit,
                               std::vector<std::string> launcher)
    : bucket(bucket), serveArgs(std::move(extraServeArgs)), launcher(std::move(launcher)) {
  if (beforeInit) beforeInit(dataDir());
  addBucket(bucket);
  start();
}

SandboxProcess::~SandboxProcess() { stop(); }

void SandboxProcess::addBucket(const std::string& name) {
  RunResult init = runProgram({sandboxBinary(), "init", "--data", dataDir() + "/sandbox", "--bucket", name});
  if (init.status != 0) throw std::runtime_error("sandbox init failed: " + init.err);
}

void SandboxProcess::seed(std::int64_t count, const std::string& prefix, std::int64_t size,
                          const std::string& bucketName) {
  RunResult seeded = runProgram({sandboxBinary(), "seed", "--data", dataDir() + "/sandbox", "--bucket",
                                 bucketName.empty() ? bucket : bucketName, "--count", std::to_string(count),
                                 "--prefix", prefix, "--size", std::to_string(size)});
  if (seeded.status != 0) throw std::runtime_error("sandbox seed failed: " + seeded.err);
}

std::string SandboxProcess::downloadUrl(const std::string& bucketName) const {
  return "http://" + listenAddress + "/download/" + percentEncode(bucketName.empty() ? bucket : bucketName);
}

// Port 0 lets the system pick a free port, so the address can change with each start; fetch
// settings() and URLs again after a restart. A running child must be stopped first, because its
// pid is overwritten here.
void SandboxProcess::start() {
  std::vector<std::string> args = {sandboxBinary(), "serve", "--data", dataDir() + "/sandbox", "--listen",
                                   "127.0.0.1:0"};
  args.insert(args.end(), serveArgs.begin(), serveArgs.end());
  // Put in front, {"prlimit", "--"} yields "prlimit -- SANDBOX serve ...".
  args.insert(args.begin(), launcher.begin(), launcher.end());
  try {
    child = startServing(args, dataDir() + "/serve.log", listenAddress);
  } catch (const std::exception& failure) {
    child = -1;
    throw std::runtime_error(failure.what() + std::string(" ") + log());
  }
}

pid_t startServing(const std::vector<std::string>& args, const std::string& logPath, std::string& address) {
  int outPipe[2];
  if (pipe(outPipe)) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = args;
  auto argp = cStrings(argv);
  const pid_t child = fork();
  if (child == 0) {
    // Appending keeps the log of earlier runs across a restart.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(outPipe[1], 1);
    dup2(logFd, 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(logFd);
    // execvp searches PATH, so a launcher can be given by its bare name.
    execvp(argp[0], argp.data());
    _exit(127);
  }
  close(outPipe[1]);

  // The first line names the address; wait for it at most ten seconds.
  std::string line;
  // The deadline is fixed once, so output arriving in small pieces cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd = {outPipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char c[256];
    ssize_t n = ::read(outPipe[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  close(outPipe[0]);
  const std::string prefix = "listening on http://";
  if (line.rfind(prefix, 0) != 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the killed child leaves no zombie behind.
    waitFor(child, &status);
    throw std::runtime_error("sandbox did not start: '" + line + "'");
  }
  address = line.substr(prefix.size(), line.find('\n') - prefix.size());
  return child;
}

void SandboxProcess::stop(bool hard) {
  // Makes a repeated stop harmless and keeps kill from getting 0 or -1, which would signal whole
  // groups of processes.
  if (child <= 0) return;
  kill(child, hard ? SIGKILL : SIGTERM);
  int status = 0;
  waitFor(child, &status);
  child = -1;
}

void SandboxProcess::restart(bool hard) {
  stop(hard);
  start();
}

Settings SandboxProcess::settings() const {
  Settings settings = loadSettings(configPath());
  settings.listHost = Endpoint::parse(listenAddress);
  settings.uploadHost = Endpoint::parse(listenAddress);
  settings.manageHost = Endpoint::parse(listenAddress);
  settings.downloadUrl = downloadUrl();
  return settings;
}

std::string SandboxProcess::object(const std::string& key) const {
  TStorageClient client(settings());
  TempDir out;
  client.download(key, out.path(), "object");
  return fileContents(out.path() + "/object");
}

// The first term repeats every 256 bytes, and i / 7919 shifts the pattern by one every 7919. With
// seed 0, byte 2 is 262 & 0xFF = 6. Seeds 256 apart give the same bytes.
std::string patternedBytes(std::size_t length, int seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919 + static_cast<std::size_t>(seed)) & 0xFF);
  return bytes;
}

// The bucket name comes from the loaded settings, not from the bucket member.
std::string SandboxProcess::listingAnswer() const {
  Settings account = settings();
  TStorageClient client(account);
  return client.listPage(account.bucket, ListingQuery{}).answer;
}

std::string SandboxProcess::log() const {
  std::ifstream file(dataDir() + "/serve.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace bucketdesk::testing
