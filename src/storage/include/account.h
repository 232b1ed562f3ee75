#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blockUpload.h"
#include "retry.h"
#include "settings.h"

namespace bucketdesk {

class HttpClient;

// One storage account as every request needs it: credentials, endpoints, the clock and
// the token lifetime. It makes every token and signed URL; a plain value that a unit is
// given, never the client itself.
struct Account {
  std::string bucket;  // the bucket that an upload token grants
  std::string accessKey;
  std::string secretKey;  // never sent, never traced
  Endpoint listHost;
  Endpoint uploadHost;
  Endpoint manageHost;
  std::string downloadUrl;
  std::int64_t tokenTtl = 3600;
  // Unix time in seconds; replaceable so that tests get fixed deadlines.
  std::function<std::int64_t()> clock;

  // "accessKey:SIGN", SIGN the URL-safe Base64 of the HMAC-SHA1 of text with the secret
  // key: the one signature of every token and URL.
  std::string sign(const std::string& text) const;
  // "accessKey:sign:policy", valid for tokenTtl seconds, with returnBody in its policy.
  // The policy's scope is the bucket (insert only), or "BUCKET:KEY" with replaceKey,
  // which may replace that key. Raises SettingsError for a bucket name that is not UTF-8.
  std::string uploadToken(const std::string& replaceKey, const char* returnBody) const;
  // sign() over url with host's prefix removed, "\n" and body.
  std::string accessToken(const std::string& url, const Endpoint& host, const std::string& body = {}) const;
  // DOWNLOAD_URL/KEY?e=DEADLINE&token=accessKey:sign, signed over the text up to DEADLINE,
  // which is lifetime seconds from now.
  std::string signedDownloadUrl(const std::string& key, std::int64_t lifetime) const;
};

// How connections are made and how far they are trusted: timeouts, answer limits, the
// retry policy and the block upload's shape. A plain value as Account is.
struct ConnectionOptions {
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds stallTimeout{60};
  // Most bytes of a listing page's answer, and of an upload's or another small answer.
  std::int64_t maxListAnswer = std::int64_t{64} << 20;
  std::int64_t maxUploadAnswer = std::int64_t{1} << 20;
  RetryPolicy retry;
  BlockUploadOptions blocks;

  // A fresh HTTP client with these timeouts, and an answer limit of maxAnswer bytes or
  // the client's own.
  std::unique_ptr<HttpClient> makeClient() const;
  std::unique_ptr<HttpClient> makeClient(std::int64_t maxAnswer) const;
  // Gives http these timeouts and the answer limit maxAnswer.
  void configure(HttpClient& http, std::int64_t maxAnswer) const;
};

}  // namespace bucketdesk
