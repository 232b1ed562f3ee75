// The sandbox's upload-token and policy check. The first byte chooses what the rest is:
// a whole token; a token after the account's access key; or a policy that the harness
// signs with the account's secret key, so that the policy's reading is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "crypto.h"
#include "requestError.h"
#include "uploadToken.h"

namespace sandbox = bucketdesk::sandbox;
namespace crypto = bucketdesk::crypto;

namespace {

constexpr const char* kAccessKey = "AK-fuzz";
constexpr const char* kSecretKey = "SK-fuzz";
constexpr std::int64_t kNow = 1766275200;  // a fixed clock, so that every run decides alike

std::optional<std::string> secretOf(const std::string& accessKey) {
  return accessKey == kAccessKey ? std::optional<std::string>(kSecretKey) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  switch (data[0] % 3) {
    case 0:
      token = rest;
      break;
    case 1:
      token = std::string(kAccessKey) + ":" + rest;
      break;
    default: {
      std::string policy = crypto::base64(rest);
      token = std::string(kAccessKey) + ":" + crypto::base64UrlSafe(crypto::hmacSha1(kSecretKey, policy)) + ":" + policy;
    }
  }
  try {
    sandbox::UploadGrant grant = sandbox::verifyUploadToken(token, secretOf, kNow);
    // Only a signed, unexpired policy that names a bucket is granted.
    if (grant.accessKey != kAccessKey || grant.bucket.empty() || grant.deadline < kNow) std::abort();
  } catch (const sandbox::RequestError& error) {
    if (error.status != 400 && error.status != 401) std::abort();
  }
  return 0;
}
