#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace bucketdesk::cli {

// One line of transfer progress on a terminal, redrawn in place with "\r" at most
// ten times a second; the last state is always drawn and the line ended by end().
class ProgressLine {
 public:
  explicit ProgressLine(std::FILE* terminal) : terminal(terminal) {}
  // Ends a line that was begun, so that later messages start on a line of their own.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The text before the progress, "upload" unless set; takes effect with the next line.
  void setLabel(std::string text) { label = std::move(text); }

  void begin(std::int64_t total);
  void advance(std::int64_t sent);
  void end();

 private:
  using Clock = std::chrono::steady_clock;
  void draw();

  std::FILE* terminal;
  std::string label = "upload";
  bool running = false;
  std::int64_t total = 0;
  std::int64_t sent = 0;
  Clock::time_point started;
  Clock::time_point drawn;
  std::int64_t drawnSent = 0;
  std::size_t drawnWidth = 0;
};

// "1.5 MiB of 3.0 MiB, 50%, 12.0 MiB/s"; the rate is left out until bytes have moved.
std::string describeProgress(std::int64_t sent, std::int64_t total, double seconds);

// "512 B", "1.5 KiB", "3.0 MiB", "2.0 GiB".
std::string byteCount(double bytes);

}  // namespace bucketdesk::cli
