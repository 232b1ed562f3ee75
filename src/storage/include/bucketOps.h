#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manage.h"
#include "storageUtils.h"

// Operations on the objects of a bucket, each a request to the manage host that names
// its objects by entries and is signed like the listing, with the body appended.
namespace bucketdesk {

// The status of a move or copy onto a key that exists, without force.
constexpr int kDestinationExistsStatus = 614;
// The most ops one batch request carries.
constexpr std::size_t kMaxBatchOps = 1000;
// How many batch requests are in flight at once unless the caller says otherwise.
constexpr std::size_t kBatchesInFlight = 4;

// One operation on an object of a bucket; a move or copy puts it at destKey of the
// same bucket, replacing an object there only with force.
struct BucketOp {
  enum class Kind { Delete, Move, Copy };
  Kind kind = Kind::Delete;
  std::string key;
  std::string destKey;
  bool force = false;
  // The source's content hash when known (from a listing): a retried move that finds its
  // source gone, or a copy its destination taken, is done when the destination has it.
  std::string sourceHash = {};
};

// The op's path: "/delete/ENTRY", "/move/SRC/DEST" or "/copy/SRC/DEST", the last two
// followed by "/force/true" with force.
std::string opPath(const std::string& bucket, const BucketOp& op);

// What the service answered for one op: its code (200 when done; 0 when its request
// failed before any status) and its reason.
struct OpResult {
  int code = 0;
  std::string error;
  bool done() const { return code == 200; }
};

// What a failed op's status means, one text whether the op went alone or in a batch:
// 612 "no such object in the bucket (STATUS LINE)", 614 "DEST already exists in the
// bucket (STATUS LINE)", otherwise the status line and the service's reason in parentheses.
std::string opFailureText(const BucketOp& op, int status, const std::string& statusLine, const std::string& reason);

// Runs op as a request of its own, a transient failure tried again (client.retried()).
// A retried delete that meets 612 is done, and so is a retried move that meets 612 for
// its source, or a copy 614 for its destination, when the destination has the source's
// hash (for a move, op.sourceHash: a move that went through leaves no source to ask).
// Raises HttpError with
// opFailureText() for 612 and 614, otherwise as a post does.
void runOp(TStorageClient& client, const std::string& bucket, const BucketOp& op);

// The body of a batch: "op=PATH&op=PATH..." for each op.
std::string batchBody(const std::string& bucket, const std::vector<BucketOp>& ops);

// Reads a batch's answer for ops: a JSON array of one {"code":N[,"data":{"error":"..."}]}
// per op, each failure's text opFailureText() with the status line of its code. Raises
// StorageError when it is anything else.
std::vector<OpResult> parseBatchAnswer(const std::string& answer, const std::vector<BucketOp>& ops);

// One batch request for ops (at most kMaxBatchOps) and its ops' results in order. A
// request that fails as a whole fails each op with its message (and the service's
// reason). A stop through the client's poll handler raises TransferCancelled.
std::vector<OpResult> runBatch(TStorageClient& client, const std::string& bucket, const std::vector<BucketOp>& ops);

// The object's size, hash, media type and upload time (POST /stat/ENTRY), a transient
// failure tried again. Raises HttpError 612 "no such object in the bucket (STATUS LINE)"
// for a missing key, StorageError for an answer that is not such an object, otherwise as
// a post does.
ObjectStat statObject(TStorageClient& client, const std::string& bucket, const std::string& key);

// The path of the request that lists the account's buckets.
inline constexpr const char* kBucketsPath = "/buckets";
// Reads the answer to it: a JSON array of bucket names. Raises StorageError otherwise.
std::vector<std::string> parseBucketNames(const std::string& answer);
// The names of the buckets of the client's account (POST /buckets on the manage host,
// signed as the other bucket operations), in the service's order. Raises StorageError
// for an answer that is not such an array, otherwise as a post does.
std::vector<std::string> listBuckets(TStorageClient& client);

// Called as each batch request's answer arrives with the index of the batch's first op
// and its ops' results, in order; returning false starts no further batch.
using BatchProgress = std::function<bool(std::size_t first, const std::vector<OpResult>& results)>;

// Runs ops in batches of at most kMaxBatchOps, up to inFlight requests at once on one
// request loop, reporting each batch to onBatch as its answer arrives (batches may finish
// out of order). A batch request that fails transiently as a whole (none of its ops was
// answered) is sent again as the client's retry says; in a batch sent again, ops done by
// an earlier send count as done (as runOp() judges them, the stats after the loop). A batch
// that failed for good is followed by the next one. After onBatch
// says stop, the batches in flight still finish and are reported. A stop through the
// client's poll handler cuts the requests in flight and raises TransferCancelled.
void runBatches(TStorageClient& client, const std::string& bucket, const std::vector<BucketOp>& ops,
                const BatchProgress& onBatch, std::size_t inFlight = kBatchesInFlight);

// The next batch's ops (at most kMaxBatchOps), made only when a request can take them, so
// that a run of a million ops never holds them all; an empty batch ends the run.
using BatchSource = std::function<std::vector<BucketOp>()>;
// A batch's answer: its number (0 for the first that source gave), its ops and their results.
using BatchDone =
    std::function<bool(std::size_t number, const std::vector<BucketOp>& ops, const std::vector<OpResult>& results)>;

// runBatches() for the batches that source gives, as they are wanted.
void runBatchesFrom(TStorageClient& client, const std::string& bucket, const BatchSource& source,
                    const BatchDone& onBatch, std::size_t inFlight = kBatchesInFlight);

}  // namespace bucketdesk
