// The settings loader on any file: settings or a SettingsError, nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "settings.h"

namespace {

// A private file for the inputs, removed at exit, and no BUCKETDESK_ variable to win
// over it.
struct InputFile {
  std::string path;

  InputFile() {
    for (const char* name : {"BUCKETDESK_CONFIG", "BUCKETDESK_BUCKET", "BUCKETDESK_ACCESS_KEY", "BUCKETDESK_SECRET_KEY",
                             "BUCKETDESK_LIST_HOST", "BUCKETDESK_UPLOAD_HOST", "BUCKETDESK_UPLOAD_FILE",
                             "BUCKETDESK_CONNECT_TIMEOUT", "BUCKETDESK_STALL_TIMEOUT", "BUCKETDESK_TOKEN_TTL",
                             "BUCKETDESK_MAX_LIST_ANSWER", "BUCKETDESK_MAX_UPLOAD_ANSWER"})
      ::unsetenv(name);
    // In memory where there is a tmpfs: a file on disk costs ten times the runs.
    for (std::string name : {"/dev/shm/bucketdesk-settings-fuzz-XXXXXX", "/tmp/bucketdesk-settings-fuzz-XXXXXX"}) {
      int fd = ::mkstemp(name.data());
      if (fd < 0) continue;
      ::close(fd);
      path = name;
      return;
    }
    std::abort();
  }
  ~InputFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  const std::string& path = input.path;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  try {
    bucketdesk::Settings settings = bucketdesk::loadSettings(path);
    if (settings.connectTimeout <= 0 || settings.stallTimeout <= 0 || settings.tokenTtl <= 0 ||
        settings.maxListAnswer <= 0 || settings.maxUploadAnswer <= 0)
      std::abort();
    settings.listHost.prefix();
  } catch (const bucketdesk::SettingsError&) {
  }
  try {
    bucketdesk::Endpoint::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const bucketdesk::SettingsError&) {
  }
  return 0;
}
