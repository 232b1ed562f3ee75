#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandboxProcess.h"

namespace bucketdesk::testing {

// The real window program, running in a process of its own on the offscreen platform
// until the test ends it (SIGTERM on destruction, or kill()).
class WindowProcess {
 public:
  // Starts the window with arguments; environment as runProgram takes it.
  WindowProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
  ~WindowProcess();
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  // The built window program.
  static std::string program();
  // A window of sandbox's account whose settings, state, runtime folder (home/runtime, made
  // here) and kept layout all lie in home, on the offscreen platform without a display.
  static std::vector<std::string> environmentFor(const SandboxProcess& sandbox, const std::string& home);

  bool running() const { return !ended; }
  // What it wrote on standard output and standard error so far.
  std::string output() const;
  // Ends it at once (SIGKILL), as a crash would, and waits for it.
  void kill();

 private:
  void end(int signal);
  std::atomic<pid_t> child{-1};
  std::atomic<bool> ended{false};
  mutable std::mutex lock;
  std::string written;
  std::thread runner;
};

// The bytes of sandbox's object key once the bucket holds it (with size bytes, when size is
// given), within deadline; "" when it did not come in time.
std::string objectOnceStored(const SandboxProcess& sandbox, const std::string& key, std::size_t size = 0,
                             std::chrono::seconds deadline = std::chrono::seconds(30));

}  // namespace bucketdesk::testing
