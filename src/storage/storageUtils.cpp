#include "storageUtils.h"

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
#include "contentHash.h"
#include "download.h"
#include "errors.h"
#include "manage.h"
#include "multipartForm.h"
#include "namedUpload.h"
#include "trace.h"

namespace bucketdesk {
namespace {

// What a retried listing page is called in "retrying NAME in 2 s: REASON".
constexpr const char* kListingName = "the listing";

// How much of a listing page's answer the trace shows.
constexpr std::size_t kTracedPageBytes = 1024;

// What the service answers an upload with: the object's key and size.
constexpr const char* kReturnBody = "{\"name\": $(key),\"size\": $(fsize)}";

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

TransferEvents TStorageClient::events() const {
  TransferEvents told;
  told.connection = idhttp.get();
  told.connect = connect ? connect : [options = connection()] { return options.makeClient(); };
  told.connections = connections;
  told.onWorkBegin = FOnWorkBegin;
  told.onWork = FOnWork;
  told.onWorkEnd = FOnWorkEnd;
  told.onRetry = OnRetry;
  told.onNote = OnNote;
  return told;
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
    std::string uploadTokenToken;
    try {
      uploadTokenToken = GetuploadTokenToken();
    } catch (...) {
      return done({}, std::current_exception());
    }
    FormUpload form;
    form.filename = _filename;
    startFormUpload(loop, account(), connection(), events(), uploadTokenToken, form, std::move(done));
  });
}

std::string TStorageClient::uploadAs(const std::string& _filename, const std::string& _key, bool _overwrite,
                                     bool _absent) {
  return awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
    startUploadAs(loop, _filename, _key, _overwrite, _absent, std::move(done));
  });
}

std::string TStorageClient::uploadContentAs(std::string _content, const std::string& _key, bool _overwrite) {
  FormUpload form;
  // The part's file name is the key's last component.
  form.filename = _key.substr(_key.find_last_of('/') + 1);
  form.key = _key;
  form.content = std::make_shared<const std::string>(std::move(_content));
  form.overwrite = _overwrite;
  return awaitOwnLoop<std::string>(*idhttp, [&](RequestLoop& loop, UploadDone done) {
    startNamedUpload(loop, account(), connection(), events(), form, std::move(done));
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
    return hold<UploadDone>(loop, std::move(done), [&](UploadDone told) {
      return startBlockUpload(loop, account(), connection(), events(), _filename, _key, _overwrite, _absent,
                              std::move(told));
    });
  }
  FormUpload form;
  form.filename = _filename;
  form.key = _key;
  form.overwrite = _overwrite;
  form.absent = _absent;
  startNamedUpload(loop, account(), connection(), events(), form, std::move(done));
}

std::int64_t TStorageClient::download(const std::string& _key, const std::string& _folder,
                                      const std::string& _relativePath, const DownloadOptions& options) {
  return awaitOwnLoop<std::int64_t>(*idhttp, [&](RequestLoop& loop, DownloadDone done) {
    startDownload(loop, _key, _folder, _relativePath, options, std::move(done));
  });
}

void TStorageClient::startDownload(RequestLoop& loop, const std::string& _key, const std::string& _folder,
                                   const std::string& _relativePath, const DownloadOptions& options, DownloadDone done) {
  hold<DownloadDone>(loop, std::move(done), [&](DownloadDone told) {
    return startFileDownload(loop, account(), connection(), events(), _key, _folder, _relativePath, options,
                             std::move(told));
  });
}

std::int64_t TStorageClient::downloadTo(const std::string& _key,
                                        const std::function<void(const char*, std::size_t)>& write) {
  return streamDownload(account(), connection(), events(), _key, write);
}

std::string TStorageClient::signedDownloadUrl(const std::string& _key) { return downloadLink(_key, tokenTtl); }

std::string TStorageClient::downloadLink(const std::string& _key, std::int64_t lifetime) {
  requireDownloadUrl(downloadUrl);
  checkKey(_key);
  return account().signedDownloadUrl(_key, lifetime);
}

template <typename Done>
void TStorageClient::hold(RequestLoop& loop, Done done, const std::function<std::shared_ptr<void>(Done)>& start) {
  auto ended = std::make_shared<bool>(false);
  std::shared_ptr<void> unit = start([this, &loop, ended, done = std::move(done)](auto value, std::exception_ptr failure) {
    *ended = true;
    // The unit goes once this handler and the unit's own code around it have returned.
    if (transfer) loop.after(std::chrono::milliseconds(0), [gone = std::move(transfer)] {});
    done(std::move(value), failure);
  });
  // A unit that ended inside start goes now: none of its code runs any more.
  if (!*ended) transfer = std::move(unit);
}

Retrier TStorageClient::retrier(const std::string& name) const { return Retrier(retry, OnRetry, name); }

void TStorageClient::retried(const std::string& name, const std::function<void(int tried)>& attempt) {
  Retrier tries = retrier(name);
  retrySync(tries, attempt, [this](std::chrono::milliseconds wait) { idhttp->wait(wait); });
}

}  // namespace bucketdesk
