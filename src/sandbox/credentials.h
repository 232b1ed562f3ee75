#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "objectStore.h"

// The sandbox's checks of a credential, independent of the HTTP front.
namespace bucketdesk::sandbox {

// The URL-safe Base64 of HMAC-SHA1(secretKey, text): what a credential carries as SIGN.
std::string signature(const std::string& secretKey, const std::string& text);

// What a valid upload token allows.
struct Grant {
  std::int64_t bucketId = 0;
  std::string bucket;
  std::optional<std::string> key;  // from a "bucket:key" scope
  std::optional<std::string> returnBody;
};

// token is ACCESSKEY:SIGN:POLICY, SIGN the signature of POLICY's text as sent. Raises
// RequestError: 401 for a malformed, unknown, wrongly signed or expired token, 400 for
// a policy that is not Base64 of a JSON object with a deadline and a bucket, 404 for a
// bucket the account does not own.
Grant checkUploadToken(ObjectStore& store, const std::string& token);

}  // namespace bucketdesk::sandbox
