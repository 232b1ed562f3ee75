// bench-parse FILE [--runs N] [--warmup N]: times parseListing on the file's text (read
// once, before timing) and prints one JSON line with each run's seconds.
#include <cstdint>
#include <iostream>
#include <string>

#include "benchSupport.h"
#include "listing.h"

int main(int argc, char** argv) {
  using namespace bucketdesk;
  auto args = bench::parseTimingArgs(argc, argv, "usage: bench-parse FILE [--runs N] [--warmup N]\n");
  const std::string text = bench::readWholeFile(args.file);
  std::size_t rows = 0, skipped = 0;
  std::int64_t checksum = 0;  // uses every row so that nothing is optimised away
  try {
    auto seconds = bench::timeRuns(args, [&] {
      Listing listing = parseListing(text);
      rows = listing.rows.size();
      skipped = listing.skipped;
      for (const auto& row : listing.rows)
        checksum += row.putTime + static_cast<std::int64_t>(row.key.size() + row.fsize.size());
    });
    bench::printResult(seconds, "\"rows\": " + std::to_string(rows) + ", \"skipped\": " + std::to_string(skipped) +
                                    ", \"bytes\": " + std::to_string(text.size()) +
                                    ", \"checksum\": " + std::to_string(checksum));
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "bench-parse: " << failure.what() << "\n";
    return 1;
  }
}
