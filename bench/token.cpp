// bench-token --config FILE: prints a fresh upload token for the settings in FILE (and
// the BUCKETDESK_* variables), made by the library's own signing code.
#include <cstring>
#include <iostream>

#include "settings.h"
#include "storageUtils.h"

namespace {

// Opens the token operation to the benchmark.
class TokenSource : public bucketdesk::TStorageClient {
 public:
  using TStorageClient::TStorageClient;
  using TStorageClient::GetuploadTokenToken;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    std::cerr << "usage: bench-token --config FILE\n";
    return 2;
  }
  try {
    bucketdesk::Settings settings = bucketdesk::loadSettings(std::string(argv[2]));
    settings.requireAccount();
    TokenSource source(settings);
    std::cout << source.GetuploadTokenToken() << std::endl;
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "bench-token: " << failure.what() << "\n";
    return 1;
  }
}
