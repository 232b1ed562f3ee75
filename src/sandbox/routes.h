#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockStore.h"
#include "fileHandle.h"
#include "objectStore.h"
#include "requestError.h"

// What the sandbox answers, apart from how the bytes travel:
//   POST /list?bucket=NAME[&marker=M][&limit=N][&prefix=P]  (Authorization: QBox AK:SIGN)
//   POST /buckets  the account's bucket names, ["NAME",...]  (Authorization: QBox AK:SIGN)
//   POST /delete/ENTRY  ENTRY = URL-safe Base64 of "BUCKET:KEY"  (Authorization: QBox AK:SIGN)
//   POST /move/SRC/DEST[/force/true], POST /copy/SRC/DEST[/force/true]  (SRC, DEST: entries)
//   POST /batch  body op=/delete/ENTRY&op=/move/SRC/DEST&...  (at most 1000 ops; answered with
//                one {"code":N[,"data":{"error":"..."}]} per op, 200 when all succeeded, else 298)
//   GET  /download/BUCKET/KEY?e=DEADLINE&token=AK:SIGN  [Range: bytes=N-[M]] [If-Range: ETAG]
//        (HEAD too); the answer carries ETag (the content hash, quoted) and Last-Modified
//   POST /  multipart/form-data with "token", an optional "key", and "file"
//   POST /stat/ENTRY  (Authorization: QBox AK:SIGN)
//   POST /mkblk/BLOCKSIZE, /bput/CTX/OFFSET  a block's chunks  (Authorization: UpToken TOKEN)
//   POST /mkfile/FILESIZE[/key/BASE64URL(KEY)][/mimeType/BASE64URL(TYPE)]  body "CTX,CTX,..."
// Every failure is answered with {"error":"..."}: 401 for a missing, malformed, unknown,
// wrongly signed or expired credential; 400 for a malformed form, token policy or query;
// 404 for a bucket the credential's account does not own (whether or not it exists) and
// for a download's missing key; 612 for a delete's, move's, copy's or stat's missing key;
// 614 for an insert-only upload onto another object's key and a move or copy onto an
// existing one without /force/true; 701 for a block upload's unknown, foreign, expired or
// tampered ctx or wrong offset; 413 above the size limit; 405 for any other method or
// path; 507 when the disk is full; 500 for a fault of ours (the details go to the log,
// never into an answer).
namespace bucketdesk::sandbox {

struct RequestHead {
  std::string method;
  std::string target;  // as received, before percent-decoding
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

// A part of a file sent as the answer's body.
struct FileSlice {
  FileHandle file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FileSlice> files;   // when any, the body is their bytes, one after another, instead
  bool headOnly = false;          // the answer to a HEAD: the head a GET would get, no body
  std::vector<FileRemoval> leftovers;  // old bytes to remove once the answer is out
};

Reply errorReply(int status, const std::string& message);

// The most bytes an upload's whole form may have for a file of at most maxSize bytes.
std::int64_t payloadLimit(std::int64_t maxSize);

enum class Route { Listing, Buckets, Upload, Delete, Move, Copy, Batch, Download, Stat, MakeBlock, PutBlock, MakeFile, NotAllowed };
Route routeOf(const RequestHead& head);

// The answers to the requests whose body is read whole first: at most kMaxSmallBody bytes,
// a mkfile's list of ctxs at most kMaxContextList. A block's chunk goes to disk as it comes.
constexpr std::size_t kMaxSmallBody = 64 << 10;
// A batch's body, which may name 1000 objects twice over.
constexpr std::size_t kMaxBatchBody = 4 << 20;
// The most ops one batch takes.
constexpr std::size_t kMaxBatchOps = 1000;
constexpr std::size_t kMaxContextList = 4 << 20;
std::size_t bodyLimit(Route route);
// The refusal of a request that its head alone shows not to be allowed (a missing,
// malformed or wrong credential, an unknown account or route), or nothing; for checking
// before any of the body is read. A management request whose body is a signed form has
// its signature checked once the body is there.
std::optional<Reply> refusalFromHead(ObjectStore& store, Route route, const RequestHead& head);
Reply bodyTooLarge(Route route);
Reply listing(ObjectStore& store, const RequestHead& head, const std::string& body);
// POST /buckets: the names of the credential's account's buckets, a JSON array.
Reply bucketList(ObjectStore& store, const RequestHead& head, const std::string& body);
// POST /delete, /move and /copy: one op, answered {} or with its failure.
Reply objectOp(ObjectStore& store, const RequestHead& head, const std::string& body);
Reply batch(ObjectStore& store, const RequestHead& head, const std::string& body);
Reply download(ObjectStore& store, const RequestHead& head);
Reply statObject(ObjectStore& store, const RequestHead& head, const std::string& body);
// POST /mkblk/BLOCKSIZE and /bput/CTX/OFFSET (route MakeBlock or PutBlock): the write that
// the body's bytes are fed to, once the credential and the path have been checked; length
// is the body's when announced, or -1. Raises like the other routes.
std::unique_ptr<BlockWrite> startBlockWrite(ObjectStore& store, Route route, const RequestHead& head,
                                            std::int64_t length);
// The answer to a block's chunk, once its whole body has been fed. Raises StoreError.
Reply blockWritten(const RequestHead& head, BlockWrite& write);
// An object over maxSize bytes is refused (413), as a form's file is.
Reply makeFile(ObjectStore& store, const RequestHead& head, const std::string& body, std::int64_t maxSize);
Reply notAllowed();

// The reply for an exception raised while answering.
Reply replyFor(const std::exception_ptr& failure);

// One upload form, fed as its body arrives. The file goes to disk as it comes once a
// valid token has been read; the first failure is the answer.
class UploadForm {
 public:
  // Raises RequestError when the head does not announce a multipart form.
  UploadForm(ObjectStore& store, std::int64_t maxSize, const RequestHead& head);
  ~UploadForm();
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;

  // Raises StoreError when the staged file cannot be written.
  void feed(std::string_view bytes);
  // True once the answer is known to be a failure; finish() then gives it at once,
  // whatever else of the body follows. The form must carry its token before its file.
  bool failed() const;
  // The answer, once the whole body has been fed or failed() is true. Blocks while the
  // object is committed; raises like the other routes.
  Reply finish();

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace bucketdesk::sandbox
