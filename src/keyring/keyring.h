#pragma once

#include <optional>
#include <string>

#include "settings.h"

// The account's secret key in the desktop keyring (the Secret Service), one entry per
// access key. The window and the tool read and write it through these functions only.
namespace bucketdesk::keyring {

// What the keyring answered.
struct Answer {
  bool answered = false;               // false: no keyring could be asked, or it failed
  std::optional<std::string> secret;   // when answered: the entry, if there is one
  std::string reason;                  // when not answered: why, for the user
};

// The secret kept for accessKey. Without a D-Bus session bus nothing is asked (no bus
// is started for it); a keyring that does not answer within a while counts as none.
Answer readSecret(const std::string& accessKey);
// Keeps secret for accessKey; an empty string when it was kept, else the reason it was not.
std::string storeSecret(const std::string& accessKey, const std::string& secret);

// loadSettings() with the secret key from the environment, then the keyring, then the file.
Settings loadAccountSettings(const std::optional<std::string>& configFile = std::nullopt,
                             const std::optional<std::string>& profile = std::nullopt);

}  // namespace bucketdesk::keyring
