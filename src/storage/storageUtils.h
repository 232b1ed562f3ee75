#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "httpClient.h"
#include "settings.h"

namespace bucketdesk {

// The storage client: one account's credentials and one HTTP client, offering the
// listing and the upload. A fresh instance serves one command and is then destroyed.
class TStorageClient {
 public:
  // Stores the three texts unvalidated and creates the HTTP client; sends nothing.
  TStorageClient(std::string _scope, std::string _AccessKey, std::string _SecretKey);
  virtual ~TStorageClient();
  TStorageClient(const TStorageClient&) = delete;
  TStorageClient& operator=(const TStorageClient&) = delete;

  // Takes the endpoints, timeouts and token lifetime from settings (not the account).
  void configure(const Settings& settings);

  // The transfer handlers that upload() passes on to the HTTP client.
  const WorkEvent& OnWork() const { return FOnWork; }
  void setOnWork(WorkEvent handler) { FOnWork = std::move(handler); }
  const WorkBeginEvent& OnWorkBegin() const { return FOnWorkBegin; }
  void setOnWorkBegin(WorkBeginEvent handler) { FOnWorkBegin = std::move(handler); }
  const WorkEndEvent& OnWorkEnd() const { return FOnWorkEnd; }
  void setOnWorkEnd(WorkEndEvent handler) { FOnWorkEnd = std::move(handler); }

  // Uploads the file with a fresh upload token and returns the service's answer.
  // Failures (file, connection, status) are raised.
  std::string upload(const std::string& _filename);

  // Returns the bucket's listing as the service sent it, or "error" on any failure,
  // whose message lastError() then gives, and lastReason() the service's reason (as
  // HttpError::reason()) when it gave one.
  std::string listFiles(const std::string& _bucket);
  const std::string& lastError() const { return listError; }
  const std::string& lastReason() const { return listReason; }

 protected:
  // URL-safe Base64 of Input.
  std::string Base64Encode(const std::string& Input) const;
  // HMAC-SHA1 with key AKey over Input (both UTF-8 bytes).
  std::string EncryptHMACSha1(const std::string& Input, const std::string& AKey) const;
  // "AccessKey:sign:policy" for the bucket in scope, valid for tokenTtl seconds.
  std::string GetuploadTokenToken();
  // "AccessKey:sign" over _signStr with the listing prefix removed, plus "\n".
  std::string GetAccessToken(const std::string& _signStr);

  std::string scope;
  std::string AccessKey;
  std::string SecretKey;
  std::unique_ptr<HttpClient> idhttp;
  WorkEvent FOnWork;
  WorkBeginEvent FOnWorkBegin;
  WorkEndEvent FOnWorkEnd;

 public:
  Endpoint listHost;
  Endpoint uploadHost;
  std::int64_t tokenTtl = 3600;
  // Most bytes of a listing page's answer, and of an upload's or another small answer.
  std::int64_t maxListAnswer = std::int64_t{64} << 20;
  std::int64_t maxUploadAnswer = std::int64_t{1} << 20;
  // Unix time in seconds; replaceable so that tests get fixed deadlines.
  std::function<std::int64_t()> clock;

 private:
  std::string listError;
  std::string listReason;
};

// Percent-encodes every byte outside RFC 3986's unreserved set.
std::string percentEncode(const std::string& text);

// text with every control character written as \xHH, so that it stays one line on a
// terminal or in a log.
std::string printableText(const std::string& text);

}  // namespace bucketdesk
