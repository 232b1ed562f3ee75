/*
 * Carries out management calls on buckets: listing them, asking for an object's stat, and
 * deleting, moving or copying objects singly or in batches. opPath() spells an operation for both
 * forms; runOp() sends one, while runBatchesFrom() keeps several batches in flight on one
 * RequestLoop and runBatches() feeds it slices of a vector. A repeated send can be refused because
 * an earlier one already did the work, so after a retry such refusals are checked before they
 * count as failures.
 */
#include "bucketOps.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "httpClient.h"
#include "requestBody.h"
#include "requestLoop.h"

#include "crypto.h"
#include "errors.h"

namespace bucketdesk {

// Works on the caller's http, not on the client's own, so that each slot of runBatchesFrom() can
// have its own request under way.
std::string TStorageClient::prepareManagePost(HttpClient& http, const std::string& _path, const std::string& body) {
  return bucketdesk::prepareManagePost(http, account(), connection(), _path, body);
}

void TStorageClient::startManagePost(RequestLoop& loop, const std::string& _path, const std::string& body,
                                     UploadDone done) {
  bucketdesk::startManagePost(*idhttp, loop, account(), connection(), _path, body, std::move(done));
}

// The same text is the request path in runOp() and an "op" value in batchBody(). A forced move
// reads /move/SOURCE/DESTINATION/force/true, with both entries encoded; a delete ignores destKey
// and force.
std::string opPath(const std::string& bucket, const BucketOp& op) {
  switch (op.kind) {
    case BucketOp::Kind::Delete: return "/delete/" + encodedEntry(bucket, op.key);
    case BucketOp::Kind::Move:
    case BucketOp::Kind::Copy: break;
  }
  std::string path = op.kind == BucketOp::Kind::Move ? "/move/" : "/copy/";
  path += encodedEntry(bucket, op.key) + "/" + encodedEntry(bucket, op.destKey);
  if (op.force) path += "/force/true";
  return path;
}

std::vector<std::string> parseBucketNames(const std::string& answer) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception; that is no array either, so it ends in the same StorageError below.
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_array() || !std::all_of(json.begin(), json.end(), [](const auto& name) { return name.is_string(); }))
    throw StorageError("the service's answer to the bucket list is not an array of names");
  return json.get<std::vector<std::string>>();
}

std::vector<std::string> listBuckets(TStorageClient& client) {
  return parseBucketNames(client.managePost(kBucketsPath, ""));
}

ObjectStat statObject(TStorageClient& client, const std::string& bucket, const std::string& key) {
  ObjectStat stat;
  client.retried(key, [&](int) { stat = parseStat(client.managePost("/stat/" + encodedEntry(bucket, key), "")); });
  return stat;
}

std::string opFailureText(const BucketOp& op, int status, const std::string& statusLine, const std::string& reason) {
  if (status == kNoSuchKeyStatus) return "no such object in the bucket (" + statusLine + ")";
  // A delete has no destination to name, so for it this status falls through to the general text.
  if (status == kDestinationExistsStatus && op.kind != BucketOp::Kind::Delete)
    return printableText(op.destKey) + " already exists in the bucket (" + statusLine + ")";
  return reason.empty() ? statusLine : statusLine + " (" + reason + ")";
}

namespace {

// Whether an earlier send of op, retried since, did it: the refusal status it meets now
// is that of its own work (the source moved away, the destination copied to).
bool doneBefore(TStorageClient& client, const std::string& bucket, const BucketOp& op, int status) {
  // A delete wants the key gone, so a missing key is proof enough; moves and copies need their
  // hashes compared.
  if (op.kind == BucketOp::Kind::Delete) return status == kNoSuchKeyStatus;
  const int own = op.kind == BucketOp::Kind::Move ? kNoSuchKeyStatus : kDestinationExistsStatus;
  if (status != own) return false;
  try {
    // After a move the source can no longer be asked for its hash, so without sourceHash the stat
    // fails and the answer is false. A copy still has its source to ask.
    const std::string hash = op.sourceHash.empty() ? statObject(client, bucket, op.key).hash : op.sourceHash;
    // An empty hash proves nothing, and two empty ones must not pass for a match.
    return !hash.empty() && statObject(client, bucket, op.destKey).hash == hash;
  } catch (const TransferCancelled&) {
    // Caught ahead of StorageError so that a cancellation ends the work instead of reading as "not
    // done".
    throw;
  } catch (const StorageError&) {
    return false;
  }
}

}  // namespace

// Returns normally when the op is done, by this send or by an earlier one whose answer was lost;
// otherwise the failure is raised.
void runOp(TStorageClient& client, const std::string& bucket, const BucketOp& op) {
  bool again = false;
  try {
    client.retried(op.key, [&](int tried) {
      again = tried > 1;
      client.managePost(opPath(bucket, op), "");
    });
  } catch (const HttpError& failure) {
    // Only a repeated send may be excused: on the first one a missing source or an existing
    // destination is a true refusal.
    if (again && doneBefore(client, bucket, op, failure.status())) return;
    // Just the destination conflict is reworded, to name the key in the way; its status and body
    // are kept for the caller. Other failures go on unchanged.
    if (failure.status() != kDestinationExistsStatus) throw;
    throw HttpError(opFailureText(op, failure.status(), failure.what(), failure.reason()), failure.status(),
                    failure.body());
  }
}

// Two deletes give op=/delete/A&op=/delete/B, in the order of ops; parseBatchAnswer() relies on
// that order to pair codes with ops.
std::string batchBody(const std::string& bucket, const std::vector<BucketOp>& ops) {
  std::string body;
  for (const BucketOp& op : ops) {
    if (!body.empty()) body += '&';
    // An entry's characters (A-Z a-z 0-9 - _ =) and "/" stand in a form value as they are.
    body += "op=" + opPath(bucket, op);
  }
  return body;
}

std::vector<OpResult> parseBatchAnswer(const std::string& answer, const std::vector<BucketOp>& ops) {
  const std::size_t count = ops.size();
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_array()) throw StorageError("the service's answer to a batch is not a JSON array");
  // Results are matched to ops by position alone, so an answer of another length cannot be
  // assigned to them.
  if (json.size() != count)
    throw StorageError("the service answered " + std::to_string(json.size()) + " of a batch's " +
                       std::to_string(count) + " ops");
  std::vector<OpResult> results;
  results.reserve(count);
  for (const auto& item : json) {
    if (!item.is_object() || !item.contains("code") || !item["code"].is_number_integer())
      throw StorageError("an op's answer in a batch has no code");
    OpResult result;
    result.code = item["code"].get<int>();
    std::string reason;
    if (item.contains("data") && item["data"].is_object() && item["data"].contains("error") &&
        item["data"]["error"].is_string())
      reason = printableText(item["data"]["error"].get<std::string>());
    // The answer carries codes only: an op's text names the status line its code stands for.
    if (!result.done()) result.error = opFailureText(ops[results.size()], result.code, statusLine(result.code), reason);
    // Pushed last, because results.size() served above as the index of this item's op.
    results.push_back(std::move(result));
  }
  return results;
}

namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";

// The ops' results from the answer that request gives; a request that fails as a whole
// fails each of its ops with its message (and the service's reason).
std::vector<OpResult> batchResults(const std::function<std::string()>& request, const std::vector<BucketOp>& ops) {
  const std::size_t count = ops.size();
  try {
    // Parsing sits inside the try as well, so an unusable answer fails the batch's ops just as a
    // failed request does.
    return parseBatchAnswer(request(), ops);
  } catch (const TransferCancelled&) {
    throw;
  } catch (const StorageError& failure) {
    const auto* http = dynamic_cast<const HttpError*>(&failure);
    // The code is the HTTP status when there was one, else 0. A batch of three ops gets three
    // equal results.
    return std::vector<OpResult>(count, OpResult{http ? http->status() : 0, messageWithReason(failure)});
  }
}

}  // namespace

std::vector<OpResult> runBatch(TStorageClient& client, const std::string& bucket, const std::vector<BucketOp>& ops) {
  return batchResults([&] { return client.managePost("/batch", batchBody(bucket, ops)); }, ops);
}

// Each slot cycles through start(), which takes a batch from source, and send(), whose handler
// either schedules the same batch again or reports it and schedules start(). Batches may be
// reported out of order, so the number tells which one it is. An empty batch from source, or false
// from onBatch, stops new batches while those in flight still finish.
void runBatchesFrom(TStorageClient& client, const std::string& bucket, const BatchSource& source,
                    const BatchDone& onBatch, std::size_t inFlight) {
  // Each slot carries one request at a time: its own HTTP client, ops and body, and the
  // tries of its batch.
  struct Slot {
    HttpClient http;
    std::vector<BucketOp> ops;
    // Kept in the slot because the request refers to it after send() has returned; it is replaced
    // only at the next send.
    std::unique_ptr<TextBody> body;
    std::size_t number = 0;
    std::optional<Retrier> tries;
    bool again = false;  // the batch was sent before
  };
  // A batch sent again whose moves met 612 or copies 614: judged once the loop is done.
  struct Doubtful {
    std::size_t number;
    std::vector<BucketOp> ops;
    std::vector<OpResult> results;
  };
  std::vector<Doubtful> doubtful;
  // Held by pointer so that a slot keeps its address while the vector grows: the callbacks hold
  // references to it.
  std::vector<std::unique_ptr<Slot>> slots;
  // An inFlight of 0 still makes one slot; with none, nothing would be sent.
  for (std::size_t i = 0; i < std::max<std::size_t>(inFlight, 1); ++i) slots.push_back(std::make_unique<Slot>());
  RequestLoop loop;
  loop.OnPoll = client.onPoll();
  std::size_t made = 0;
  bool more = true, cancelled = false;
  // Declared ahead of send, whose handler calls it, while start in turn calls send.
  std::function<void(Slot&)> start;
  std::function<void(Slot&)> send = [&](Slot& slot) {
    std::string body = batchBody(bucket, slot.ops);
    // Must come before the next line, which moves the body away and would leave an empty string to
    // prepare from.
    const std::string url = client.prepareManagePost(slot.http, "/batch", body);
    slot.body = std::make_unique<TextBody>(std::move(body), kFormType);
    slot.http.startPost(loop, url, *slot.body, [&](std::string answer, std::exception_ptr failure) {
      if (loop.stopped()) {
        // Only noted here; TransferCancelled is raised once the loop has returned.
        cancelled = true;
        return;
      }
      if (failure) {
        if (auto wait = slot.tries->retryAfter(failure)) {
          // None of its ops was answered: all go again, once this handler has returned.
          slot.again = true;
          loop.after(*wait, [&] { send(slot); });
          return;
        }
      }
      std::vector<OpResult> results = batchResults(
          [&] {
            // Rethrown inside the request function so that batchResults() turns the failure into
            // one result per op.
            if (failure) std::rethrow_exception(failure);
            return std::move(answer);
          },
          slot.ops);
      bool judged = true;
      // On a first send the loop does nothing and the codes stand as they are.
      for (std::size_t i = 0; slot.again && i < results.size(); ++i) {
        const BucketOp& op = slot.ops[i];
        // A delete sent before that finds its key gone is done; a move or copy is asked about.
        if (op.kind == BucketOp::Kind::Delete && results[i].code == kNoSuchKeyStatus) results[i] = {200, {}};
        else if (results[i].code == (op.kind == BucketOp::Kind::Move ? kNoSuchKeyStatus : kDestinationExistsStatus))
          judged = false;
      }
      // Copied, since the slot goes on to its next batch. The whole batch is held back, settled
      // ops included, so that onBatch sees it once and complete.
      if (!judged) doubtful.push_back({slot.number, slot.ops, results});
      else if (!onBatch(slot.number, slot.ops, results)) more = false;
      // The next batch goes out once this handler has returned, its body no longer in use.
      loop.after(std::chrono::milliseconds(0), [&] { start(slot); });
    });
  };
  start = [&](Slot& slot) {
    if (!more || loop.stopped()) return;
    slot.ops = source();
    if (slot.ops.empty()) {
      // Keeps the other slots from asking an exhausted source again.
      more = false;
      return;
    }
    // Numbers follow the order in which batches were taken from source, from 0, and survive
    // retries.
    slot.number = made++;
    slot.again = false;
    // Fresh tries for each batch, labelled by its first key: three ops beginning with "a" give "a
    // and 2 more".
    slot.tries.emplace(client.retrier(slot.ops.front().key +
                                      (slot.ops.size() > 1 ? " and " + std::to_string(slot.ops.size() - 1) + " more"
                                                           : std::string())));
    send(slot);
  };
  for (const auto& slot : slots) start(*slot);
  loop.run();
  // Comes before the doubtful batches are judged, so after a cancellation they are not reported.
  if (cancelled) throw TransferCancelled();
  for (Doubtful& batch : doubtful) {
    for (std::size_t i = 0; i < batch.results.size(); ++i)
      if (!batch.results[i].done() && doneBefore(client, bucket, batch.ops[i], batch.results[i].code))
        batch.results[i] = {200, {}};
    // The return value no longer matters, as no further batch could be held back.
    onBatch(batch.number, batch.ops, batch.results);
  }
}

void runBatches(TStorageClient& client, const std::string& bucket, const std::vector<BucketOp>& ops,
                const BatchProgress& onBatch, std::size_t inFlight) {
  std::size_t next = 0;
  runBatchesFrom(
      client, bucket,
      [&] {
        // With 2 full batches and 5 ops over, the slices are full, full and 5; the next count is
        // 0, and that empty batch ends the run.
        const std::size_t count = std::min(kMaxBatchOps, ops.size() - next);
        std::vector<BucketOp> batch(ops.begin() + static_cast<std::ptrdiff_t>(next),
                                    ops.begin() + static_cast<std::ptrdiff_t>(next + count));
        next += count;
        return batch;
      },
      [&](std::size_t number, const std::vector<BucketOp>&, const std::vector<OpResult>& results) {
        // Gives the index in ops of the batch's first op, which holds because every batch before
        // the last is full.
        return onBatch(number * kMaxBatchOps, results);
      },
      inFlight);
}

}  // namespace bucketdesk
