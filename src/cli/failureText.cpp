/*
 * Turns a failure, raised or taken from a batch result, into the text shown to the user. Both
 * failureText() overloads pick a hint and leave its placing to withHint(). The hint for a 401 is
 * built beforehand by noteAccount() and kept in one static string without a lock, so it has to be
 * set before requests run on other threads.
 */
#include "failureText.h"

#include "errors.h"

namespace bucketdesk::cli {
namespace {

constexpr int kUnauthorized = 401;

// What a 401 leaves to check: which secret key signed the request, for which access key.
std::string& secretHint() {
  static std::string hint;
  return hint;
}

}  // namespace

void noteAccount(const Settings& settings) {
  std::string from;
  switch (settings.secretFrom) {
    case Settings::SecretFrom::Environment: from = "BUCKETDESK_SECRET_KEY"; break;
    case Settings::SecretFrom::Keyring: from = "the desktop keyring's entry for " + settings.accessKey; break;
    case Settings::SecretFrom::File: from = settings.configFile; break;
    // Leaves from empty, which clears the hint, so a 401 is then shown without one.
    case Settings::SecretFrom::Nowhere: break;
  }
  secretHint() = from.empty() ? std::string()
                              : "signed with the secret key from " + from + ": check that it belongs to access key " +
                                    printableText(settings.accessKey);
}

std::string withHint(const std::string& text, const std::string& hint) {
  if (hint.empty()) return text;
  // The last ")" is cut and put back after the hint: "a (b)" with hint "c" becomes "a (b; c)",
  // while plain "a" becomes "a (c)".
  if (text.ends_with(')')) return text.substr(0, text.size() - 1) + "; " + hint + ")";
  return text + " (" + hint + ")";
}

std::string failureText(const std::exception& failure) {
  const std::string text = messageWithReason(failure);
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a failure of
  // another type falls through to the status checks and then to its plain text.
  if (dynamic_cast<const KeyExistsError*>(&failure) || dynamic_cast<const FileExistsError*>(&failure))
    return withHint(text, kOverwriteHint);
  if (const auto* http = dynamic_cast<const HttpError*>(&failure)) {
    if (http->status() == kDestinationExistsStatus) return withHint(text, kOverwriteHint);
    if (http->status() == kUnauthorized) return withHint(text, secretHint());
  }
  return text;
}

std::string failureText(const OpResult& result) {
  if (result.code == kDestinationExistsStatus) return withHint(result.error, kOverwriteHint);
  if (result.code == kUnauthorized) return withHint(result.error, secretHint());
  return result.error;
}

}  // namespace bucketdesk::cli
