/*
 * Turns an upload token into the grant it carries, or raises RequestError at the first check that
 * fails. The token is split, the secret looked up and the signature matched before the policy is
 * decoded, so no field of a policy is acted on until its signature has held. No state is kept
 * between calls; the secrets and the clock come from the caller.
 */
#include "uploadToken.h"

#include <nlohmann/json.hpp>

#include "crypto.h"

namespace bucketdesk::sandbox {

UploadGrant verifyUploadToken(std::string_view token, const SecretLookup& secretOf, std::int64_t now) {
  auto first = token.find(':');
  // Without a first colon the second is npos too, so one test covers both. In "AK:SG:PO" the
  // colons stand at 2 and 5, so the signature is substr(3, 2) and the policy starts at 6.
  auto second = first == std::string_view::npos ? first : token.find(':', first + 1);
  if (second == std::string_view::npos) throw RequestError(401, "the upload token is not ACCESSKEY:SIGN:POLICY");
  std::string_view policyText = token.substr(second + 1);
  UploadGrant grant;
  grant.accessKey = std::string(token.substr(0, first));
  auto secret = secretOf(grant.accessKey);
  if (!secret) throw RequestError(401, "the upload token names an unknown access key");
  if (!crypto::constantTimeEquals(crypto::sign(*secret, policyText),
                                  token.substr(first + 1, second - first - 1)))
    throw RequestError(401, "the upload token's signature does not match");

  auto policyBytes = crypto::base64Decode(policyText);
  auto policy = policyBytes ? nlohmann::json::parse(*policyBytes, nullptr, false) : nlohmann::json();
  if (!policy.is_object()) throw RequestError(400, "the upload token's policy is not Base64 of a JSON object");
  auto deadline = policy.find("deadline");
  if (deadline == policy.end() || !deadline->is_number_integer())
    throw RequestError(400, "the upload token's policy has no whole-number deadline");
  grant.deadline = deadline->get<std::int64_t>();
  // A deadline equal to now still passes.
  if (grant.deadline < now) throw RequestError(401, "the upload token has expired");
  auto scope = policy.find("scope");
  if (scope != policy.end() && !scope->is_string())
    throw RequestError(400, "the upload token's scope is not a string");
  std::string scopeText = scope == policy.end() ? "" : scope->get<std::string>();
  auto colon = scopeText.find(':');
  grant.bucket = scopeText.substr(0, colon);
  // Only the first colon splits the scope: "b:k:x" is bucket "b" with key "k:x", while "b" and
  // "b:" leave the key unset. An absent scope ends in the empty-bucket error below.
  if (colon != std::string::npos && colon + 1 < scopeText.size()) grant.key = scopeText.substr(colon + 1);
  if (grant.bucket.empty()) throw RequestError(400, "the upload token names no bucket");
  auto returnBody = policy.find("returnBody");
  if (returnBody != policy.end()) {
    if (!returnBody->is_string()) throw RequestError(400, "the upload token's returnBody is not a string");
    grant.returnBody = returnBody->get<std::string>();
  }
  return grant;
}

}  // namespace bucketdesk::sandbox
