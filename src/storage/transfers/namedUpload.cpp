// The form upload and the named upload with its verification: transfers of one request
// on the transfer's own connection.

#include "namedUpload.h"

#include <nlohmann/json.hpp>

#include "contentHash.h"
#include "errors.h"
#include "httpClient.h"
#include "keys.h"
#include "manage.h"
#include "multipartForm.h"
#include "requestLoop.h"
#include "retry.h"
#include "text.h"

namespace bucketdesk {
namespace {

// What the service answers a named upload with: the object's key, size and content
// hash, which the upload compares with the bytes it sent.
constexpr const char* kHashedReturnBody = "{\"name\": $(key),\"size\": $(fsize),\"hash\": $(etag)}";

// The status with which an insert-only upload is refused for a key that exists.
constexpr int kKeyExists = 614;

bool isFileExistsAnswer(const std::string& body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  return answer.is_object() && answer.value("error", "") == "file exists";
}

// What the handlers of one upload share; it owns none of them.
struct Context {
  Account account;
  ConnectionOptions options;
  TransferEvents events;
};

using Settle = std::function<void(std::exception_ptr failure)>;

}  // namespace

std::string namedUploadToken(const Account& account, const std::string& key, bool overwrite) {
  return account.uploadToken(overwrite ? key : std::string(), kHashedReturnBody);
}

void startFormUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                     const TransferEvents& events, const std::string& token, const FormUpload& what, UploadDone done) {
  HttpClient& http = *events.connection;
  auto form = std::make_shared<MultipartForm>();
  const std::string* key = what.key ? &*what.key : nullptr;
  try {
    if (events.onWork) http.OnWork = events.onWork;
    if (events.onWorkBegin) http.OnWorkBegin = events.onWorkBegin;
    if (events.onWorkEnd) http.OnWorkEnd = events.onWorkEnd;
    http.handleRedirects = true;
    http.maxAnswerSize = options.maxUploadAnswer;
    form->addField("token", token);
    if (key) form->addField("key", *key);
    // The upload button's path is given as "d:\tt.txt": its file name is what follows the
    // last "/" or "\". A named upload's part keeps the local file's own name.
    const std::string& filename = what.filename;
    const std::size_t separator = filename.find_last_of(key ? "/" : "/\\");
    if (what.content)
      form->addFileContent("file", filename, *what.content, key != nullptr);
    else
      form->addFile("file", filename, separator == std::string::npos ? std::string() : filename.substr(separator + 1),
                    key != nullptr);
  } catch (...) {
    return done({}, std::current_exception());
  }
  if (!key)
    return http.startPost(loop, account.uploadHost.prefix(), *form,
                          [form, done = std::move(done)](std::string answer, std::exception_ptr failure) {
                            done(failure ? std::string() : std::move(answer), failure);
                          });
  auto context = std::make_shared<const Context>(Context{account, options, events});
  const bool created = !what.overwrite || what.absent;
  http.startPost(loop, account.uploadHost.prefix(), *form,
                 [context, &loop, form, key = *key, created, done = std::move(done)](std::string answer,
                                                                                     std::exception_ptr failure) {
                   if (failure) return done({}, failure);
                   auto kept = std::make_shared<std::string>(std::move(answer));
                   startVerifyUpload(loop, context->account, context->options, context->events, *kept,
                                     form->fileHash(), key, created, [kept, done](std::exception_ptr failed) {
                                       done(failed ? std::string() : std::move(*kept), failed);
                                     });
                 });
}

void startNamedUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                      const TransferEvents& events, const FormUpload& what, UploadDone done) {
  const std::string key = what.key ? *what.key : std::string();
  try {
    checkKey(key);
  } catch (...) {
    return done({}, std::current_exception());
  }
  auto context = std::make_shared<const Context>(Context{account, options, events});
  auto answer = std::make_shared<std::string>();
  retryOn(
      loop, Retrier(options.retry, events.onRetry, key),
      [context, &loop, what, key, answer](int tried, Settle settle) {
        // Each try has a token of its own, its lifetime counted from then.
        std::string token;
        try {
          token = namedUploadToken(context->account, key, what.overwrite);
        } catch (...) {
          return settle(std::current_exception());
        }
        startFormUpload(
            loop, context->account, context->options, context->events, token, what,
            [context, &loop, what, key, tried, answer, settle](std::string got, std::exception_ptr failure) {
              *answer = std::move(got);
              std::string refusal;  // the status line of the service's "file exists"
              try {
                if (failure) std::rethrow_exception(failure);
              } catch (const HttpError& error) {
                if (error.status() == kKeyExists && isFileExistsAnswer(error.body())) refusal = error.what();
              } catch (...) {
              }
              if (refusal.empty()) return settle(failure);
              auto exists = std::make_exception_ptr(KeyExistsError(key, refusal));
              // A retry after a try that reached the service finds its own object: the same content is success.
              if (tried == 1 || what.overwrite) return settle(exists);
              startStat(*context->events.connection, loop, context->account, context->options,
                        context->account.bucket, key,
                        [what, key, answer, settle, exists](const ObjectStat& stored, std::exception_ptr failed) {
                          if (failed) return settle(failed);
                          try {
                            if (stored.hash != (what.content ? contentHashOf(*what.content)
                                                             : contentHashOfFile(what.filename, 2)))
                              return settle(exists);
                          } catch (...) {
                            return settle(std::current_exception());
                          }
                          *answer = nlohmann::json{{"name", key}, {"size", stored.size}, {"hash", stored.hash}}.dump();
                          settle(nullptr);
                        });
            });
      },
      [answer, done = std::move(done)](std::exception_ptr failure) {
        done(failure ? std::string() : std::move(*answer), failure);
      });
}

void startVerifyUpload(RequestLoop& loop, const Account& account, const ConnectionOptions& options,
                       const TransferEvents& events, const std::string& answer, const std::string& localHash,
                       const std::string& key, bool created, std::function<void(std::exception_ptr failure)> done) {
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  // A service that leaves the hash out gives nothing to compare.
  if (!parsed.is_object() || !parsed.contains("hash") || !parsed["hash"].is_string()) return done(nullptr);
  const std::string serviceHash = parsed["hash"].get<std::string>();
  if (serviceHash == localHash) return done(nullptr);
  std::string message = "the service stored different bytes: local " + localHash + ", service " +
                        printableText(serviceHash);
  // An insert-only upload that succeeded made the object (the same content would have matched).
  if (!created) return done(std::make_exception_ptr(ContentMismatchError(message)));
  auto context = std::make_shared<const Context>(Context{account, options, events});
  retryOn(
      loop, Retrier(options.retry, events.onRetry, key),
      [context, &loop, key](int tried, Settle settle) {
        startManagePost(*context->events.connection, loop, context->account, context->options,
                        "/delete/" + encodedEntry(context->account.bucket, key), "",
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
