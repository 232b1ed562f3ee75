/*
 * Produces the signed strings that prove the account to the service (upload tokens, management
 * tokens, expiring download links) and prepares HTTP clients with the connection's limits. Each
 * signed string goes through sign(), which puts the access key before the signature of exactly the
 * text it is given. Expiry times are computed from clock(), so a wrong clock shifts them all.
 */
#include "account.h"

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "errors.h"
#include "httpClient.h"
#include "text.h"
#include "trace.h"

namespace bucketdesk {

std::string Account::sign(const std::string& text) const {
  return accessKey + ":" + crypto::base64UrlSafe(crypto::hmacSha1(secretKey, text));
}

std::string Account::uploadToken(const std::string& replaceKey, const char* returnBody) const {
  nlohmann::ordered_json jo = nlohmann::ordered_json::object();
  // Bucket "b" with replaceKey "k" gives the scope "b:k", without a key just "b"; an empty bucket
  // leaves the scope out altogether.
  if (!bucket.empty()) jo["scope"] = replaceKey.empty() ? bucket : bucket + ":" + replaceKey;
  // The deadline is true Unix time plus the token's lifetime, whatever the time zone.
  std::int64_t tt = clock() + tokenTtl;
  trace::integer(tt);
  jo["deadline"] = tt;
  jo["returnBody"] = returnBody;

  std::string putPolicy;
  try {
    putPolicy = jo.dump();
  } catch (const nlohmann::json::exception&) {
    throw SettingsError("The bucket name is not valid UTF-8");
  }
  trace::message(putPolicy);
  // The signature covers this Base64 text, not the JSON, so the same string must be both signed
  // and sent.
  std::string encodedPutPolicy = crypto::base64(putPolicy);
  trace::message(encodedPutPolicy);
  return sign(encodedPutPolicy) + ":" + encodedPutPolicy;
}

std::string Account::accessToken(const std::string& url, const Endpoint& host, const std::string& body) const {
  // Every occurrence of the prefix goes, as the listing's signing string always had it.
  std::string path = url;
  const std::string prefix = host.prefix();
  // An empty prefix is found at every position without shortening the path, so the loop must not
  // start with one.
  for (auto at = path.find(prefix); !prefix.empty() && at != std::string::npos; at = path.find(prefix, at))
    path.erase(at, prefix.size());
  std::string signingStr = path + "\n" + body;
  trace::message(signingStr, "signingStr");
  return sign(signingStr);
}

std::string Account::signedDownloadUrl(const std::string& key, std::int64_t lifetime) const {
  std::string url = downloadUrl + "/" + percentEncodePath(key) + "?e=" + std::to_string(clock() + lifetime);
  // The signature covers the URL with its expiry; the token is appended afterwards and is not part
  // of the signed text.
  return url + "&token=" + sign(url);
}

std::unique_ptr<HttpClient> ConnectionOptions::makeClient() const {
  auto http = std::make_unique<HttpClient>();
  // Passing the client's own maxAnswerSize back leaves that limit as it was; the overload below
  // then replaces it.
  configure(*http, http->maxAnswerSize);
  return http;
}

std::unique_ptr<HttpClient> ConnectionOptions::makeClient(std::int64_t maxAnswer) const {
  auto http = makeClient();
  http->maxAnswerSize = maxAnswer;
  return http;
}

void ConnectionOptions::configure(HttpClient& http, std::int64_t maxAnswer) const {
  http.connectTimeout = connectTimeout;
  http.stallTimeout = stallTimeout;
  http.maxAnswerSize = maxAnswer;
}

}  // namespace bucketdesk
