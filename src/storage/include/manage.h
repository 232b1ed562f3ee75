#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "account.h"

// The signed request of the manage host, which every bucket operation and a transfer's
// stat or delete make: a plain function of the account and the connection options.
namespace bucketdesk {

class HttpClient;
class RequestLoop;

// The status of an op whose source key does not exist.
constexpr int kNoSuchKeyStatus = 612;

// How a request names one object: the URL-safe Base64 of "BUCKET:KEY".
std::string encodedEntry(const std::string& bucket, const std::string& key);

// Readies http for a post of body (a urlencoded form, or nothing) to path on account's
// manage host: its headers, the signature over the path, "\n" and the body, the
// options' timeouts and small answer limit. Returns the URL to post body to.
std::string prepareManagePost(HttpClient& http, const Account& account, const ConnectionOptions& options,
                              const std::string& path, const std::string& body);

// That post on loop with http, quiet in the work events; done gets the answer, or the
// failure: for a status 612 "no such object in the bucket (STATUS LINE)", others as a
// post raises them.
using ManageDone = std::function<void(std::string answer, std::exception_ptr failure)>;
void startManagePost(HttpClient& http, RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                     const std::string& path, const std::string& body, ManageDone done);

// What stat says about one object.
struct ObjectStat {
  std::int64_t size = 0;
  std::string hash;       // the content hash
  std::string mediaType;
  std::int64_t putTime = 0;  // in units of 100 ns since 1970 UTC, as the service counts
};
// Reads a stat's answer; raises StorageError when it is not such an object.
ObjectStat parseStat(const std::string& answer);

// The stat of key in bucket (POST /stat/ENTRY) on loop with http; done gets the stat, or
// the failure as startManagePost() and parseStat() give it.
void startStat(HttpClient& http, RequestLoop& loop, const Account& account, const ConnectionOptions& options,
               const std::string& bucket, const std::string& key,
               std::function<void(const ObjectStat& stat, std::exception_ptr failure)> done);

}  // namespace bucketdesk
