// The sandbox's upload-token and policy check against a real store. The first byte
// chooses what the rest is: a whole token; a token after the account's access key; or a
// policy that the harness signs with the account's secret key, so that the policy's
// parsing is reached.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "credentials.h"
#include "crypto.h"
#include "objectStore.h"
#include "requestError.h"
#include "settings.h"

namespace sandbox = bucketdesk::sandbox;

namespace {

struct Fixture {
  std::string dir;
  std::unique_ptr<sandbox::ObjectStore> store;
  bucketdesk::Settings account;

  Fixture() {
    char name[] = "/tmp/bucketdesk-token-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    dir = std::string(name) + "/data";
    sandbox::InitResult init = sandbox::ObjectStore::initialise(dir, "demo");
    account = bucketdesk::loadSettings(init.configPath);
    store = std::make_unique<sandbox::ObjectStore>(dir);
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  switch (data[0] % 3) {
    case 0:
      token = rest;
      break;
    case 1:
      token = fixture.account.accessKey + ":" + rest;
      break;
    default: {
      std::string policy = bucketdesk::crypto::base64(rest);
      token = fixture.account.accessKey + ":" + sandbox::signature(fixture.account.secretKey, policy) + ":" + policy;
    }
  }
  try {
    sandbox::Grant grant = sandbox::checkUploadToken(*fixture.store, token);
    if (grant.bucket != "demo" || grant.bucketId == 0) std::abort();  // the only bucket the account owns
  } catch (const sandbox::RequestError& error) {
    if (error.status != 400 && error.status != 401 && error.status != 404) std::abort();
  }
  return 0;
}
