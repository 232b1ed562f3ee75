/*
 * Answers requests on an ObjectStore: routeOf() picks a route from the method and path, and a
 * handler checks the caller's credential, reads its parameters and turns the store's result into a
 * Reply. Management requests carry a signature, downloads a signed URL, and uploads a token. Both
 * ways to upload, the multipart form and the blocks joined by makeFile(), end in commitUpload().
 * Handlers refuse by throwing, and replyFor() turns what was thrown into a JSON error.
 * refusalFromHead() runs the checks that need no body. UploadForm is the one part with state
 * between calls: feed() takes the body piece by piece, then finish() commits it.
 */
#include "routes.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "blockStore.h"
#include "contentHash.h"
#include "crypto.h"
#include "listingPage.h"
#include "multipart.h"
#include "query.h"
#include "keys.h"
#include "text.h"
#include "uploadToken.h"

namespace bucketdesk::sandbox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxField = 64 << 10;  // token and any other small form field
// The prefixes end in a slash, so cutting off their size leaves the bare entry, and a path without
// that slash matches no route.
constexpr std::string_view kDeletePrefix = "/delete/";
constexpr std::string_view kMovePrefix = "/move/";
constexpr std::string_view kCopyPrefix = "/copy/";
constexpr std::string_view kForce = "/force/true";
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kStatPrefix = "/stat/";
constexpr std::string_view kMakeBlockPrefix = "/mkblk/";
constexpr std::string_view kPutBlockPrefix = "/bput/";
constexpr std::string_view kMakeFilePrefix = "/mkfile/";

// With the replace handler, bytes that are not UTF-8, such as a bucket name echoed from a
// request's entry, become replacement characters; the default handler would make dump() throw. The
// indent of -1 keeps the text on one line.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Reply jsonReply(const Json& value) {
  Reply reply;
  reply.body = dumpJson(value);
  return reply;
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Without a "?", find() gives npos and the whole target is the path. The result points into
// target, which must outlive it.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Reduces the header to its bare type: "Application/JSON; charset=utf-8" becomes
// "application/json". A missing header gives "", which equals no type that callers compare with.
// isspace() needs the unsigned char, as a negative value would be undefined.
std::string mediaType(const RequestHead& head) {
  std::string type = head.header("Content-Type");
  type = type.substr(0, type.find(';'));
  std::erase_if(type, [](unsigned char c) { return std::isspace(c); });
  return asciiLower(type);
}


// ---- management requests: listing and delete

// The account that "Authorization: QBox AK:SIGN" names, and SIGN.
std::pair<Account, std::string> managementCredential(ObjectStore& store, const RequestHead& head) {
  std::string header = head.header("Authorization");
  if (header.empty()) throw RequestError(401, "the request has no Authorization header");
  const std::string scheme = "QBox ";
  auto colon = header.find(':');
  // With the scheme matched, the first colon is at 5 or later, so the length taken below cannot
  // wrap. "QBox ab:xyz" has it at 7, which gives the access key "ab" and the signature "xyz". A
  // colon at 5 means an empty key, one at the end an empty signature.
  if (header.rfind(scheme, 0) != 0 || colon == std::string::npos || colon == scheme.size() ||
      colon + 1 == header.size())
    throw RequestError(401, "the Authorization header is not \"QBox ACCESSKEY:SIGN\"");
  auto account = store.accountByAccessKey(header.substr(scheme.size(), colon - scheme.size()));
  if (!account) throw RequestError(401, "the Authorization header names an unknown access key");
  // The signature is handed back unchecked: here the account is merely looked up, and
  // authorizeManagement() does the comparison.
  return {*account, header.substr(colon + 1)};
}

// Tells whether the body belongs to the signed text, and so whether a signature can be checked
// before the body has arrived.
bool isSignedForm(const RequestHead& head) { return mediaType(head) == "application/x-www-form-urlencoded"; }

// Authorization: "QBox AK:SIGN", SIGN over the request target as received, "\n", and a
// form body.
Account authorizeManagement(ObjectStore& store, const RequestHead& head, const std::string& body) {
  auto [account, signature] = managementCredential(store, head);
  // The target is used undecoded and with its query, since a client signs the text that it sends.
  // Decoding it first would change the text and break valid signatures.
  std::string signedText = head.target + "\n";
  if (isSignedForm(head)) signedText += body;
  // The comparison takes the same time wherever the texts differ, so the answer's timing does not
  // tell how much of a signature was right.
  if (!crypto::constantTimeEquals(crypto::sign(account.secretKey, signedText), signature))
    throw RequestError(401, "the request's signature does not match");
  return account;
}

// The bucket and key that an entry, the URL-safe Base64 of "BUCKET:KEY", names, the
// bucket being one of account's. Raises RequestError: 400 for no entry, 404 for a
// bucket that is not the account's.
std::pair<std::int64_t, std::string> objectOf(ObjectStore& store, const Account& account, std::string_view text) {
  auto entry = crypto::base64Decode(text);
  // The first colon splits the entry, so "photos:a:b.txt" is the key "a:b.txt" in the bucket
  // "photos". Text that does not decode takes the same npos path as text without a colon. An empty
  // key passes here, and storeOpOf() checks a destination key itself.
  auto colon = entry ? entry->find(':') : std::string::npos;
  if (colon == std::string::npos || colon == 0)
    throw RequestError(400, "the entry is not the URL-safe Base64 of BUCKET:KEY");
  std::string bucket = entry->substr(0, colon);
  // The lookup is limited to this account's buckets, so the bucket of another account is answered
  // just like one that does not exist.
  auto bucketId = store.bucketOf(account.id, bucket);
  if (!bucketId) throw RequestError(404, "no such bucket: " + bucket);
  return {*bucketId, entry->substr(colon + 1)};
}

// A whole number of at most 18 digits, or nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // The largest 18-digit number, 10^18 - 1, is below the 64-bit maximum of about 9.2 * 10^18, so
  // stoll() cannot overflow. Signs, blanks and empty text are refused, so a result is zero or
  // more.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(std::string(text));
}

// The op that a decoded path names: /delete/ENTRY, /move/SRC/DEST or /copy/SRC/DEST, the
// last two with an optional /force/true. Raises RequestError as objectOf() does, and 400
// for any other path.
StoreOp storeOpOf(ObjectStore& store, const Account& account, std::string_view path) {
  // The path must be decoded already. A single op passes its URL's path and a batch the value of
  // an op field, both ending in the same parser.
  StoreOp op;
  std::string_view rest;
  if (path.starts_with(kDeletePrefix)) {
    auto [bucketId, key] = objectOf(store, account, path.substr(kDeletePrefix.size()));
    op.bucketId = bucketId;
    op.key = std::move(key);
    return op;
  }
  // Each branch sets the kind and cuts off its own prefix, leaving SRC/DEST with the optional
  // suffix in rest.
  if (path.starts_with(kMovePrefix)) op.kind = StoreOp::Kind::Move, rest = path.substr(kMovePrefix.size());
  else if (path.starts_with(kCopyPrefix)) op.kind = StoreOp::Kind::Copy, rest = path.substr(kCopyPrefix.size());
  else throw RequestError(400, "an op is /delete/ENTRY, /move/SRC/DEST or /copy/SRC/DEST");
  // The suffix has to go before the slashes are counted: "A/B/force/true" becomes "A/B" with force
  // set. Left in place, its slashes would make the path look like more than two entries.
  if (rest.ends_with(kForce)) {
    op.force = true;
    rest.remove_suffix(kForce.size());
  }
  auto slash = rest.find('/');
  // Exactly one slash may remain. URL-safe Base64 has no slash in its alphabet, so a slash can
  // serve as the separator.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
    throw RequestError(400, "a move or copy names SRC/DEST[/force/true], two entries");
  std::tie(op.bucketId, op.key) = objectOf(store, account, rest.substr(0, slash));
  std::tie(op.destBucketId, op.destKey) = objectOf(store, account, rest.substr(slash + 1));
  // A destination becomes a new object's key, so it has to keep the rules that checkUploadKey()
  // sets for uploads. The source key is just looked up.
  if (op.destKey.size() > kMaxKeyBytes || op.destKey.empty() || !isUtf8Text(op.destKey))
    throw RequestError(400, "the destination key is empty, longer than 750 bytes or not UTF-8");
  return op;
}

// For outcomes other than Done; Done would come out as 614. Both codes lie outside the standard
// HTTP statuses, and replyFor() gives the same 614 when a commit meets an existing object.
int outcomeCode(OpOutcome outcome) { return outcome == OpOutcome::NoSuchKey ? 612 : 614; }
std::string outcomeText(OpOutcome outcome) {
  return outcome == OpOutcome::NoSuchKey ? "no such file or directory" : "file exists";
}

// ---- upload

// What a valid upload token lets its bearer do.
struct UploadAuthority {
  UploadGrant grant;
  // Block uploads pass this to the block store with each start, resume and resolve.
  std::int64_t accountId = 0;
  // The id of grant.bucket, looked up among the buckets of the account that signed the token.
  std::int64_t bucketId = 0;
};

// verifyUploadToken() calls back with the access key that it reads from the token and gets the
// secret to check it with, or nothing for an unknown key. The callback also leaves the account in
// the local variable, so the bucket can be looked up afterwards without asking for the account
// again.
UploadAuthority authorityOf(ObjectStore& store, const std::string& token) {
  // The account the token names is looked up once, for its secret and its buckets.
  std::optional<Account> account;
  UploadGrant grant = verifyUploadToken(
      token,
      [&](const std::string& accessKey) {
        account = store.accountByAccessKey(accessKey);
        return account ? std::optional<std::string>(account->secretKey) : std::nullopt;
      },
      unixNow());
  // The bucket is looked up after the token has been verified, so a 404 naming it goes to the
  // bearer of a valid token.
  auto id = account ? store.bucketOf(account->id, grant.bucket) : std::nullopt;
  if (!id) throw RequestError(404, "no such bucket: " + grant.bucket);
  return {std::move(grant), account->id, *id};
}

// Authorization: "UpToken TOKEN", the token of an upload form's "token" field.
UploadAuthority authorizeBlockUpload(ObjectStore& store, const RequestHead& head) {
  std::string header = head.header("Authorization");
  if (header.empty()) throw RequestError(401, "the request has no Authorization header");
  const std::string scheme = "UpToken ";
  // rfind() with position 0 looks at the start of the header alone. The second test refuses a
  // scheme with nothing after it.
  if (header.rfind(scheme, 0) != 0 || header.size() == scheme.size())
    throw RequestError(401, "the Authorization header is not \"UpToken TOKEN\"");
  return authorityOf(store, header.substr(scheme.size()));
}

// Raises RequestError unless key may name an object under grant.
void checkUploadKey(const std::string& key, const UploadGrant& grant) {
  // The length counts bytes, not characters: 250 characters of three bytes each just fit.
  if (key.empty() || key.size() > kMaxKeyBytes || !isUtf8Text(key))
    throw RequestError(400, "a key is UTF-8 text of 1 to 750 bytes");
  // A grant without a key lets any well-formed key through, which is how UploadForm checks a key
  // that came before its token.
  if (grant.key && key != *grant.key) throw RequestError(401, "the upload token is for another key");
}

// Declared ahead of its definition because commitUpload() below calls it.
std::string renderReturnBody(const std::string& text, const ObjectInfo& object, const std::string& bucket);

// Under a BUCKET:KEY scope the key is that one, and it may be replaced; without a key
// the object is named by its content hash.
Reply commitUpload(ObjectStore& store, StagedFile staged, const UploadAuthority& authority,
                   const std::optional<std::string>& key, const std::string& hash, const std::string& mimeType,
                   const std::vector<std::string>& spentBlocks = {}) {
  const UploadGrant& grant = authority.grant;
  // The grant's key wins. A key sent along has passed checkUploadKey() in both callers, so it
  // equals the grant's when there is one.
  std::string objectKey = grant.key ? *grant.key : key ? *key : hash;
  auto committed =
      store.commit(std::move(staged), authority.bucketId, objectKey, hash, mimeType, grant.key.has_value(), spentBlocks);
  // This can be an object that was there already: without replace, the commit keeps and returns
  // one of the same key, hash and size.
  const ObjectInfo& object = committed.object;
  Reply reply;
  // Reached after the commit has returned, so one that throws leaves the block files in place. An
  // object stored as files has its own links in objects/ by now, so the blocks' old names can go.
  for (const auto& path : spentBlocks) committed.replaced.add(path);
  // The removal travels with the reply: the files go when the FileRemoval is run or destroyed, so
  // a reply must be kept until it has been sent.
  reply.leftovers.push_back(std::move(committed.replaced));
  reply.body = grant.returnBody ? renderReturnBody(*grant.returnBody, object, grant.bucket)
                                : dumpJson(Json{{"hash", object.hash}, {"key", object.key}});
  return reply;
}

// Replaces $(key), $(fsize), $(hash), $(etag) (the content hash too), $(bucket) and
// $(mimeType) by their JSON values;
// any other text stays as it is.
std::string renderReturnBody(const std::string& text, const ObjectInfo& object, const std::string& bucket) {
  // Given {"k":$(key),"n":$(fsize)}, the key a.txt and 5 bytes, the result is {"k":"a.txt","n":5}.
  // The quotes come from the JSON dump, so the template has none around a placeholder.
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto open = text.find("$(", at);
    // A name runs to the first ")", so "$(a$(key)" is one unknown name and stays whole. A "$("
    // that is not closed ends the loop, and the rest is copied below.
    auto close = open == std::string::npos ? open : text.find(')', open);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 2, close - open - 2);
    // Stays null for an unknown name, which the append below takes as the sign to copy the
    // placeholder unchanged.
    Json value;
    if (name == "key") value = object.key;
    else if (name == "fsize") value = object.fsize;
    else if (name == "hash" || name == "etag") value = object.hash;
    else if (name == "bucket") value = bucket;
    else if (name == "mimeType") value = object.mimeType;
    out += text.substr(at, open - at);
    out += value.is_null() ? text.substr(open, close + 1 - open) : dumpJson(value);
    // The search goes on in the template behind the placeholder, so a key that itself contains
    // "$(hash)" is not expanded.
    at = close + 1;
  }
  return out + text.substr(at);
}

std::string fileTooLarge(std::int64_t maxSize) {
  return "the file is larger than the limit of " + std::to_string(maxSize) + " bytes";
}

// The files that hold length bytes of object from from on: a part of its one file, or of
// the blocks it was made of (kBlockSize bytes each but the last), each opened now, so
// that a delete meanwhile does not cut the answer short.
std::vector<FileSlice> slicesOf(StoredObject& object, std::int64_t from, std::int64_t length) {
  std::vector<FileSlice> slices;
  if (object.parts.empty()) {
    // The handle is moved out, so an object can be sliced just once.
    slices.push_back({std::move(object.file), from, length});
    return slices;
  }
  // Each turn covers what one block holds of the range. With blocks of B bytes, 30 bytes from B-10
  // on give 10 bytes at offset B-10 of block 0, then 20 bytes at offset 0 of block 1. A length of
  // 0 gives no slice.
  for (std::int64_t at = from; at < from + length;) {
    const std::int64_t part = at / kBlockSize;
    const std::int64_t end = std::min(from + length, (part + 1) * kBlockSize);
    // at() throws when the range reaches past the last block, where plain indexing would read
    // outside the vector. Callers keep the range within the object's size.
    const std::string& path = object.parts.at(static_cast<std::size_t>(part));
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) raiseFileError("cannot open", path);
    slices.push_back({std::move(file), at - part * kBlockSize, end - at});
    at = end;
  }
  return slices;
}

// An HTTP date (RFC 9110's IMF-fixdate) of a Unix time, whatever the locale.
std::string httpDate(std::int64_t seconds) {
  // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); strftime()
  // would take them from the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  // The text of a four-digit year has 29 characters, as in "Thu, 01 Jan 1970 00:00:00 GMT" for 0.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace

std::int64_t payloadLimit(std::int64_t maxSize) {
  // Room for the form's other parts and boundaries.
  constexpr std::int64_t kFormFraming = 1 << 20;
  // The test subtracts instead of adding, as a sum past the maximum would be signed overflow. A
  // limit of 10485760 bytes gives 11534336; one within 1 MiB of the maximum gives the maximum.
  return maxSize > std::numeric_limits<std::int64_t>::max() - kFormFraming ? std::numeric_limits<std::int64_t>::max()
                                                                          : maxSize + kFormFraming;
}

// The first header of that name counts, its case ignored. Sizes are compared first because
// strncasecmp() gets a length taken from name, which need not end in a null. Callers see a missing
// header and an empty one alike, as "".
std::string RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return "";
}

Reply errorReply(int status, const std::string& message) {
  Reply reply = jsonReply(Json{{"error", message}});
  reply.status = status;
  return reply;
}

Reply notAllowed() {
  // The text repeats the paths that routeOf() knows, so a new route has to be added in both
  // places. Allow is a header that HTTP requires of a 405.
  Reply reply = errorReply(
      405, "this service answers POST /list, POST /buckets, POST /delete/ENTRY, POST /move/SRC/DEST, POST /copy/SRC/DEST,"
      " POST /batch, POST /stat/ENTRY, GET /download/BUCKET/KEY, POST /, POST /mkblk/BLOCKSIZE,"
      " POST /bput/CTX/OFFSET and POST /mkfile/FILESIZE only");
  reply.headers.emplace_back("Allow", "GET, HEAD, POST");
  return reply;
}

Reply replyFor(const std::exception_ptr& failure) {
  // Rethrowing lets the catch clauses sort the failure by type. They are tried from the top, so
  // the specific ones must stay above std::exception, which would turn a RequestError into a 500.
  // failure must hold an exception, as rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(failure);
  } catch (const RequestError& error) {
    return errorReply(error.status, error.what());
  } catch (const ObjectExists&) {
    return errorReply(614, "file exists");
  } catch (const DiskFull& error) {
    std::fprintf(stderr, "bucketdesk-sandbox: %s\n", error.what());
    return errorReply(507, "the service's disk is full");
  } catch (const std::exception& error) {
    // The details (paths included) go to the service's log only.
    std::fprintf(stderr, "bucketdesk-sandbox: %s\n", error.what());
    return errorReply(500, "internal error; the service's log has the details");
  } catch (...) {
    return errorReply(500, "internal error");
  }
}

// Matches the undecoded path without its query; a handler does the decoding later. A bare
// "/delete/" still counts as a delete and is refused when its empty entry is read. Methods are
// compared with their case.
Route routeOf(const RequestHead& head) {
  std::string_view path = pathOf(head.target);
  if (head.method == "POST" && path == "/list") return Route::Listing;
  if (head.method == "POST" && path == "/buckets") return Route::Buckets;
  if (head.method == "POST" && path == "/") return Route::Upload;
  if (head.method == "POST" && path.starts_with(kDeletePrefix)) return Route::Delete;
  if (head.method == "POST" && path.starts_with(kMovePrefix)) return Route::Move;
  if (head.method == "POST" && path.starts_with(kCopyPrefix)) return Route::Copy;
  if (head.method == "POST" && path == "/batch") return Route::Batch;
  if ((head.method == "GET" || head.method == "HEAD") && path.starts_with(kDownloadPrefix)) return Route::Download;
  if (head.method == "POST" && path.starts_with(kStatPrefix)) return Route::Stat;
  if (head.method == "POST" && path.starts_with(kMakeBlockPrefix)) return Route::MakeBlock;
  if (head.method == "POST" && path.starts_with(kPutBlockPrefix)) return Route::PutBlock;
  if (head.method == "POST" && path.starts_with(kMakeFilePrefix)) return Route::MakeFile;
  return Route::NotAllowed;
}

// An upload form is measured elsewhere: UploadForm::feed() holds it to payloadLimit().
std::size_t bodyLimit(Route route) {
  switch (route) {
    case Route::MakeFile: return kMaxContextList;
    case Route::Batch: return kMaxBatchBody;
    default: return kMaxSmallBody;
  }
}

Reply bodyTooLarge(Route route) {
  switch (route) {
    // This text has its number written out, unlike the one below, so it must be changed together
    // with kMaxContextList.
    case Route::MakeFile: return errorReply(413, "a mkfile's list of ctxs has at most 4 MiB");
    default:
      // Shifting by 10 turns bytes into whole KiB: 65536 would read as 64.
      return errorReply(413, "this request's body has at most " + std::to_string(bodyLimit(route) >> 10) + " KiB");
  }
}

Reply bucketList(ObjectStore& store, const RequestHead& head, const std::string& body) {
  // The names go out as a plain JSON array in the order the store gives them, [] for an account
  // without buckets.
  return jsonReply(Json(store.bucketNames(authorizeManagement(store, head, body).id)));
}

Reply listing(ObjectStore& store, const RequestHead& head, const std::string& body) {
  // The signature is checked before any parameter is read, so errors about buckets and markers go
  // to callers who proved their key.
  Account account = authorizeManagement(store, head, body);
  std::string bucket = queryParameter(head.target, "bucket").value_or("");
  if (bucket.empty()) throw RequestError(400, "the listing names no bucket");
  std::size_t limit = listingLimit(head.target);
  std::string after = listingAfter(head.target);
  auto bucketId = store.bucketOf(account.id, bucket);
  if (!bucketId) throw RequestError(404, "no such bucket: " + bucket);

  // Each row goes straight into the answer's text.
  const std::string delimiter = queryParameter(head.target, "delimiter").value_or("");
  ListingPageWriter writer(limit, !delimiter.empty());
  // The key of the last entry, copied because a row's texts are valid during its callback only.
  // Objects and common prefixes both set it, so it is whichever came last.
  std::string last;
  const bool more = store.listRows(
      *bucketId, queryParameter(head.target, "prefix").value_or(""), after, limit,
      [&](const ObjectRow& row) {
        writer.add(row.key, row.hash, row.fsize, row.mimeType, row.putTime);
        last.assign(row.key);
      },
      delimiter,
      [&](const std::string& common) {
        writer.addPrefix(common);
        last = common;
      });
  // The marker is not empty exactly when more entries follow.
  Reply reply;
  // When a page ends on the common prefix "a/", the marker holds "a/", and the store continues
  // behind all keys below it on the next page.
  reply.body = writer.finish(more ? markerFor(last) : "");
  return reply;
}

Reply objectOp(ObjectStore& store, const RequestHead& head, const std::string& body) {
  Account account = authorizeManagement(store, head, body);
  // In a path a "+" stands for itself, hence the false; in a batch's form fields it is a blank.
  StoreOp op = storeOpOf(store, account, decoded(pathOf(head.target), false));
  Reply reply;
  // One op gives one outcome, so front() has something to return. What a delete or a replaced
  // destination frees goes into the reply's leftovers.
  OpOutcome outcome = store.apply({op}, reply.leftovers).front();
  if (outcome != OpOutcome::Done) throw RequestError(outcomeCode(outcome), outcomeText(outcome));
  reply.body = "{}";
  return reply;
}

Reply batch(ObjectStore& store, const RequestHead& head, const std::string& body) {
  Account account = authorizeManagement(store, head, body);
  // Another type would leave the body out of the signed text, so this test also makes sure that
  // the ops read below are covered by the signature.
  if (mediaType(head) != "application/x-www-form-urlencoded")
    throw RequestError(400, "a batch's body is a form of op=PATH fields (application/x-www-form-urlencoded)");
  // Each op is checked on its own; the valid ones are applied together.
  std::vector<Json> answers;
  std::vector<StoreOp> ops;
  // Links the two lists when some ops were refused. With the second of three ops malformed, ops
  // holds the first and third and this holds 0 and 2, so a failure of the third op lands in
  // answers[2].
  std::vector<std::size_t> applied;  // the answer of each op in ops
  std::size_t at = 0;
  while (at <= body.size() && !body.empty()) {
    // Without another "&", end is the body's size and at becomes size + 1, which ends the loop. A
    // trailing "&" yields one empty field, which is skipped.
    std::size_t end = std::min(body.find('&', at), body.size());
    std::string_view field = std::string_view(body).substr(at, end - at);
    at = end + 1;
    if (field.empty()) continue;
    auto equals = field.find('=');
    // Thrown outside the try below, so one wrong field name refuses the whole batch. Nothing has
    // been applied yet at that point.
    if (decoded(field.substr(0, equals), true) != "op")
      throw RequestError(400, "a batch's body holds op=PATH fields only");
    if (answers.size() == kMaxBatchOps)
      throw RequestError(400, "a batch holds at most " + std::to_string(kMaxBatchOps) + " ops");
    std::string path = equals == std::string_view::npos ? "" : decoded(field.substr(equals + 1), true);
    try {
      // This must come first: when it throws, ops and applied have not grown and stay in step, and
      // the catch adds the op's one answer. The 200 is provisional until apply() has reported.
      ops.push_back(storeOpOf(store, account, path));
      applied.push_back(answers.size());
      answers.push_back(Json{{"code", 200}});
    } catch (const RequestError& error) {
      answers.push_back(Json{{"code", error.status}, {"data", {{"error", error.what()}}}});
    }
  }
  if (answers.empty()) throw RequestError(400, "the batch holds no op");
  Reply reply;
  std::vector<OpOutcome> outcomes = store.apply(ops, reply.leftovers);
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i] != OpOutcome::Done)
      answers[applied[i]] = Json{{"code", outcomeCode(outcomes[i])}, {"data", {{"error", outcomeText(outcomes[i])}}}};
  bool allDone = std::all_of(answers.begin(), answers.end(), [](const Json& a) { return a["code"] == 200; });
  // 298 says that the batch was processed but at least one op failed; each op's own code is in the
  // body, in the order the ops were sent.
  reply.status = allDone ? 200 : 298;
  reply.body = dumpJson(Json(std::move(answers)));
  return reply;
}

Reply statObject(ObjectStore& store, const RequestHead& head, const std::string& body) {
  Account account = authorizeManagement(store, head, body);
  auto [bucketId, key] = objectOf(store, account, decoded(pathOf(head.target).substr(kStatPrefix.size()), false));
  auto object = store.stat(bucketId, key);
  // A missing object is 612 here as in the other management requests, while download() answers
  // 404.
  if (!object) throw RequestError(612, "no such file or directory");
  return jsonReply(
      Json{{"fsize", object->fsize}, {"hash", object->hash}, {"mimeType", object->mimeType}, {"putTime", object->putTime}});
}

// ---- block upload

Reply blockReply(const RequestHead& head, const BlockReceipt& receipt) {
  // host repeats the Host header, so the client is pointed back to the address it used. The ctx is
  // what the client names in its next /bput/ or in the list for /mkfile/.
  return jsonReply(Json{{"ctx", receipt.ctx},
                        {"checksum", receipt.checksum},
                        {"crc32", receipt.crc32},
                        {"offset", receipt.offset},
                        {"host", "http://" + head.header("Host")},
                        {"expired_at", receipt.expiresAt}});
}

std::unique_ptr<BlockWrite> startBlockWrite(ObjectStore& store, Route route, const RequestHead& head,
                                            std::int64_t length) {
  // The token and the room are checked before the path is parsed and before the block store takes
  // anything. The caller passes the chunk's bytes to the returned BlockWrite and ends with
  // blockWritten(). Any route but MakeBlock is read as a PutBlock.
  UploadAuthority authority = authorizeBlockUpload(store, head);
  store.requireRoom();
  if (route == Route::MakeBlock) {
    // The number must be all that follows the prefix, so a further "/..." is refused too.
    auto blockSize = wholeNumber(pathOf(head.target).substr(kMakeBlockPrefix.size()));
    if (!blockSize) throw RequestError(400, "a block's size is a whole number: /mkblk/BLOCKSIZE");
    return store.blocks().start(authority.accountId, *blockSize, length, unixNow());
  }
  std::string_view rest = pathOf(head.target).substr(kPutBlockPrefix.size());
  // The last slash separates the offset: "abc/1024" is the ctx "abc" and the offset 1024. A slash
  // at 0 would mean an empty ctx. The ctx is decoded after the split, so an encoded slash in it
  // does not move the split.
  auto slash = rest.rfind('/');
  auto offset = slash == std::string_view::npos ? std::nullopt : wholeNumber(rest.substr(slash + 1));
  if (!offset || slash == 0) throw RequestError(400, "a chunk goes to /bput/CTX/OFFSET");
  std::string ctx = decoded(rest.substr(0, slash), false);
  return store.blocks().resume(authority.accountId, ctx, *offset, length, unixNow());
}

Reply blockWritten(const RequestHead& head, BlockWrite& write) { return blockReply(head, write.finish()); }

Reply makeFile(ObjectStore& store, const RequestHead& head, const std::string& body, std::int64_t maxSize) {
  UploadAuthority authority = authorizeBlockUpload(store, head);
  // FILESIZE, then NAME/VALUE pairs.
  std::vector<std::string_view> parts;
  std::string_view rest = pathOf(head.target).substr(kMakeFilePrefix.size());
  while (true) {
    auto slash = rest.find('/');
    // Pushed before the end is tested, so there is a first part even for an empty path.
    // "10/key/YQ" gives "10", "key" and "YQ".
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto fileSize = wholeNumber(parts[0]);
  if (!fileSize) throw RequestError(400, "a file's size is a whole number: /mkfile/FILESIZE");
  // The declared size is judged before any block is looked at.
  if (*fileSize > maxSize) throw RequestError(413, fileTooLarge(maxSize));
  // The size plus whole pairs is an odd count. An even one has a name without a value, and the
  // loop below would read past the end for it.
  if (parts.size() % 2 == 0) throw RequestError(400, "a mkfile's parameters are /NAME/VALUE pairs");
  std::optional<std::string> key;
  std::string mimeType = "application/octet-stream";
  for (std::size_t i = 1; i < parts.size(); i += 2) {
    // Percent-decoding comes first, since the "=" that pads Base64 may arrive as %3D.
    auto value = crypto::base64Decode(decoded(parts[i + 1], false));
    if (!value) throw RequestError(400, "the mkfile's " + std::string(parts[i]) + " is not URL-safe Base64");
    if (parts[i] == "key") key = *value;
    else if (parts[i] == "mimeType" && !value->empty()) mimeType = *value;
    else if (parts[i] != "mimeType") throw RequestError(400, "a mkfile takes /key/ and /mimeType/, not /" + std::string(parts[i]) + "/");
  }
  if (key) checkUploadKey(*key, authority.grant);
  if (!isUtf8Text(mimeType) || mimeType.size() > kMaxField) throw RequestError(400, "the mkfile's mimeType is not a type");
  // The body lists the ctxs, which the block store turns into the block files in order and the
  // hash of the whole.
  ObjectBlocks blocks = store.blocks().resolve(authority.accountId, body, *fileSize, unixNow());
  StagedFile staged = store.assemble(blocks.paths);
  // The blocks go once the answer is out.
  Reply reply = commitUpload(store, std::move(staged), authority, key, blocks.hash, mimeType, blocks.paths);
  // Comes after the commit, so a commit that throws does not mark the blocks as spent.
  store.blocks().spend(blocks.paths);
  return reply;
}

namespace {

// The account of a download's token: /download/BUCKET/KEY?e=DEADLINE&token=AK:SIGN, SIGN
// over "http://" HOST and the target up to and including e=DEADLINE.
Account authorizeDownload(ObjectStore& store, const RequestHead& head) {
  std::string_view target = head.target;
  auto tokenAt = target.find("&token=");
  auto question = target.find('?');
  // The deadline must be the first parameter, directly after the "?". With "e=" matched there,
  // "&token=" begins at question + 3 or later, so the length below cannot wrap. An empty deadline
  // or a parameter in between fails the digit test.
  if (question == std::string_view::npos || tokenAt == std::string_view::npos || tokenAt < question ||
      target.substr(question + 1, 2) != "e=")
    throw RequestError(401, "a download's URL ends in ?e=DEADLINE&token=ACCESSKEY:SIGN");
  std::string_view deadlineText = target.substr(question + 3, tokenAt - question - 3);
  bool digits = !deadlineText.empty() && deadlineText.size() <= 18 &&
                std::all_of(deadlineText.begin(), deadlineText.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits) throw RequestError(401, "a download's deadline is a whole number");
  // 7 is the length of "&token=". Everything behind it is the token, so the token has to be the
  // URL's last parameter.
  std::string token = decoded(target.substr(tokenAt + 7), true);
  auto colon = token.find(':');
  if (colon == std::string::npos) throw RequestError(401, "a download's token is ACCESSKEY:SIGN");
  auto account = store.accountByAccessKey(token.substr(0, colon));
  if (!account) throw RequestError(401, "the download token names an unknown access key");
  std::string host = head.header("Host");
  std::string signedText = "http://" + host + std::string(target.substr(0, tokenAt));
  if (host.empty() || !crypto::constantTimeEquals(crypto::sign(account->secretKey, signedText), token.substr(colon + 1)))
    throw RequestError(401, "the download token's signature does not match");
  // Checked after the signature, so that "expired" is said of a deadline the account really
  // signed. A deadline equal to the current second still holds.
  if (std::stoll(std::string(deadlineText)) < unixNow()) throw RequestError(401, "the download token has expired");
  return *account;
}

}  // namespace

Reply download(ObjectStore& store, const RequestHead& head) {
  const Account account = authorizeDownload(store, head);
  std::string_view target = head.target;
  std::string_view path = pathOf(target).substr(kDownloadPrefix.size());
  // The first slash ends the bucket and later ones belong to the key. Splitting before decoding
  // keeps an encoded slash from moving the border.
  auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size())
    throw RequestError(404, "a download's path is /download/BUCKET/KEY");
  std::string bucket = decoded(path.substr(0, slash), false);
  std::string key = decoded(path.substr(slash + 1), false);
  auto bucketId = store.bucketOf(account.id, bucket);
  if (!bucketId) throw RequestError(401, "the download token is not for bucket " + bucket);
  auto object = store.open(*bucketId, key);
  if (!object) throw RequestError(404, "no such key: " + key);

  Reply reply;
  reply.contentType = object->mimeType.empty() ? "application/octet-stream" : object->mimeType;
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  const std::string etag = "\"" + object->hash + "\"";
  // putTime counts 100 ns units, ten million to the second: 17000000000000000 becomes 1700000000.
  const std::string modified = httpDate(object->putTime / 10000000);
  reply.headers.emplace_back("ETag", etag);
  reply.headers.emplace_back("Last-Modified", modified);
  std::int64_t from = 0, length = object->size;
  // One range, "bytes=N-" or "bytes=N-M" with M >= N; any other form is ignored and the
  // whole object sent, as it is when If-Range names another version than this one.
  std::string range = head.header("Range");
  std::string ifRange = head.header("If-Range");
  // If-Range is compared as text with the two values sent as ETag and Last-Modified, so a client
  // has to repeat one of them exactly.
  bool sameVersion = ifRange.empty() || ifRange == etag || ifRange == modified;
  if (sameVersion && range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    auto dash = spec.find('-');
    std::string first = spec.substr(0, dash);
    // Without a dash the "x" fails isNumber(), so "bytes=5" is ignored. "bytes=-5" is ignored too,
    // because its first number is empty.
    std::string last = dash == std::string::npos ? "x" : spec.substr(dash + 1);
    auto isNumber = [](const std::string& text) {
      return !text.empty() && text.size() <= 18 &&
             std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (isNumber(first) && (last.empty() || (isNumber(last) && std::stoll(last) >= std::stoll(first)))) {
      from = std::stoll(first);
      // The end is clamped to the last byte. Of 100 bytes, "bytes=90-200" gives 90 to 99, so the
      // length is 10 and Content-Range is "bytes 90-99/100".
      std::int64_t to = last.empty() ? object->size - 1 : std::min<std::int64_t>(std::stoll(last), object->size - 1);
      // For an empty object this holds for every well-formed range. A fresh reply is returned, so
      // the object's ETag and other headers are not sent with the 416.
      if (from >= object->size) {
        Reply refused = errorReply(416, "the range starts past the object's end");
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(object->size));
        return refused;
      }
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                      std::to_string(object->size));
      length = to - from + 1;
    }
  }
  // An object kept in the database goes as the answer's body.
  if (object->bytes) reply.body = object->bytes->substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
  else reply.files = slicesOf(*object, from, length);
  return reply;
}

// Nothing returned means that the request may go on; the handler then checks the credential again
// in full. What the checks throw is turned into a reply here and does not reach the caller.
std::optional<Reply> refusalFromHead(ObjectStore& store, Route route, const RequestHead& head) {
  try {
    switch (route) {
      case Route::MakeBlock:
      case Route::PutBlock:
      case Route::MakeFile: authorizeBlockUpload(store, head); break;
      case Route::Download: authorizeDownload(store, head); break;
      case Route::Upload: break;  // its token is a field of the form
      case Route::NotAllowed: return notAllowed();
      default:
        // A form's signature covers its body, so until that is here the most that can be checked
        // is that the header is well formed and names a known key. For other requests the empty
        // body gives the complete check.
        if (isSignedForm(head)) managementCredential(store, head);
        else authorizeManagement(store, head, "");
        break;
    }
  } catch (...) {
    return replyFor(std::current_exception());
  }
  return std::nullopt;
}

// ---- UploadForm

struct UploadForm::State {
  // None stands between parts; Ignored is a part of an unknown name, whose content onContent()
  // drops.
  enum class Field { None, Token, Key, File, Ignored };

  // The reader's callbacks hold this, so a State must stay where it was built; UploadForm keeps it
  // behind a pointer.
  State(ObjectStore& store, std::int64_t maxSize, const std::string& boundary)
      : store(store), maxSize(maxSize), limit(payloadLimit(maxSize)),
        reader(
            boundary, [this](const PartHeader& part) { onPart(part); },
            [this](std::string_view bytes) { onContent(bytes); }) {}

  // Records a refusal instead of throwing, so parsing can go on. The first failure is the one
  // reported. Dropping the staged file removes what was stored so far, and with staged empty no
  // later bytes are written.
  void fail(int status, const std::string& message) {
    if (!failure) failure.emplace(status, message);
    staged.reset();
  }

  void onPart(const PartHeader& part) {
    // The start of a part is what shows that the one before is complete. A token is thereby
    // verified before the test for authority in the file branch.
    endField();
    field = Field::Ignored;
    if (part.name == "token") {
      if (sawToken) fail(400, "the form has more than one token");
      sawToken = true;
      field = Field::Token;
    } else if (part.name == "key") {
      if (sawKey) fail(400, "the form has more than one key");
      sawKey = true;
      field = Field::Key;
    } else if (part.name == "file") {
      if (sawFile) fail(400, "the form has more than one file");
      // Not one byte is stored before the token has been verified.
      if (!authority) fail(401, "the form's file part comes before a valid token");
      sawFile = true;
      field = Field::File;
      mimeType = part.contentType.empty() ? "application/octet-stream" : part.contentType;
      // Skipped after a failure, so a refused form makes no staged file. stage() can raise
      // DiskFull, which leaves through feed().
      if (!failure) staged.emplace(store.stage());
    }
  }

  void onContent(std::string_view bytes) {
    switch (field) {
      case Field::Token: appendField(token, bytes, "token"); break;
      case Field::Key: appendField(key, bytes, "key"); break;
      case Field::File:
        // Counted before the write: the piece that crosses the limit makes fail() drop the staged
        // file, and the test below then skips the write.
        fileSize += static_cast<std::int64_t>(bytes.size());
        if (fileSize > maxSize) fail(413, fileTooLarge(maxSize));
        if (!staged) break;
        staged->write(bytes);
        break;
      default: break;
    }
  }

  void appendField(std::string& value, std::string_view bytes, const char* name) {
    // A field may arrive in many pieces, so the bound is on the sum and is tested before the text
    // grows.
    if (value.size() + bytes.size() > kMaxField) fail(400, std::string("the ") + name + " field is too long");
    else value.append(bytes);
  }

  // A token is checked as soon as it is complete, so that a refused upload is not stored;
  // a key as soon as it is complete, against the token's scope when one came first.
  void endField() {
    // After a failure nothing more is looked up or verified; a second token, for instance, is not
    // tried.
    if (failure) {
      field = Field::None;
      return;
    }
    try {
      if (field == Field::Token) authority = authorityOf(store, token);
      if (field == Field::Key) checkKey();
    } catch (const RequestError& error) {
      fail(error.status, error.what());
    }
    field = Field::None;
  }

  void checkKey() {
    if (authority) checkUploadKey(key, authority->grant);
    else checkUploadKey(key, UploadGrant{});
  }

  Reply finish() {
    // No further part follows the last one, so it is completed here. Otherwise a token or key at
    // the end would go unchecked.
    endField();
    if (failure) throw *failure;
    if (!sawToken) throw RequestError(401, "the upload has no token");
    if (!authority) throw RequestError(401, "the upload's token is not valid");
    if (!staged) throw RequestError(400, "the upload has no file");
    if (sawKey) checkKey();  // a key that came before its token
    // Has to come before the commit: it waits until the bytes are on disk and yields the hash that
    // the commit records.
    std::string digest = staged->finish();
    StagedFile file = std::move(*staged);
    staged.reset();
    // sawKey rather than the text decides whether a key was given, so an empty key field has been
    // refused by checkKey() and does not fall back to the hash.
    return commitUpload(store, std::move(file), *authority, sawKey ? std::optional<std::string>(key) : std::nullopt,
                        digest, mimeType);
  }

  ObjectStore& store;
  std::int64_t maxSize;
  // Bounds the whole form, framing included, against received; maxSize bounds the file part alone,
  // against fileSize.
  std::int64_t limit;
  std::int64_t received = 0;
  MultipartReader reader;
  Field field = Field::None;
  bool sawToken = false;
  bool sawKey = false;
  bool sawFile = false;
  std::string token;
  std::string key;
  std::string mimeType;
  // Set once the token has been verified; until then no file part is accepted.
  std::optional<UploadAuthority> authority;
  std::optional<RequestError> failure;
  std::optional<StagedFile> staged;
  std::int64_t fileSize = 0;
};

UploadForm::UploadForm(ObjectStore& store, std::int64_t maxSize, const RequestHead& head) {
  auto boundary = multipartBoundary(head.header("Content-Type"));
  if (!boundary) throw RequestError(400, "an upload is a multipart/form-data form with a boundary");
  state = std::make_unique<State>(store, maxSize, *boundary);
}

// Defined here because destroying the pointer needs the complete State.
UploadForm::~UploadForm() = default;

void UploadForm::feed(std::string_view bytes) {
  // Counted before parsing, so nothing of the piece that crosses the limit reaches the reader.
  state->received += static_cast<std::int64_t>(bytes.size());
  if (state->received > state->limit)
    state->fail(413, "the upload is larger than the limit of " + std::to_string(state->maxSize) + " bytes");
  else
    state->reader.feed(bytes);
}

// Turns true as soon as a refusal is recorded, possibly in the middle of the body; finish() then
// throws that refusal.
bool UploadForm::failed() const { return state->failure.has_value(); }

Reply UploadForm::finish() {
  // An incomplete form is reported only when nothing failed earlier, as the recorded failure,
  // which State::finish() throws, names the cause more closely.
  if (!state->reader.complete() && !state->failure) throw RequestError(400, "the form is not valid multipart/form-data");
  return state->finish();
}

}  // namespace bucketdesk::sandbox
