#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bucketdesk::bench {

// Command line of the timing helpers: FILE [--runs N] [--warmup N].
struct TimingArgs {
  std::string file;
  int runs = 5;
  int warmup = 1;
};

// Parses argv; on a mistake prints usage to stderr and exits with status 2.
TimingArgs parseTimingArgs(int argc, char** argv, const char* usage);

// The whole file's bytes; exits with status 1 naming the file when it cannot be read.
std::string readWholeFile(const std::string& path);

// Runs body warmup times untimed, then runs times timed; returns each timed run's
// seconds, measured with a steady clock.
std::vector<double> timeRuns(const TimingArgs& args, const std::function<void()>& body);

// One JSON line: {"seconds": [...], "median": ..., plus the extra members}.
void printResult(const std::vector<double>& seconds, const std::string& extraMembers);

}  // namespace bucketdesk::bench
