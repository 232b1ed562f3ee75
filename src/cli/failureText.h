#pragma once

#include <exception>
#include <string>

#include "bucketOps.h"
#include "settings.h"

// What the tool says of a failure: the failure's text as the library gives it (the status
// line as the service sent it, and the service's reason), followed by what to do about it.
namespace bucketdesk::cli {

// The hint for a key or a file that exists.
inline constexpr const char* kOverwriteHint = "use --overwrite to replace it";

// Keeps where the secret key of settings came from and its access key, for the hint of a
// 401; the run's account, set once before its first request.
void noteAccount(const Settings& settings);

// text with hint added: inside its closing parenthesis ("... (REASON; HINT)") when it
// ends with one, otherwise as " (HINT)".
std::string withHint(const std::string& text, const std::string& hint);

// messageWithReason() of failure, with a hint where one helps: "use --overwrite to
// replace it" for a key or file that exists, and for a 401 which secret key signed the
// request ("the secret key from BUCKETDESK_SECRET_KEY") and what to check.
std::string failureText(const std::exception& failure);
// The same for an op of a batch, by its code.
std::string failureText(const OpResult& result);

}  // namespace bucketdesk::cli
