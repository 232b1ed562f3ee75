#include "storageUtils.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <ctime>

#include "requestLoop.h"
#include "crypto.h"
#include "bucketOps.h"
#include "contentHash.h"
#include "errors.h"
#include "multipartForm.h"
#include "trace.h"

namespace bucketdesk {
namespace {

// What a retried listing page is called in "retrying NAME in 2 s: REASON".
constexpr const char* kListingName = "the listing";

// How much of a listing page's answer the trace shows.
constexpr std::size_t kTracedPageBytes = 1024;

// What the service answers an upload with: the object's key and size, for a named
// upload also its content hash, which the upload compares with the bytes it sent.
constexpr const char* kReturnBody = "{\"name\": $(key),\"size\": $(fsize)}";
constexpr const char* kHashedReturnBody = "{\"name\": $(key),\"size\": $(fsize),\"hash\": $(etag)}";

// The status with which an insert-only upload is refused for a key that exists.
constexpr int kKeyExists = 614;

bool isFileExistsAnswer(const std::string& body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  return answer.is_object() && answer.value("error", "") == "file exists";
}

}  // namespace


namespace {

// Runs start on http's own loop, with http's poll handler, until it calls its done;
// returns what done was given or raises its failure.
template <typename T, typename Start>
T awaitOwnLoop(HttpClient& http, Start&& start) {
  RequestLoop& loop = http.ownLoop();
  loop.OnPoll = http.OnPoll;
  return awaitOutcome<T>(loop, std::forward<Start>(start));
}

}  // namespace

TStorageClient::TStorageClient(std::string _scope, std::string _AccessKey, std::string _SecretKey)
    : scope(std::move(_scope)),
      AccessKey(std::move(_AccessKey)),
      SecretKey(std::move(_SecretKey)),
      idhttp(std::make_unique<HttpClient>()),
      clock([] { return static_cast<std::int64_t>(std::time(nullptr)); }) {}

TStorageClient::TStorageClient(const Settings& settings)
    : TStorageClient(settings.bucket, settings.accessKey, settings.secretKey) {
  configure(settings);
}

TStorageClient::~TStorageClient() = default;

void TStorageClient::configure(const Settings& settings) {
  listHost = settings.listHost;
  uploadHost = settings.uploadHost;
  manageHost = settings.manageHost.value_or(settings.listHost);
  downloadUrl = settings.downloadUrl;
  tokenTtl = settings.tokenTtl;
  maxListAnswer = settings.maxListAnswer;
  maxUploadAnswer = settings.maxUploadAnswer;
  idhttp->connectTimeout = std::chrono::seconds(settings.connectTimeout);
  retry.tries = settings.retries;
  retry.firstWait = std::chrono::milliseconds(settings.retryWait);
  blocks.blockJobs = settings.blockJobs;
  idhttp->stallTimeout = std::chrono::seconds(settings.stallTimeout);
}

std::string TStorageClient::Base64Encode(const std::string& Input) const { return crypto::base64UrlSafe(Input); }

std::string TStorageClient::EncryptHMACSha1(const std::string& Input, const std::string& AKey) const {
  return crypto::hmacSha1(AKey, Input);
}

std::string TStorageClient::GetuploadTokenToken(const std::string& _replaceKey) {
  return account().uploadToken(_replaceKey, kReturnBody);
}

std::string TStorageClient::GetAccessToken(const std::string& _signStr) { return accessToken(_signStr, listHost); }

std::string TStorageClient::accessToken(const std::string& url, const Endpoint& host, const std::string& body) {
  return account().accessToken(url, host, body);
}

Account TStorageClient::account() const {
  return {scope, AccessKey, SecretKey, listHost, uploadHost, manageHost, downloadUrl, tokenTtl, clock};
}

ConnectionOptions TStorageClient::connection() const {
  return {idhttp->connectTimeout, idhttp->stallTimeout, maxListAnswer, maxUploadAnswer, retry, blocks};
}

std::string TStorageClient::listFiles(const std::string& _bucket) { return listFiles(_bucket, ListingQuery{}); }

std::string TStorageClient::listFiles(const std::string& _bucket, const ListingQuery& query) {
  const bool paged = !query.marker.empty() || query.limit > 0 || !query.prefix.empty() || !query.delimiter.empty();
  try {
    std::string entry = awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
      startListRequest(loop, _bucket, query, !paged, std::move(done));
    });
    listError.clear();
    return entry;
  } catch (const TransferCancelled&) {
    throw;
  } catch (const std::exception& failure) {
    listError = failure.what();
    return "error";
  }
}

void TStorageClient::startListRequest(RequestLoop& loop, const std::string& _bucket, const ListingQuery& query,
                                      bool wholeTrace, UploadDone done) {
  std::string url = listHost.prefix() + "/list?bucket=" + percentEncode(_bucket);
  if (!query.marker.empty()) url += "&marker=" + percentEncode(query.marker);
  if (query.limit > 0) url += "&limit=" + std::to_string(query.limit);
  if (!query.prefix.empty()) url += "&prefix=" + percentEncode(query.prefix);
  if (!query.delimiter.empty()) url += "&delimiter=" + percentEncode(query.delimiter);
  std::string Authorization = "QBox " + GetAccessToken(url);
  auto MutPartForm = std::make_shared<MultipartForm>();
  MutPartForm->clear();
  idhttp->addHeader("Host", listHost.hostPort);
  idhttp->addHeader("Authorization", Authorization);
  idhttp->addHeader("Content-Type", "application/x-www-form-urlencoded");
  idhttp->maxAnswerSize = maxListAnswer;
  // A failed listing traces nothing.
  idhttp->traceFailures = false;
  idhttp->startPost(loop, url, *MutPartForm,
                    [MutPartForm, wholeTrace, done = std::move(done)](std::string entry, std::exception_ptr failure) {
                      if (failure) return done({}, failure);
                      // A page of a long listing is traced by its start and length only: a million
                      // objects would otherwise put 160 MB into the system log.
                      if (!wholeTrace && entry.size() > kTracedPageBytes)
                        trace::message(entry.substr(0, kTracedPageBytes) + "... (" + std::to_string(entry.size()) +
                                       " bytes)");
                      else
                        trace::message(entry);
                      done(std::move(entry), nullptr);
                    });
}

void TStorageClient::deleteFile(const std::string& _bucket, const std::string& _key) {
  bool again = false;
  try {
    retried(_key, [&](int tried) {
      again = tried > 1;
      managePost("/delete/" + encodedEntry(_bucket, _key), "");
    });
  } catch (const HttpError& failure) {
    // A retried delete whose earlier try reached the service finds the key gone: done.
    if (failure.status() == kNoSuchKeyStatus && again) return;
    throw;
  }
}


std::string TStorageClient::managePost(const std::string& _path, const std::string& body) {
  return awaitOwnLoop<std::string>(
      *idhttp, [&](RequestLoop& loop, UploadDone done) { startManagePost(loop, _path, body, std::move(done)); });
}

void TStorageClient::startListAnswer(RequestLoop& loop, const std::string& _bucket, const ListingQuery& query,
                                     UploadDone done) {
  startListRequest(loop, _bucket, query, false, [done = std::move(done)](std::string answer, std::exception_ptr failure) {
    if (!failure && answer == "error")
      failure = std::make_exception_ptr(StorageError("the service answered \"error\" instead of a listing"));
    done(failure ? std::string() : std::move(answer), failure);
  });
}

std::string TStorageClient::listAnswer(const std::string& _bucket, const ListingQuery& query) {
  std::string answer;
  // Each page is asked for again from its own marker.
  auto ask = [&](int) {
    answer = awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
      startListAnswer(loop, _bucket, query, std::move(done));
    });
  };
  if (retryListing) retried(kListingName, ask);
  else ask(1);
  return answer;
}


ListingPage TStorageClient::listPage(const std::string& _bucket, const ListingQuery& query) {
  ListingPage page;
  page.answer = listAnswer(_bucket, query);
  page.listing = parseListing(page.answer);
  return page;
}

void TStorageClient::listAll(const std::string& _bucket, const std::string& prefix, std::size_t maxObjects,
                             const ListingPageHandler& onPage, bool readAhead) {
  ListingQuery query;
  query.prefix = prefix;
  listAll(_bucket, query, maxObjects, onPage, readAhead);
}

void TStorageClient::listAll(const std::string& _bucket, const ListingQuery& base, std::size_t maxObjects,
                             const ListingPageHandler& onPage, bool readAhead) {
  RequestLoop& loop = idhttp->ownLoop();
  loop.OnPoll = idhttp->OnPoll;
  listPages(
      loop,
      [this, &_bucket](RequestLoop& on, const ListingQuery& query, PageDone done) {
        if (!retryListing) return startListAnswer(on, _bucket, query, std::move(done));
        // Each page is asked for again from its own marker.
        auto answer = std::make_shared<std::string>();
        retryOn(
            on, retrier(kListingName),
            [this, &on, &_bucket, query, answer](int, RetrySettle settle) {
              startListAnswer(on, _bucket, query, [answer, settle](std::string got, std::exception_ptr failure) {
                *answer = std::move(got);
                settle(failure);
              });
            },
            [answer, done = std::move(done)](std::exception_ptr failure) {
              done(failure ? std::string() : std::move(*answer), failure);
            });
      },
      base, maxObjects, onPage, readAhead);
}

std::string TStorageClient::upload(const std::string& _filename) {
  return awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
    startSendUpload(loop, _filename, nullptr, false, nullptr, false, std::move(done));
  });
}

std::string TStorageClient::uploadAs(const std::string& _filename, const std::string& _key, bool _overwrite,
                                     bool _absent) {
  return awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
    startUploadAs(loop, _filename, _key, _overwrite, _absent, std::move(done));
  });
}

std::string TStorageClient::uploadContentAs(std::string _content, const std::string& _key, bool _overwrite) {
  auto content = std::make_shared<const std::string>(std::move(_content));
  // The part's file name is the key's last component.
  return awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
    startNamedUpload(loop, _key.substr(_key.find_last_of('/') + 1), _key, _overwrite, content, false, std::move(done));
  });
}

void TStorageClient::startUploadAs(RequestLoop& loop, const std::string& _filename, const std::string& _key,
                                   bool _overwrite, bool _absent, UploadDone done) {
  struct stat info {};
  if (::stat(_filename.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kBlockSize) {
    try {
      checkKey(_key);
    } catch (...) {
      return done({}, std::current_exception());
    }
    return startBlockUpload(loop, _filename, _key, _overwrite, _absent, std::move(done));
  }
  startNamedUpload(loop, _filename, _key, _overwrite, nullptr, _absent, std::move(done));
}

void TStorageClient::startNamedUpload(RequestLoop& loop, const std::string& _filename, const std::string& _key,
                                      bool _overwrite, std::shared_ptr<const std::string> _content, bool _absent,
                                      UploadDone done) {
  try {
    checkKey(_key);
  } catch (...) {
    return done({}, std::current_exception());
  }
  auto answer = std::make_shared<std::string>();
  retryOn(
      loop, retrier(_key),
      [this, &loop, _filename, _key, _overwrite, _content, _absent, answer](int tried, Settle settle) {
        // The form takes its content; a retry sends it again.
        std::string content = _content ? *_content : std::string();
        startSendUpload(
            loop, _filename, &_key, _overwrite, _content ? &content : nullptr, _absent,
            [this, &loop, _filename, _key, _overwrite, _content, tried, answer, settle](std::string got,
                                                                                       std::exception_ptr failure) {
              *answer = std::move(got);
              std::string refusal;  // the status line of the service's "file exists"
              try {
                if (failure) std::rethrow_exception(failure);
              } catch (const HttpError& error) {
                if (error.status() == kKeyExists && isFileExistsAnswer(error.body())) refusal = error.what();
              } catch (...) {
              }
              if (refusal.empty()) return settle(failure);
              auto exists = std::make_exception_ptr(KeyExistsError(_key, refusal));
              // A retry after a try that reached the service finds its own object: the same content is success.
              if (tried == 1 || _overwrite) return settle(exists);
              startStat(*this, loop, scope, _key,
                        [_filename, _key, _content, answer, settle, exists](const ObjectStat& stored,
                                                                            std::exception_ptr failed) {
                          if (failed) return settle(failed);
                          try {
                            if (stored.hash != (_content ? contentHashOf(*_content) : contentHashOfFile(_filename, 2)))
                              return settle(exists);
                          } catch (...) {
                            return settle(std::current_exception());
                          }
                          *answer = nlohmann::json{{"name", _key}, {"size", stored.size}, {"hash", stored.hash}}.dump();
                          settle(nullptr);
                        });
            });
      },
      [answer, done = std::move(done)](std::exception_ptr failure) {
        done(failure ? std::string() : std::move(*answer), failure);
      });
}

Retrier TStorageClient::retrier(const std::string& name) const { return Retrier(retry, OnRetry, name); }

void TStorageClient::retried(const std::string& name, const std::function<void(int tried)>& attempt) {
  Retrier tries = retrier(name);
  retrySync(tries, attempt, [this](std::chrono::milliseconds wait) { idhttp->wait(wait); });
}

void TStorageClient::startSendUpload(RequestLoop& loop, const std::string& _filename, const std::string* _key,
                                     bool _overwrite, std::string* _content, bool _absent, UploadDone done) {
  auto form = std::make_shared<MultipartForm>();
  try {
    if (FOnWork) idhttp->OnWork = FOnWork;
    if (FOnWorkBegin) idhttp->OnWorkBegin = FOnWorkBegin;
    if (FOnWorkEnd) idhttp->OnWorkEnd = FOnWorkEnd;
    idhttp->handleRedirects = true;
    idhttp->maxAnswerSize = maxUploadAnswer;
    const std::string replaceKey = _key && _overwrite ? *_key : std::string();
    std::string uploadTokenToken = _key ? namedUploadToken(*_key, _overwrite) : GetuploadTokenToken(replaceKey);
    form->addField("token", uploadTokenToken);
    if (_key) form->addField("key", *_key);
    // The upload button's path is given as "d:\tt.txt": its file name is what follows the
    // last "/" or "\". A named upload's part keeps the local file's own name.
    const std::size_t separator = _filename.find_last_of(_key ? "/" : "/\\");
    if (_content)
      form->addFileContent("file", _filename, std::move(*_content), _key != nullptr);
    else
      form->addFile("file", _filename, separator == std::string::npos ? std::string() : _filename.substr(separator + 1),
                    _key != nullptr);
  } catch (...) {
    return done({}, std::current_exception());
  }
  const std::string key = _key ? *_key : std::string();
  const bool named = _key != nullptr;
  const bool created = !_overwrite || _absent;
  idhttp->startPost(loop, uploadHost.prefix(), *form,
                    [this, &loop, form, key, named, created, done = std::move(done)](std::string answer,
                                                                                   std::exception_ptr failure) {
                      if (failure || !named) return done(failure ? std::string() : std::move(answer), failure);
                      auto kept = std::make_shared<std::string>(std::move(answer));
                      startVerifyUpload(loop, *kept, form->fileHash(), key, created,
                                        [kept, done](std::exception_ptr failed) {
                                          done(failed ? std::string() : std::move(*kept), failed);
                                        });
                    });
}

std::string TStorageClient::namedUploadToken(const std::string& _key, bool _overwrite) {
  return account().uploadToken(_overwrite ? _key : std::string(), kHashedReturnBody);
}

void TStorageClient::startVerifyUpload(RequestLoop& loop, const std::string& answer, const std::string& localHash,
                                       const std::string& key, bool created, Settle done) {
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  // A service that leaves the hash out gives nothing to compare.
  if (!parsed.is_object() || !parsed.contains("hash") || !parsed["hash"].is_string()) return done(nullptr);
  const std::string serviceHash = parsed["hash"].get<std::string>();
  if (serviceHash == localHash) return done(nullptr);
  std::string message = "the service stored different bytes: local " + localHash + ", service " +
                        printableText(serviceHash);
  // An insert-only upload that succeeded made the object (the same content would have matched).
  if (!created) return done(std::make_exception_ptr(ContentMismatchError(message)));
  retryOn(
      loop, retrier(key),
      [this, &loop, key](int tried, Settle settle) {
        startManagePost(loop, "/delete/" + encodedEntry(scope, key), "",
                        [tried, settle](std::string, std::exception_ptr failure) {
                          // A retried delete whose earlier try reached the service finds the key gone: done.
                          if (tried > 1 && statusOf(failure) == kNoSuchKeyStatus) failure = nullptr;
                          settle(failure);
                        });
      },
      [message, done = std::move(done)](std::exception_ptr failure) {
        std::string text = message;
        try {
          if (failure) std::rethrow_exception(failure);
          text += "; the object was deleted";
        } catch (const StorageError& error) {
          text += "; deleting the object failed too: " + messageWithReason(error);
        } catch (...) {
          return done(std::current_exception());
        }
        done(std::make_exception_ptr(ContentMismatchError(text)));
      });
}

}  // namespace bucketdesk
