#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account.h"
#include "httpClient.h"
#include "keys.h"
#include "text.h"
#include "requestLoop.h"
#include "blockUpload.h"
#include "download.h"
#include "listing.h"
#include "paging.h"
#include "retry.h"
#include "settings.h"
#include "transferEvents.h"

namespace bucketdesk {

// The storage client: one account's credentials and one HTTP client, offering the
// listing and the upload. A fresh instance serves one command and is then destroyed.
class ConnectionBound;

class TStorageClient {
 public:
  // Stores the three texts unvalidated and creates the HTTP client; sends nothing.
  TStorageClient(std::string _scope, std::string _AccessKey, std::string _SecretKey);
  // The client of the account in settings (its bucket, access key and secret key),
  // configured from the same settings: the one way the programs make a client.
  explicit TStorageClient(const Settings& settings);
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

  // Called by every request this client makes, at least every 50 ms while it runs;
  // returning false stops the request, which then raises TransferCancelled.
  void setOnPoll(std::function<bool()> handler) { idhttp->OnPoll = std::move(handler); }
  const std::function<bool()>& onPoll() const { return idhttp->OnPoll; }

  // Uploads the file with a fresh upload token and returns the service's answer.
  // Failures (file, connection, status) are raised.
  std::string upload(const std::string& _filename);

  // Uploads the file as the object _key (checked with checkKey) and returns the
  // service's answer. Without _overwrite the token inserts only, and a key that holds
  // other content fails with KeyExistsError; with it, the token's scope is
  // "BUCKET:KEY", which creates or replaces exactly that key. The answer states the
  // service's content hash of what it stored; when it differs from the hash of the
  // bytes sent, ContentMismatchError is raised, and an object that the insert-only
  // upload created is deleted first. Other failures as upload().
  // _absent says that the caller knows the key did not exist: a mismatch then deletes
  // the object also when _overwrite is set.
  std::string uploadAs(const std::string& _filename, const std::string& _key, bool _overwrite, bool _absent = false);
  // uploadAs() for bytes held in memory (read from a pipe, say) instead of a file; the
  // form's file name is the key's last component.
  std::string uploadContentAs(std::string _content, const std::string& _key, bool _overwrite);

  // The asynchronous forms of uploadAs(), download() and managePost(): started on loop
  // beside other requests (several clients' transfers at once) and run by loop.run(),
  // which calls done once with the outcome: the answer, or what the synchronous form
  // raises (TransferCancelled when the loop's OnPoll stopped it). The loop's OnPoll
  // governs them, retry waits are the loop's timers. One at a time per client; done
  // may start the next one, and is called before start returns when nothing could begin.
  using UploadDone = bucketdesk::UploadDone;
  using DownloadDone = bucketdesk::DownloadDone;
  void startUploadAs(RequestLoop& loop, const std::string& _filename, const std::string& _key, bool _overwrite,
                     bool _absent, UploadDone done);
  void startDownload(RequestLoop& loop, const std::string& _key, const std::string& _folder,
                     const std::string& _relativePath, const DownloadOptions& options, DownloadDone done);
  void startManagePost(RequestLoop& loop, const std::string& _path, const std::string& body, UploadDone done);

  // Returns the bucket's listing as the service sent it, or "error" on any failure,
  // whose message lastError() then gives. A request stopped through the poll handler
  // is not a failure of the service: TransferCancelled is raised.
  std::string listFiles(const std::string& _bucket);
  // The same for one page: query's marker, limit, prefix and delimiter follow the bucket
  // in the URL in that order, each percent-encoded as the bucket is, and are signed with it.
  std::string listFiles(const std::string& _bucket, const ListingQuery& query);
  const std::string& lastError() const { return listError; }

  // Deletes _key from _bucket. Raises HttpError: with status 612 and the message
  // "no such object in the bucket (STATUS LINE)" when there is no such key, otherwise
  // as a post does.
  void deleteFile(const std::string& _bucket, const std::string& _key);

  // Posts body (a urlencoded form, or nothing) to _path on the manage host, signed over
  // the path, "\n" and the body; returns the answer. The failure of a status 612 reads
  // "no such object in the bucket (STATUS LINE)"; others are raised as a post raises
  // them. The bucket operations' one request.
  std::string managePost(const std::string& _path, const std::string& body);
  // Readies http, a client of its own for a request loop, for managePost()'s request:
  // its headers, signature, timeouts and answer limit. Returns the URL to post body to.
  std::string prepareManagePost(HttpClient& http, const std::string& _path, const std::string& body);

  // Downloads _key into _relativePath (made safe with safeRelativePath()) below the
  // folder _folder, reporting the answer's body through the work events (mode Read),
  // and returns the file's size. The bytes go to NAME.part, which is synced and renamed
  // into place only when their count matches what the service announced. Raises
  // SettingsError without a download address, FileError for the local side, HttpError
  // for the request (for a key the bucket does not hold: status 404, the message
  // "no such object in the bucket (STATUS LINE)").
  std::int64_t download(const std::string& _key, const std::string& _folder, const std::string& _relativePath,
                        const DownloadOptions& options = {});
  // Downloads _key into write, piece by piece as it arrives (standard output, say), with
  // the work events as download(); returns the object's size. Raises as download(), and
  // HttpError when the answer ends short of its stated size, after the bytes so far
  // went to write.
  std::int64_t downloadTo(const std::string& _key, const std::function<void(const char*, std::size_t)>& write);
  // The signed download address of _key (checked with checkKey), which any HTTP client
  // may fetch for lifetime seconds from now and is refused after. Sends nothing; raises
  // SettingsError without a download address.
  std::string downloadLink(const std::string& _key, std::int64_t lifetime);
  // One page, parsed. Raises the request's failure itself (an HttpError keeps the
  // service's reason) or a StorageError saying what is wrong with the answer (a body
  // that reads "error" included), TransferCancelled when the poll handler stopped it.
  ListingPage listPage(const std::string& _bucket, const ListingQuery& query);

  // Lists the objects whose keys start with prefix, page after page from the first,
  // handing each page to onPage as it arrives, until an answer's marker is empty or
  // missing or maxObjects elements of "items" have come. A page is read whole, however
  // many elements it holds, except that no more than maxObjects in all reach onPage;
  // a limit is asked for only when fewer than a full page are still wanted. Raises as listPage() does, and when an answer repeats the marker
  // it was asked with, so that a faulty service cannot keep it asking forever.
  // With readAhead, each next page is asked for before the one before is handed to
  // onPage, on the client's request loop: it is on its way while onPage works. Everything
  // runs on the calling thread, the poll handler every 50 ms while the loop waits.
  void listAll(const std::string& _bucket, const std::string& prefix, std::size_t maxObjects,
               const ListingPageHandler& onPage, bool readAhead = false);
  // The same for query's prefix and delimiter (its marker and limit are ignored);
  // maxObjects then counts items and common prefixes together.
  void listAll(const std::string& _bucket, const ListingQuery& query, std::size_t maxObjects,
               const ListingPageHandler& onPage, bool readAhead = false);

 protected:
  // URL-safe Base64 of Input.
  std::string Base64Encode(const std::string& Input) const;
  // HMAC-SHA1 with key AKey over Input (both UTF-8 bytes).
  std::string EncryptHMACSha1(const std::string& Input, const std::string& AKey) const;
  // "AccessKey:sign:policy", valid for tokenTtl seconds. The policy's scope is the
  // bucket (insert only), or "BUCKET:KEY" with _replaceKey, which may replace that key.
  std::string GetuploadTokenToken(const std::string& _replaceKey = {});
  // "AccessKey:sign" over _signStr with the listing prefix removed, plus "\n".
  std::string GetAccessToken(const std::string& _signStr);
  // GetAccessToken()'s rule with host's prefix removed from url, and body after the "\n".
  std::string accessToken(const std::string& url, const Endpoint& host, const std::string& body = {});
  // DOWNLOAD_URL/KEY?e=DEADLINE&token=AccessKey:sign, sign over the text up to DEADLINE:
  // downloadLink() for tokenTtl seconds.
  std::string signedDownloadUrl(const std::string& _key);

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
  Endpoint manageHost;
  std::string downloadUrl;
  std::int64_t tokenTtl = 3600;
  // Most bytes of a listing page's answer, and of an upload's or another small answer.
  std::int64_t maxListAnswer = std::int64_t{64} << 20;
  std::int64_t maxUploadAnswer = std::int64_t{1} << 20;
  // Unix time in seconds; replaceable so that tests get fixed deadlines.
  std::function<std::int64_t()> clock;
  // How uploadAs(), download() and deleteFile() meet transient failures, and who hears of
  // each retry. upload() (the upload button's one form) is made once.
  RetryPolicy retry;
  RetryEvent OnRetry;
  // The tries of one operation on name under retry, told to OnRetry.
  Retrier retrier(const std::string& name) const;
  // Whether listAll() and listPage() ask for a page again, from its own marker, after a
  // transient failure (as retry says); the tool's clients do.
  bool retryListing = false;
  // Calls attempt (with the number of the try, from 1) until it returns; a transient
  // failure is tried again as retrier(name) says, after a wait that the poll handler
  // may stop. Raises the last failure.
  void retried(const std::string& name, const std::function<void(int tried)>& attempt);
  // The account and the connection options as this client's fields stand: the values a
  // unit working for it is given, so that it does not reach into the client.
  Account account() const;
  ConnectionOptions connection() const;
  // The connections and handlers as this client's fields stand, for such a unit.
  TransferEvents events() const;
  // Makes each connection past idhttp that a transfer opens (a block upload's blocks, a
  // download's ranges); TransferRunner sets it, so that it makes every connection of its
  // run. None: connection().makeClient().
  std::function<std::unique_ptr<HttpClient>()> connect;
  // How uploadAs() sends a file larger than one block, and who hears that an upload
  // resumes ("resuming: N of M blocks already sent").
  BlockUploadOptions blocks;
  // The bound of the run this client works in (TransferRunner sets it): a block upload
  // or a ranged download takes its connections past the first under it, and a block
  // upload tells it when the service is full. None: every connection blocks.blockJobs asks for.
  ConnectionBound* connections = nullptr;
  std::function<void(const std::string& key, const std::string& text)> OnNote;

 private:
  // listFiles()'s request on loop, raising its failures: the answer traced whole when
  // wholeTrace, otherwise by its start when long.
  void startListRequest(RequestLoop& loop, const std::string& _bucket, const ListingQuery& query, bool wholeTrace,
                        UploadDone done);
  // Starts a transfer unit with start, which returns its handle and calls the done it is
  // given once; the unit stays with this client until that done has returned.
  template <typename Done>
  void hold(RequestLoop& loop, Done done, const std::function<std::shared_ptr<void>(Done)>& start);
  // The answer for a page of listAll() or listPage(); a failed request is raised as it
  // failed, and a body that reads "error" as StorageError.
  void startListAnswer(RequestLoop& loop, const std::string& _bucket, const ListingQuery& query, UploadDone done);
  std::string listAnswer(const std::string& _bucket, const ListingQuery& query);
  std::string listError;
  // The running transfer unit; last, so that it goes before the connection it uses.
  std::shared_ptr<void> transfer;
};

}  // namespace bucketdesk
