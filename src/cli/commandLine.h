#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace bucketdesk::cli {

enum class Command { Help, Version, List, Upload };

// What one run of the tool was asked to do.
struct Invocation {
  Command command = Command::Help;
  std::optional<std::string> configFile;  // --config FILE
  bool json = false;                      // list --json
  std::string prefix;                     // list --prefix P
  std::optional<std::size_t> maxObjects;  // list --max N
  std::optional<std::string> file;        // upload [FILE]
};

// A command line the tool cannot run; the message says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options may stand before or after the command; "--" ends them. Raises UsageError.
Invocation parseCommandLine(int argc, const char* const* argv);

// The --help text.
std::string usage();

}  // namespace bucketdesk::cli
