#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sandboxProcess.h"
#include "waitFor.h"

namespace bucketdesk::testing {

// The built tool's path.
std::string cliBinary();

// The variables a run starts from: every BUCKETDESK_* variable of the test's own
// environment removed, HOME, XDG_CONFIG_HOME and XDG_CONFIG_DIRS in an empty directory,
// then extra.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra = {});

// cleanEnvironment() pointing the tool at sandbox: its client.ini and its address
// as every endpoint; then extra.
std::vector<std::string> sandboxEnvironment(const SandboxProcess& sandbox, const std::vector<std::string>& extra = {});

// Runs bucketdesk-cli with args in environment; started and seen as in runProgram().
RunResult runCli(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                 const std::function<void(pid_t)>& started = {}, const OutputSeen& seen = {});

// Runs bucketdesk-cli with a terminal as its standard input, output and error (through
// script(1)); out holds what the terminal showed, with "\n" turned into "\r\n".
// started gets the pid of script(1), whose child the tool is. input is typed on the
// terminal.
RunResult runCliOnTerminal(const std::vector<std::string>& args, std::vector<std::string> environment,
                           const std::function<void(pid_t)>& started = {}, const std::string& input = "");

// The pid of the running child of parent whose program is binary; -1 when none is found
// within five seconds.
pid_t childRunning(pid_t parent, const std::string& binary);

// The seconds since 1970 UTC that "YYYY-MM-DD HH:MM:SS" names when read as UTC; -1 when
// the text is not of that form.
long long utcSeconds(const std::string& text);

// text cut into lines without their "\n".
std::vector<std::string> lines(const std::string& text);

// text cut at every tab.
std::vector<std::string> fields(const std::string& line);

}  // namespace bucketdesk::testing
