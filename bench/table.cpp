// bench-table FILE [--runs N] [--warmup N]: fills the window's table with the listing in
// FILE on Qt's offscreen platform and prints one JSON line with each run's seconds.
// A run is what a person waits for after the answer is parsed: the rows handed to the
// window, the pending events handled, and the visible part of the table painted.
#include <QApplication>
#include <QTableView>

#include <iostream>
#include <string>

#include "Unit1.h"
#include "benchSupport.h"
#include "listing.h"

int main(int argc, char** argv) {
  using namespace bucketdesk;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  auto args = bench::parseTimingArgs(argc, argv, "usage: bench-table FILE [--runs N] [--warmup N]\n");
  QApplication app(argc, argv);
  const std::string text = bench::readWholeFile(args.file);
  Listing listing;
  try {
    listing = parseListing(text);
  } catch (const std::exception& failure) {
    std::cerr << "bench-table: " << failure.what() << "\n";
    return 1;
  }

  TForm1 form{Settings{}};
  form.show();
  QApplication::processEvents();
  const Listing empty;
  int shownRows = 0;
  std::vector<double> seconds;
  for (int i = 0; i < args.warmup + args.runs; ++i) {
    form.showListing(empty);  // as a new listing starts from an empty table
    QApplication::processEvents();
    bench::TimingArgs once{args.file, 1, 0};
    auto run = bench::timeRuns(once, [&] {
      form.showListing(listing);
      QApplication::processEvents();
      form.ListView1->viewport()->repaint();
    });
    shownRows = form.ListView1->model()->rowCount();
    if (i >= args.warmup) seconds.push_back(run.front());
  }
  bench::printResult(seconds, "\"rows\": " + std::to_string(shownRows));
  return shownRows == static_cast<int>(listing.rows.size()) ? 0 : 1;
}
