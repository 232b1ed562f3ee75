#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings.h"

namespace bucketdesk::testing {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  // Writes bytes to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string dir;
};

// Sizes in bytes.
inline constexpr std::int64_t kKiB = 1024;
inline constexpr std::int64_t kMiB = 1024 * kKiB;

// length bytes of a pattern that differs from block to block, as seed says.
std::string patternedBytes(std::size_t length, int seed = 0);

// The bytes of the file at path; "" when it cannot be read.
std::string fileContents(const std::string& path);

// The real bucketdesk-sandbox, initialised in a temporary directory and serving on a
// free loopback port; stopped with SIGTERM on destruction.
class SandboxProcess {
 public:
  // beforeInit, when given, is called with the (still empty) data directory first.
  // launcher, when given, is a command that "serve" runs under, found on PATH (e.g.
  // {"prlimit", "--nofile=1024", "--"}); it must exec the sandbox in its own process.
  explicit SandboxProcess(const std::string& bucket = "demo",
                          std::vector<std::string> extraServeArgs = {},
                          const std::function<void(const std::string& dataDir)>& beforeInit = {},
                          std::vector<std::string> launcher = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // Runs "init" again, adding a bucket to the same account.
  void addBucket(const std::string& bucket);
  // Runs "seed": count objects of size zero bytes each, named prefix + a padded number.
  void seed(std::int64_t count, const std::string& prefix = "seed/", std::int64_t size = 0,
            const std::string& bucketName = "");
  // Stops the service (SIGTERM, or SIGKILL when hard) and starts it again on the same data.
  void restart(bool hard = false);
  void stop(bool hard = false);
  void start();

  const std::string& dataDir() const { return data.path(); }
  std::string configPath() const { return data.path() + "/sandbox/client.ini"; }
  // "127.0.0.1:PORT"
  const std::string& address() const { return listenAddress; }
  pid_t pid() const { return child; }
  // The settings of client.ini with every endpoint pointed at this instance.
  Settings settings() const;
  // "http://127.0.0.1:PORT/download/BUCKET" (the bucket percent-encoded), as client.ini's
  // download_url would be for this instance.
  std::string downloadUrl(const std::string& bucketName = "") const;
  // The bytes of the object key of the bucket, downloaded through the library; raises when it fails.
  std::string object(const std::string& key) const;
  // The bucket's listing answer, fetched through the library; raises when it fails.
  std::string listingAnswer() const;
  // What the service wrote on standard error so far (its request log).
  std::string log() const;

 private:
  TempDir data;
  std::string bucket;
  std::vector<std::string> serveArgs;
  std::vector<std::string> launcher;
  std::string listenAddress;
  pid_t child = -1;
};

// Runs a program to completion; returns its exit status and captures its output.
// started, when given, is called with the child's pid as soon as it runs; seen, each
// time more output came, with what came so far (status still -1).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
using OutputSeen = std::function<void(const RunResult& soFar)>;
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extraEnvironment = {},
                     const std::string& input = "",
                     const std::function<void(pid_t)>& started = {}, const OutputSeen& seen = {});

// Starts args (a "serve" of the sandbox) with its standard error appended to logPath and
// waits up to ten seconds for the address it says it serves, given to address. Returns
// its pid; the caller stops it. Raises when it does not start.
pid_t startServing(const std::vector<std::string>& args, const std::string& logPath, std::string& address);

// The path of the built sandbox binary.
std::string sandboxBinary();

}  // namespace bucketdesk::testing
