#include "bucketOps.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "crypto.h"
#include "errors.h"

namespace bucketdesk {

std::string encodedEntry(const std::string& bucket, const std::string& key) {
  return crypto::base64UrlSafe(bucket + ":" + key);
}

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

namespace {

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

}  // namespace

ObjectStat statObject(TStorageClient& client, const std::string& bucket, const std::string& key) {
  return parseStat(client.managePost("/stat/" + encodedEntry(bucket, key), ""));
}

void startStat(TStorageClient& client, RequestLoop& loop, const std::string& bucket, const std::string& key,
               std::function<void(const ObjectStat& stat, std::exception_ptr failure)> done) {
  client.startManagePost(loop, "/stat/" + encodedEntry(bucket, key), "",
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

void runOp(TStorageClient& client, const std::string& bucket, const BucketOp& op) {
  client.managePost(opPath(bucket, op), "");
}

std::string batchBody(const std::string& bucket, const std::vector<BucketOp>& ops) {
  std::string body;
  for (const BucketOp& op : ops) {
    if (!body.empty()) body += '&';
    // An entry's characters (A-Z a-z 0-9 - _ =) and "/" stand in a form value as they are.
    body += "op=" + opPath(bucket, op);
  }
  return body;
}

std::vector<OpResult> parseBatchAnswer(const std::string& answer, std::size_t count) {
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_array()) throw StorageError("the service's answer to a batch is not a JSON array");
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
    if (item.contains("data") && item["data"].is_object() && item["data"].contains("error") &&
        item["data"]["error"].is_string())
      result.error = item["data"]["error"].get<std::string>();
    if (result.code == kNoSuchKeyStatus) result.error = "no such object in the bucket (code 612)";
    if (!result.done() && result.error.empty()) result.error = "failed with code " + std::to_string(result.code);
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<OpResult> runBatch(TStorageClient& client, const std::string& bucket, const std::vector<BucketOp>& ops) {
  try {
    return parseBatchAnswer(client.managePost("/batch", batchBody(bucket, ops)), ops.size());
  } catch (const TransferCancelled&) {
    throw;
  } catch (const StorageError& failure) {
    // The request failed as a whole: so did each of its ops.
    const auto* http = dynamic_cast<const HttpError*>(&failure);
    return std::vector<OpResult>(ops.size(), OpResult{http ? http->status() : 0, messageWithReason(failure)});
  }
}

void runBatches(TStorageClient& client, const std::string& bucket, const std::vector<BucketOp>& ops,
                const BatchProgress& onBatch) {
  for (std::size_t first = 0; first < ops.size(); first += kMaxBatchOps) {
    const std::size_t count = std::min(kMaxBatchOps, ops.size() - first);
    const std::vector<BucketOp> batch(ops.begin() + static_cast<std::ptrdiff_t>(first),
                                      ops.begin() + static_cast<std::ptrdiff_t>(first + count));
    if (!onBatch(first, runBatch(client, bucket, batch))) return;
  }
}

}  // namespace bucketdesk
