#include "manage.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "crypto.h"
#include "errors.h"
#include "httpClient.h"
#include "requestBody.h"
#include "requestLoop.h"

namespace bucketdesk {

std::string encodedEntry(const std::string& bucket, const std::string& key) {
  return crypto::base64UrlSafe(bucket + ":" + key);
}

std::string prepareManagePost(HttpClient& http, const Account& account, const ConnectionOptions& options,
                              const std::string& path, const std::string& body) {
  std::string url = account.manageHost.prefix() + path;
  std::string Authorization = "QBox " + account.accessToken(url, account.manageHost, body);
  http.clearHeaders();
  http.addHeader("Host", account.manageHost.hostPort);
  http.addHeader("Authorization", Authorization);
  http.addHeader("Content-Type", "application/x-www-form-urlencoded");
  options.configure(http, options.maxUploadAnswer);
  return url;
}

void startManagePost(HttpClient& http, RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                     const std::string& path, const std::string& body, ManageDone done) {
  const std::string url = prepareManagePost(http, account, options, path, body);
  auto form = std::make_shared<TextBody>(body, "application/x-www-form-urlencoded");
  http.quietWork();
  http.startPost(loop, url, *form, [form, done = std::move(done)](std::string answer, std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const HttpError& error) {
        if (error.status() == kNoSuchKeyStatus) failure = std::make_exception_ptr(noSuchObject(error));
      } catch (...) {
      }
    }
    done(failure ? std::string() : std::move(answer), failure);
  });
}

ObjectStat parseStat(const std::string& answer) {
  auto json = nlohmann::json::parse(answer, nullptr, false);
  ObjectStat stat;
  if (!json.is_object() || !json.contains("fsize") || !json["fsize"].is_number_integer() || !json.contains("hash") ||
      !json["hash"].is_string())
    throw StorageError("the service's answer to a stat is not an object with \"fsize\" and \"hash\"");
  stat.size = json["fsize"].get<std::int64_t>();
  stat.hash = json["hash"].get<std::string>();
  if (json.contains("mimeType") && json["mimeType"].is_string()) stat.mediaType = json["mimeType"].get<std::string>();
  if (json.contains("putTime") && json["putTime"].is_number_integer()) stat.putTime = json["putTime"].get<std::int64_t>();
  return stat;
}

void startStat(HttpClient& http, RequestLoop& loop, const Account& account, const ConnectionOptions& options,
               const std::string& bucket, const std::string& key,
               std::function<void(const ObjectStat& stat, std::exception_ptr failure)> done) {
  startManagePost(http, loop, account, options, "/stat/" + encodedEntry(bucket, key), "",
                  [done = std::move(done)](std::string answer, std::exception_ptr failure) {
                    ObjectStat stat;
                    if (!failure) {
                      try {
                        stat = parseStat(answer);
                      } catch (...) {
                        failure = std::current_exception();
                      }
                    }
                    done(stat, failure);
                  });
}

}  // namespace bucketdesk
