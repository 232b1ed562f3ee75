// bench-hash FILE THREADS ROUNDS: hashes FILE with the content hash on THREADS threads
// ROUNDS times and prints the best time in seconds and the hash.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "contentHash.h"
#include "errors.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench-hash FILE THREADS ROUNDS\n";
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const int rounds = std::atoi(argv[3]);
  try {
    double best = 1e300;
    std::string hash;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      hash = bucketdesk::contentHashOfFile(argv[1], threads);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::cout << best << ' ' << hash << '\n';
    return 0;
  } catch (const bucketdesk::StorageError& failure) {
    std::cerr << "bench-hash: " << failure.what() << '\n';
    return 1;
  }
}
