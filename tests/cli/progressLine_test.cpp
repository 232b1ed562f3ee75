#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "progressLine.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using cli::ProgressLine;

// A FILE* that keeps each line drawn ("\r" + text) with the time it was written.
class DrawnLines {
 public:
  struct Draw {
    Clock::time_point at;
    std::string text;
  };
  DrawnLines() {
    cookie_io_functions_t functions{};
    functions.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
      static_cast<DrawnLines*>(self)->take(std::string(data, size));
      return static_cast<ssize_t>(size);
    };
    file = fopencookie(this, "w", functions);
  }
  ~DrawnLines() {
    if (file) std::fclose(file);
  }
  DrawnLines(const DrawnLines&) = delete;
  DrawnLines& operator=(const DrawnLines&) = delete;

  std::FILE* file = nullptr;
  std::vector<Draw> draws;

 private:
  void take(const std::string& bytes) {
    const Clock::time_point now = Clock::now();
    for (std::size_t at = 0; (at = bytes.find('\r', at)) != std::string::npos; ++at) {
      std::string text = bytes.substr(at + 1, bytes.find_first_of("\r\n", at + 1) - at - 1);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      draws.push_back({now, text});
    }
  }
};

// The rate at the end of a drawn line ("..., 1.5 MiB/s"), in bytes per second; -1 without one.
double rateOf(const std::string& line) {
  const auto comma = line.rfind(", ");
  if (comma == std::string::npos || !line.ends_with("/s")) return -1;
  double value = 0;
  char unit[8] = {};
  if (std::sscanf(line.c_str() + comma + 2, "%lf %7[A-Za-z]", &value, unit) != 2) return -1;
  const std::string u = unit;
  return value * (u == "KiB" ? 1024.0 : u == "MiB" ? 1048576.0 : u == "GiB" ? 1073741824.0 : 1.0);
}

// The service stops reading halfway through an upload's body for 800 ms: within 100 ms
// the line shows the last count that arrived, and it is redrawn through the pause with a
// falling rate, although no new count comes.
TEST(ProgressLine, APausedUploadShowsItsLatestCountAndAFallingRate) {
  PausingReader reader;
  RawServer raw(reader.script(), 64 * 1024);
  TempDir dir;
  constexpr std::int64_t kFileBytes = 8 << 20;
  const std::string path = dir.write("paused.bin", std::string(kFileBytes, 'p'));
  Settings settings;
  settings.bucket = "demo";
  settings.accessKey = "AK";
  settings.secretKey = "SK";
  settings.uploadHost = Endpoint::parse(raw.address());
  settings.stallTimeout = 20;
  TStorageClient storage(settings);

  DrawnLines lines;
  ASSERT_NE(lines.file, nullptr);
  ProgressLine progress(lines.file);
  const std::int64_t fileBytes = kFileBytes;
  followTransfers(storage, progress, [] { return true; }, WorkMode::Write, &fileBytes);
  // What arrived, seen before the line's own handlers.
  struct Count {
    Clock::time_point at;
    std::int64_t count;
  };
  std::vector<Count> counts;
  std::int64_t formBytes = 0;
  WorkBeginEvent begin = storage.OnWorkBegin();
  storage.setOnWorkBegin([&](HttpClient* sender, WorkMode mode, std::int64_t total) {
    if (mode == WorkMode::Write) formBytes = total;
    begin(sender, mode, total);
  });
  WorkEvent work = storage.OnWork();
  storage.setOnWork([&](HttpClient* sender, WorkMode mode, std::int64_t count) {
    if (mode == WorkMode::Write) counts.push_back({Clock::now(), count});
    work(sender, mode, count);
  });

  Clock::time_point resumed;
  std::thread resumer([&] {
    for (auto until = Clock::now() + 10s; !reader.paused && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(800ms);
    resumed = Clock::now();
    reader.resume = true;
  });
  try {
    storage.upload(path);
  } catch (...) {
    reader.resume = true;
    resumer.join();
    throw;
  }
  resumer.join();

  // The last count before the service read on.
  const Count* last = nullptr;
  for (const Count& c : counts)
    if (c.at < resumed) last = &c;
  ASSERT_NE(last, nullptr);
  const std::int64_t shown = last->count - (formBytes - kFileBytes);
  ASSERT_GT(shown, 0);
  ASSERT_LT(shown, kFileBytes);
  const std::string expected = "upload: " + cli::byteCount(static_cast<double>(shown)) + " of " +
                               cli::byteCount(static_cast<double>(kFileBytes)) + ",";
  std::vector<const DrawnLines::Draw*> during;  // the draws of the pause that show it
  for (const auto& draw : lines.draws)
    if (draw.at >= last->at && draw.at < resumed && draw.text.starts_with(expected)) during.push_back(&draw);
  ASSERT_FALSE(during.empty()) << "the line never showed " << expected;
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(during.front()->at - last->at);
  std::cout << "latest count drawn " << delay.count() << " ms after it arrived\n";
  ::testing::Test::RecordProperty("latestCountDelayMs", static_cast<int>(delay.count()));
  // 100 ms, and a margin for a loaded machine.
  EXPECT_LE(delay, 150ms);
  // Redrawn about every 100 ms through the pause, each time with a lower rate.
  EXPECT_GE(during.size(), 4u);
  for (std::size_t i = 1; i < during.size(); ++i) {
    SCOPED_TRACE(during[i]->text);
    EXPECT_LT(rateOf(during[i]->text), rateOf(during[i - 1]->text));
    EXPECT_GE(during[i]->at - during[i - 1]->at, 45ms);
  }
}

}  // namespace
}  // namespace bucketdesk::testing
