#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "httpClient.h"

namespace bucketdesk {
class TStorageClient;
class TransferAccounting;
}

namespace bucketdesk::cli {

// One line of transfer progress on a terminal, redrawn in place with "\r". A new count
// is drawn at once when the last draw is 100 ms old; tick(), called while a request runs,
// draws a count that has waited 50 ms and redraws every 100 ms, so that the line never
// stays on a count it has passed and its rate falls while nothing moves. The last state
// is always drawn and the line ended by end().
class ProgressLine {
 public:
  explicit ProgressLine(std::FILE* terminal) : terminal(terminal) {}
  // Ends a line that was begun, so that later messages start on a line of their own.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The text before the progress, "upload" unless set; takes effect with the next line.
  void setLabel(std::string text) { label = std::move(text); }

  // shown is the part of the transfer that the line counts: of total bytes, the first
  // total - shown are counted as none (a form's fields before its file), so that the
  // line shows the file's bytes; -1 for all of them.
  void begin(std::int64_t total, std::int64_t shown = -1);
  void advance(std::int64_t sent);
  void tick();
  void end();

 private:
  using Clock = std::chrono::steady_clock;
  void draw();

  std::FILE* terminal;
  std::string label = "upload";
  bool running = false;
  std::int64_t total = 0;
  std::int64_t sent = 0;
  std::int64_t skipped = 0;  // bytes of the transfer before those counted
  Clock::time_point started;
  Clock::time_point counted;  // when sent last changed
  Clock::time_point drawn;
  std::int64_t drawnSent = 0;
  std::size_t drawnWidth = 0;
};

// One line for a whole run of transfers on a terminal, read from its accounting and
// redrawn in place by tick() every 100 ms: "12 of 120 files, 1.2 GiB of 8.0 GiB, 45%,
// 38.2 MiB/s", or with a label for a run of one file "upload KEY: 1.5 MiB of 3.0 MiB,
// 50%, 12.0 MiB/s". Before a file's result is written, settle() ends the line once
// every file has finished and wipes it otherwise (the next tick draws it again), as
// clear() does before any other message. A line still drawn when it goes (a stop) is
// ended as it stands. Draws nothing when not shown.
class RunLine {
 public:
  RunLine(std::FILE* terminal, const TransferAccounting& accounting, bool shown)
      : terminal(terminal), accounting(accounting), shown(shown) {}
  ~RunLine();
  RunLine(const RunLine&) = delete;
  RunLine& operator=(const RunLine&) = delete;

  void setLabel(std::string text) { label = std::move(text); }
  void tick();
  void settle();
  void clear();

 private:
  void draw();
  std::FILE* terminal;
  const TransferAccounting& accounting;
  bool shown;
  std::string label;
  bool drawnOnce = false;
  std::chrono::steady_clock::time_point drawn;
  std::size_t drawnWidth = 0;
};

// "12 of 120 files, 1.2 GiB of 8.0 GiB, 45%, 38.2 MiB/s"; the rate is left out while
// nothing moves.
std::string describeRun(std::size_t finished, std::size_t files, std::int64_t bytes, std::int64_t total, double rate);

// Draws one direction of every transfer through storage on progress (by default the
// request body's, that of uploads), and ticks it from storage's poll, which then returns
// keepGoing(). With fileBytes (0 or more), the line of an upload counts that many bytes
// of the form, its file's, rather than the whole form.
void followTransfers(TStorageClient& storage, ProgressLine& progress, bool (*keepGoing)(),
                     WorkMode shown = WorkMode::Write, const std::int64_t* fileBytes = nullptr);

// "1.5 MiB of 3.0 MiB, 50%, 12.0 MiB/s"; the rate is left out until bytes have moved.
std::string describeProgress(std::int64_t sent, std::int64_t total, double seconds);
// The same with the rate given in bytes a second; left out when 0.
std::string describeBytes(std::int64_t sent, std::int64_t total, double rate);

// "512 B", "1.5 KiB", "3.0 MiB", "2.0 GiB".
std::string byteCount(double bytes);

}  // namespace bucketdesk::cli
