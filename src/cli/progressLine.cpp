/*
 * Draws transfer progress on a terminal by rewriting one line in place, either for a single
 * request or for a whole run of files. For a single request, followTransfers connects the storage
 * client's callbacks to a ProgressLine: the start of work begins the line, counts advance it,
 * polls tick it and the end of work closes it. A RunLine keeps no counts and reads them from the
 * run's accounting whenever it draws. Both remember the width last drawn, so that a shorter text
 * can blank out the rest of a longer one. The text helpers are shared, so both kinds of line word
 * bytes, percent and rate alike.
 */
#include "progressLine.h"

#include <algorithm>

#include "storageUtils.h"
#include "transfers.h"

namespace bucketdesk::cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// How long a new count waits, when no other follows, before tick() draws it.
constexpr auto kSettleInterval = std::chrono::milliseconds(50);

}  // namespace

std::string byteCount(double bytes) {
  if (bytes < 1024) return std::to_string(static_cast<std::int64_t>(bytes)) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // The first division has already reached KiB, so 3145728 bytes become 3072, then 3.0 with unit
  // 1: "3.0 MiB". The bound on unit keeps larger values in TiB instead of running past the table.
  for (bytes /= 1024; bytes >= 1024 && unit + 1 < std::size(units); bytes /= 1024) ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string describeBytes(std::int64_t sent, std::int64_t total, double rate) {
  // An empty transfer counts as complete, which also avoids dividing by zero. The cast cuts the
  // fraction off, so 999 of 1000 bytes shows 99%.
  int percent = total > 0 ? static_cast<int>(static_cast<double>(sent) * 100 / static_cast<double>(total)) : 100;
  std::string text = byteCount(static_cast<double>(sent)) + " of " + byteCount(static_cast<double>(total)) + ", " +
                     std::to_string(percent) + "%";
  if (rate > 0) text += ", " + byteCount(rate) + "/s";
  return text;
}

std::string describeProgress(std::int64_t sent, std::int64_t total, double seconds) {
  // The rate is the average since the start: 3 MiB after 2 seconds gives 1.5 MiB/s. Zero stands
  // for no rate yet and keeps a zero time out of the division.
  return describeBytes(sent, total, sent > 0 && seconds > 0 ? static_cast<double>(sent) / seconds : 0);
}

std::string describeRun(std::size_t finished, std::size_t files, std::int64_t bytes, std::int64_t total,
                        double rate) {
  return std::to_string(finished) + " of " + std::to_string(files) + " file" + (files == 1 ? "" : "s") + ", " +
         describeBytes(bytes, total, rate);
}

RunLine::~RunLine() {
  if (!shown || drawnWidth == 0) return;
  std::fputc('\n', terminal);
  std::fflush(terminal);
}

void RunLine::tick() {
  // drawnOnce lets the first draw, and the one after clear(), skip the interval. Nothing appears
  // until the accounting knows of a file.
  if (shown && accounting.files() > 0 &&
      (!drawnOnce || std::chrono::steady_clock::now() - drawn >= kRedrawInterval))
    draw();
}

void RunLine::clear() {
  if (!shown || drawnWidth == 0) return;
  // Blanks cover the old text and the second "\r" returns to column 0, where the next message
  // starts.
  std::fprintf(terminal, "\r%s\r", std::string(drawnWidth, ' ').c_str());
  std::fflush(terminal);
  drawnWidth = 0;
  drawnOnce = false;  // drawn again at the next tick
}

void RunLine::settle() {
  if (!shown) return;
  if (accounting.filesFinished() < accounting.files()) return clear();
  // With every file finished, the final counts are drawn and kept on their own line; clearing
  // shown then turns later calls into no-ops.
  draw();
  std::fputc('\n', terminal);
  std::fflush(terminal);
  drawnWidth = 0;
  shown = false;
}

void RunLine::draw() {
  drawn = std::chrono::steady_clock::now();
  drawnOnce = true;
  std::string text =
      accounting.files() == 1 && !label.empty()
          ? label + ": " + describeBytes(accounting.bytesDone(), accounting.totalBytes(), accounting.rate())
          : describeRun(accounting.filesFinished(), accounting.files(), accounting.bytesDone(), accounting.totalBytes(),
                        accounting.rate());
  // Measured before padding: after 40 characters, a text of 36 gets 4 blanks, but 36 is what the
  // next draw compares with.
  const std::size_t width = text.size();
  // Blanks wipe what a longer earlier line left behind.
  if (width < drawnWidth) text.append(drawnWidth - width, ' ');
  drawnWidth = width;
  std::fprintf(terminal, "\r%s", text.c_str());
  std::fflush(terminal);
}

void followTransfers(TStorageClient& storage, ProgressLine& progress, bool (*keepGoing)(), WorkMode shown,
                     const std::int64_t* fileBytes) {
  // The callbacks keep a reference to progress and the fileBytes pointer, so both must outlive
  // their use by storage. The size is read when each transfer begins, so it must be set by then.
  storage.setOnWorkBegin([&progress, shown, fileBytes](HttpClient*, WorkMode mode, std::int64_t total) {
    if (mode == shown) progress.begin(total, fileBytes ? *fileBytes : -1);
  });
  storage.setOnWork([&progress, shown](HttpClient*, WorkMode mode, std::int64_t count) {
    if (mode == shown) progress.advance(count);
  });
  storage.setOnWorkEnd([&progress, shown](HttpClient*, WorkMode mode) {
    if (mode == shown) progress.end();
  });
  storage.setOnPoll([&progress, keepGoing] {
    progress.tick();
    return keepGoing();
  });
}

ProgressLine::~ProgressLine() { end(); }

void ProgressLine::begin(std::int64_t expected, std::int64_t shown) {
  end();
  running = true;
  // With 1200 bytes expected and 1000 shown, 200 are skipped: a count of 150 shows as 0, and 700
  // as 500. A negative or too large shown skips nothing.
  skipped = shown >= 0 && shown <= expected ? expected - shown : 0;
  total = expected - skipped;
  sent = 0;
  started = counted = Clock::now();
  drawnWidth = 0;
  draw();
}

void ProgressLine::advance(std::int64_t count) {
  if (!running) return;
  const std::int64_t now = std::clamp<std::int64_t>(count - skipped, 0, total);
  // A repeated count leaves the time alone, so it does not put off the draw that tick() makes once
  // a count has settled.
  if (now != sent) counted = Clock::now();
  sent = now;
  if (sent == total || Clock::now() - drawn >= kRedrawInterval) draw();
}

void ProgressLine::tick() {
  if (!running) return;
  // If the last draw was at 0 ms and a new count came at 30 ms, this draws it at 80 ms.
  const Clock::time_point now = Clock::now();
  if (now - drawn >= kRedrawInterval || (sent != drawnSent && now - counted >= kSettleInterval)) draw();
}

void ProgressLine::end() {
  // begin() and the destructor call this too, so a line that is not running must add no newline.
  if (!running) return;
  if (drawnSent != sent) draw();
  std::fputc('\n', terminal);
  std::fflush(terminal);
  running = false;
}

void ProgressLine::draw() {
  // Set before the text is built, because the elapsed time for the rate is drawn minus started.
  drawn = Clock::now();
  drawnSent = sent;
  std::string text = label + ": " + describeProgress(sent, total, std::chrono::duration<double>(drawn - started).count());
  std::size_t width = text.size();
  // Blanks wipe what a longer earlier line left behind.
  if (width < drawnWidth) text.append(drawnWidth - width, ' ');
  drawnWidth = width;
  std::fprintf(terminal, "\r%s", text.c_str());
  std::fflush(terminal);
}

}  // namespace bucketdesk::cli
