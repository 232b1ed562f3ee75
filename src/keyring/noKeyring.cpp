// The keyring of a build without one: nothing is ever kept there.
#include "keyring.h"

namespace bucketdesk::keyring {
namespace {
const char* kNone = "this build has no desktop keyring";
}

Answer readSecret(const std::string&) { return {false, std::nullopt, kNone}; }
std::string storeSecret(const std::string&, const std::string&) { return kNone; }
Settings loadAccountSettings(const std::optional<std::string>& configFile, const std::optional<std::string>& profile) {
  return loadSettings(configFile, {}, profile);
}

}  // namespace bucketdesk::keyring
