#include "benchSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace bucketdesk::bench {
namespace {

int positive(const char* text, const char* usage) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!*text || *end || value < 0 || value > 10000) {
    std::cerr << usage;
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

TimingArgs parseTimingArgs(int argc, char** argv, const char* usage) {
  TimingArgs args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) args.runs = positive(argv[++i], usage);
    else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) args.warmup = positive(argv[++i], usage);
    else if (args.file.empty() && argv[i][0] != '-') args.file = argv[i];
    else {
      std::cerr << usage;
      std::exit(2);
    }
  }
  if (args.file.empty() || args.runs < 1) {
    std::cerr << usage;
    std::exit(2);
  }
  return args;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(1);
  }
  return std::move(text).str();
}

std::vector<double> timeRuns(const TimingArgs& args, const std::function<void()>& body) {
  for (int i = 0; i < args.warmup; ++i) body();
  std::vector<double> seconds;
  for (int i = 0; i < args.runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

void printResult(const std::vector<double>& seconds, const std::string& extraMembers) {
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                    : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::string line = "{\"seconds\": " + nlohmann::json(seconds).dump() + ", \"median\": " + nlohmann::json(median).dump();
  if (!extraMembers.empty()) line += ", " + extraMembers;
  std::cout << line << "}" << std::endl;
}

}  // namespace bucketdesk::bench
