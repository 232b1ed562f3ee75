#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "requestError.h"

// The upload token ACCESSKEY:SIGN:POLICY, where SIGN is the URL-safe Base64 of the
// HMAC-SHA1 of POLICY's text as sent and POLICY the Base64 of a JSON object with
// "scope" ("BUCKET" or "BUCKET:KEY"), "deadline" (Unix time) and an optional "returnBody".
namespace bucketdesk::sandbox {

struct UploadGrant {
  std::string accessKey;
  std::string bucket;
  std::optional<std::string> key;  // from a "BUCKET:KEY" scope: that key only, replace allowed
  std::int64_t deadline = 0;
  std::optional<std::string> returnBody;
};

// The secret key of an access key, or nothing when the key is unknown.
using SecretLookup = std::function<std::optional<std::string>(const std::string& accessKey)>;

// Verifies the signature and the deadline against now (Unix time) and reads the policy.
// Raises RequestError: 401 for a malformed, unknown, wrongly signed or expired token,
// 400 for a policy that is not what it must be. Touches neither the network nor a disk.
UploadGrant verifyUploadToken(std::string_view token, const SecretLookup& secretOf, std::int64_t now);

}  // namespace bucketdesk::sandbox
