/*
 * Checks an upload token and turns it into a grant for one bucket. The access key picks the
 * account, whose secret key must reproduce the signature; only then is the policy decoded and its
 * deadline, scope and returnBody read. The bucket is looked up last, under that same account. Each
 * failure raises a RequestError, so a returned grant has passed every step.
 */
#include "credentials.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "requestError.h"

namespace bucketdesk::sandbox {
namespace {

using Json = nlohmann::ordered_json;

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string signature(const std::string& secretKey, const std::string& text) {
  return crypto::base64UrlSafe(crypto::hmacSha1(secretKey, text));
}

Grant checkUploadToken(ObjectStore& store, const std::string& token) {
  auto first = token.find(':');
  // A missing first colon carries npos over to second, so one test covers both.
  auto second = first == std::string::npos ? first : token.find(':', first + 1);
  if (second == std::string::npos) throw RequestError(401, "the upload token is not ACCESSKEY:SIGN:POLICY");
  std::string policyText = token.substr(second + 1);
  auto account = store.accountByAccessKey(token.substr(0, first));
  if (!account) throw RequestError(401, "the upload token names an unknown access key");
  if (!crypto::constantTimeEquals(signature(account->secretKey, policyText),
                                  token.substr(first + 1, second - first - 1)))
    throw RequestError(401, "the upload token's signature does not match");

  auto policyBytes = crypto::base64Decode(policyText);
  // Bad JSON yields a discarded value instead of an exception and bad Base64 a null; neither is an
  // object.
  Json policy = policyBytes ? Json::parse(*policyBytes, nullptr, false) : Json();
  if (!policy.is_object()) throw RequestError(400, "the upload token's policy is not Base64 of a JSON object");
  auto deadline = policy.find("deadline");
  if (deadline == policy.end() || !deadline->is_number_integer())
    throw RequestError(400, "the upload token's policy has no whole-number deadline");
  if (deadline->get<std::int64_t>() < unixNow()) throw RequestError(401, "the upload token has expired");
  auto scope = policy.find("scope");
  if (scope != policy.end() && !scope->is_string())
    throw RequestError(400, "the upload token's scope is not a string");
  std::string scopeText = scope == policy.end() ? "" : scope->get<std::string>();
  Grant grant;
  auto colon = scopeText.find(':');
  // Splits at the first colon only: "photos:a:b" gives bucket "photos" and key "a:b". Both
  // "photos" and "photos:" leave the key unset.
  grant.bucket = scopeText.substr(0, colon);
  if (colon != std::string::npos && colon + 1 < scopeText.size()) grant.key = scopeText.substr(colon + 1);
  if (grant.bucket.empty()) throw RequestError(400, "the upload token names no bucket");
  auto returnBody = policy.find("returnBody");
  if (returnBody != policy.end()) {
    if (!returnBody->is_string()) throw RequestError(400, "the upload token's returnBody is not a string");
    grant.returnBody = returnBody->get<std::string>();
  }
  auto bucketId = store.bucketOf(account->id, grant.bucket);
  if (!bucketId) throw RequestError(404, "no such bucket: " + grant.bucket);
  grant.bucketId = *bucketId;
  return grant;
}

}  // namespace bucketdesk::sandbox
