/*
 * Drives batch, move and copy requests through a real client against servers on the loopback
 * address, and checks both the bytes sent and what comes back to the caller. clientFor points the
 * client's manageHost at the test's server, which answers from a script or a handler. For batches
 * the results then arrive through the callback of runBatches, while runOp either returns or
 * throws. The tests rebuild the expected body and signature by hand and compare them with what the
 * server recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bucketOps.h"
#include "crypto.h"
#include "errors.h"
#include "expectThrow.h"
#include "storageUtils.h"
#include "testServer.h"

namespace bucketdesk {
namespace {

using testing::AcceptedConnection;
using testing::headerOf;
using testing::requestLine;
using testing::RawServer;

using testing::kAccessKey;
using testing::kSecretKey;

// Needs a request with its whole head: the 4 skips the blank line's "\r\n\r\n", and if that were
// absent npos + 4 would wrap round to 3.
std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

std::unique_ptr<TStorageClient> clientFor(const std::string& manageAddress) {
  Settings settings;
  // Nothing listens on this port, so a request sent to the listing host instead of the manage host
  // fails rather than being answered by the test's server.
  settings.listHost = Endpoint::parse("127.0.0.1:" + std::to_string(testing::unusedPort()));
  settings.manageHost = Endpoint::parse(manageAddress);
  settings.connectTimeout = 2;
  settings.stallTimeout = 2;
  settings.bucket = "demo";
  settings.accessKey = kAccessKey;
  settings.secretKey = kSecretKey;
  return std::make_unique<TStorageClient>(settings);
}

// A script that answers each batch with one result per op: 612 for keys that end in
// "missing", 200 for the others; status 298 when any op failed.
RawServer::Script batchAnswers() {
  return [](AcceptedConnection& c) {
    std::string body = bodyOf(c.readRequest()), results;
    bool all = true;
    // Walks the ops between the '&'s. The last op has none after it, so find gives npos and min
    // turns that into the body's end; at then lands one past the size and the loop stops.
    for (std::size_t at = 0; at < body.size();) {
      std::size_t end = std::min(body.find('&', at), body.size());
      // The 11 is the length of "op=/delete/", so keys are read properly from deletes alone; of a
      // move or a copy it cuts the wrong piece, which doesn't end in "missing" and so gets 200.
      auto entry = crypto::base64Decode(body.substr(at + 11, end - at - 11));  // after "op=/delete/"
      bool missing = entry && entry->ends_with("missing");
      all = all && !missing;
      // The first result opens the array and later ones bring their comma; the closing bracket is
      // added when the answer is written.
      results += std::string(results.empty() ? "[" : ",") +
                 (missing ? R"({"code":612,"data":{"error":"no such file or directory"}})" : R"({"code":200})");
      at = end + 1;
    }
    c.write(RawServer::answer(all ? "200 OK" : "298 status code 298", results + "]"));
  };
}

// Makes deletes of k/0, k/1 and so on, with "k/missing" at index missingAt, the key that the
// servers here answer with 612. The default -1 matches no index, so every op succeeds.
std::vector<BucketOp> deletes(int count, int missingAt = -1) {
  std::vector<BucketOp> ops;
  for (int i = 0; i < count; ++i)
    ops.push_back({BucketOp::Kind::Delete, i == missingAt ? "k/missing" : "k/" + std::to_string(i), {}, false});
  return ops;
}

TEST(BatchRequest, BytesAndSignature) {
  RawServer server(batchAnswers());
  auto client = clientFor(server.address());
  const std::vector<BucketOp> ops = {
      {BucketOp::Kind::Delete, "dir/a b?.txt", {}, false},
      {BucketOp::Kind::Move, "from", "to/报告", false},
      {BucketOp::Kind::Copy, "from", "to", true},
  };
  std::vector<OpResult> seen;
  runBatches(*client, "demo", ops, [&](std::size_t first, const std::vector<OpResult>& results) {
    EXPECT_EQ(first, 0u);
    seen = results;
    return true;
  });
  ASSERT_EQ(server.received().size(), 1u);
  const std::string request = server.received()[0];
  // Each name is encoded as bucket:key, which is why the space, the '?' and the Chinese characters
  // need no escaping of their own in the form body. A move or copy carries /force/true when its
  // flag is set and nothing otherwise.
  const std::string body = "op=/delete/" + crypto::base64UrlSafe("demo:dir/a b?.txt") + "&op=/move/" +
                           crypto::base64UrlSafe("demo:from") + "/" + crypto::base64UrlSafe("demo:to/报告") +
                           "&op=/copy/" + crypto::base64UrlSafe("demo:from") + "/" +
                           crypto::base64UrlSafe("demo:to") + "/force/true";
  EXPECT_EQ(requestLine(request), "POST /batch HTTP/1.1");
  EXPECT_EQ(headerOf(request, "Host"), server.address());
  EXPECT_EQ(headerOf(request, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(headerOf(request, "Content-Length"), std::to_string(body.size()));
  // The signed text is the path, a newline and the whole body, so a change to any op changes the
  // signature.
  EXPECT_EQ(headerOf(request, "Authorization"),
            std::string("QBox ") + kAccessKey + ":" + crypto::sign(kSecretKey, "/batch\n" + body));
  EXPECT_EQ(bodyOf(request), body);
  // An assertion that stops the test, since seen[0] below must not be read from an empty vector.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].done());
}

TEST(BatchRequest, ThousandOpsARequestAndEachResultInOrder) {
  RawServer server(batchAnswers());
  auto client = clientFor(server.address());
  std::vector<std::size_t> firsts;
  std::vector<OpResult> all;
  runBatches(*client, "demo", deletes(2500, 1700), [&](std::size_t first, const std::vector<OpResult>& results) {
    firsts.push_back(first);
    // Appending puts each result at its op's index provided that the batches are reported in
    // order, which the check of firsts below confirms.
    all.insert(all.end(), results.begin(), results.end());
    return true;
  });
  // 2500 ops make batches of 1000, 1000 and 500, and first is the index of a batch's first op in
  // the whole list. The missing key, 1700, is thus result 700 of the second batch.
  EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 1000, 2000}));
  ASSERT_EQ(server.received().size(), 3u);
  ASSERT_EQ(all.size(), 2500u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == 1700) continue;
    ASSERT_TRUE(all[i].done()) << i;
  }
  EXPECT_EQ(all[1700].code, 612);
  // The client words this itself from the op's code: the HTTP status was 298, and the server's own
  // "no such file or directory" doesn't appear.
  EXPECT_EQ(all[1700].error, "no such object in the bucket (HTTP/1.1 612 No Such Entry)");

  // Returning false starts no further request: those in flight (the first four) still finish.
  RawServer again(batchAnswers());
  auto second = clientFor(again.address());
  std::size_t reported = 0;
  // 6500 ops would need seven requests; with four started before the first false, the other three
  // are never sent, yet all four answers are still reported.
  runBatches(*second, "demo", deletes(6500), [&](std::size_t, const std::vector<OpResult>&) {
    ++reported;
    return false;
  });
  EXPECT_EQ(again.received().size(), 4u);
  EXPECT_EQ(reported, 4u);
  // One in flight: false stops after the first.
  RawServer once(batchAnswers());
  auto third = clientFor(once.address());
  runBatches(*third, "demo", deletes(2500), [](std::size_t, const std::vector<OpResult>&) { return false; }, 1);
  EXPECT_EQ(once.received().size(), 1u);
}

// Up to the in-flight count of batch requests run at once, each on a connection of its
// own; answers that come out of order still reach the caller with their own ops.
TEST(BatchRequest, SeveralRequestsInFlight) {
  struct Case {
    const char* name;
    int ops;
    std::size_t inFlight;
    // The peak of simultaneous requests expected, which is the smaller of inFlight and the number
    // of batches: 2500 ops make three batches, so eight slots see three.
    int atOnce;
  };
  const Case cases[] = {
      {"four by default", 6000, kBatchesInFlight, 4},
      {"one at a time", 3000, 1, 1},
      {"fewer batches than slots", 2500, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer server;
    std::mutex lock;
    std::condition_variable othersAnswered;
    // Rounds up, so that a part batch counts: 2500 ops give 3499 / 1000 = 3.
    const int batches = (c.ops + 999) / 1000;
    int active = 0, most = 0, requests = 0, answered = 0;
    // Read through a content reader: httplib refuses urlencoded bodies over 8 KiB otherwise.
    server.http().Post("/batch", [&](const httplib::Request&, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
      std::string body;
      reader([&](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
      {
        // Requests overlap in this handler, so the counters are touched under the lock; most keeps
        // the highest value that active reaches.
        std::lock_guard<std::mutex> hold(lock);
        ++requests;
        most = std::max(most, ++active);
      }
      // With several in flight the first batch is answered last: once every other one was,
      // and a moment later, so that their answers are on their way before it.
      const bool first = body.starts_with("op=/delete/" + crypto::base64UrlSafe("demo:k/0") + "&");
      if (first && c.atOnce > 1) {
        std::unique_lock<std::mutex> hold(lock);
        // The wait gives up the lock, so the other handlers can count themselves as answered. The
        // time limit keeps a batch that never comes from hanging the test.
        othersAnswered.wait_for(hold, std::chrono::seconds(20), [&] { return answered == batches - 1; });
      }
      // The 100 ms also keep each request open long enough for the others to overlap it; without
      // them most could stay below atOnce.
      std::this_thread::sleep_for(std::chrono::milliseconds(first && c.atOnce > 1 ? 300 : 100));
      std::string results;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const auto entry = crypto::base64Decode(body.substr(at + 11, end - at - 11));
        results += std::string(results.empty() ? "[" : ",") +
                   (entry && entry->ends_with("missing") ? R"({"code":612})" : R"({"code":200})");
        at = end + 1;
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        --active;
        // The first batch leaves itself out, matching the batches - 1 that it waits for.
        if (!first) ++answered;
      }
      othersAnswered.notify_all();
      response.status = results.find("612") == std::string::npos ? 200 : 298;
      response.set_content(results + "]", "application/json");
    });
    server.start();
    auto client = clientFor(server.address());
    std::vector<std::size_t> firsts;
    // Sized in advance because batches may be reported out of order: each is copied to its own
    // offset, so all[i] belongs to op i whichever came first.
    std::vector<OpResult> all(static_cast<std::size_t>(c.ops));
    runBatches(
        *client, "demo", deletes(c.ops, 1700),
        [&](std::size_t first, const std::vector<OpResult>& results) {
          firsts.push_back(first);
          std::copy(results.begin(), results.end(), all.begin() + static_cast<std::ptrdiff_t>(first));
          return true;
        },
        c.inFlight);
    EXPECT_EQ(most, c.atOnce);
    EXPECT_EQ(requests, batches);
    ASSERT_EQ(firsts.size(), static_cast<std::size_t>(requests)) << all.front().error;
    if (c.atOnce > 1) {
      EXPECT_EQ(firsts.back(), 0u);  // the held first answer came last
    }
    // Every case has more than 1701 ops, so each meets the one missing key, and a batch stored at
    // the wrong offset would move its 612.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].code, i == 1700 ? 612 : 200) << i << ": " << all[i].error;
  }
}

TEST(BatchRequest, ARequestThatFailsFailsEachOfItsOps) {
  struct Case {
    const char* name;
    std::string answer;
    // The HTTP status when the whole request was refused, or 0 when the answer came but could not
    // be matched to the ops.
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"refused", RawServer::answer("401 Unauthorized", R"({"error":"bad token"})"), 401,
       "HTTP/1.1 401 Unauthorized (bad token)"},
      {"not an array", RawServer::answer("200 OK", R"({"code":200})"), 0,
       "the service's answer to a batch is not a JSON array"},
      {"too few results", RawServer::answer("200 OK", R"([{"code":200}])"), 0,
       "the service answered 1 of a batch's 2 ops"},
      {"a result without a code", RawServer::answer("298 status code 298", R"([{"code":200},{}])"), 0,
       "an op's answer in a batch has no code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(testing::replyWith(c.answer));
    auto client = clientFor(server.address());
    std::vector<OpResult> seen;
    runBatches(*client, "demo", deletes(2), [&](std::size_t, const std::vector<OpResult>& results) {
      seen = results;
      return true;
    });
    ASSERT_EQ(seen.size(), 2u);
    // Both ops carry the failure, even where the answer held a good {"code":200} for the first:
    // one unusable result spoils its whole batch.
    for (const OpResult& result : seen) {
      EXPECT_EQ(result.code, c.code);
      EXPECT_EQ(result.error, c.error);
    }
  }
}

TEST(BatchRequest, AStopThroughThePollEndsIt) {
  // Declared before the server, whose script refers to it, so that it is destroyed after the
  // server.
  std::atomic<bool> release{false};
  RawServer server([&](AcceptedConnection& c) {
    c.readRequest();
    c.waitFor(release, std::chrono::seconds(5));
  });
  auto client = clientFor(server.address());
  int polls = 0;
  // Lets two polls pass and stops at the third, while the server is still holding its answer back.
  client->setOnPoll([&] { return ++polls < 3; });
  EXPECT_THROW(runBatches(*client, "demo", deletes(3), [](std::size_t, const std::vector<OpResult>&) { return true; }),
               TransferCancelled);
  // Frees the script from its wait, so that the server need not sit out the five seconds.
  release = true;
}

// A single op goes out as its own request with the op in the path. Unlike a batch, which reports
// failures as results, runOp throws HttpError: 612 is worded as a missing source, and 614 names
// the destination key.
TEST(MoveCopyRequest, PathsAndFailures) {
  struct Case {
    const char* name;
    BucketOp op;
    std::string answer;
    std::string path;
    std::string message;  // empty: done
  };
  const std::string from = crypto::base64UrlSafe("demo:a"), to = crypto::base64UrlSafe("demo:b/c");
  const Case cases[] = {
      {"move", {BucketOp::Kind::Move, "a", "b/c", false}, RawServer::answer("200 OK", "{}"), "/move/" + from + "/" + to, ""},
      {"copy with force", {BucketOp::Kind::Copy, "a", "b/c", true}, RawServer::answer("200 OK", "{}"),
       "/copy/" + from + "/" + to + "/force/true", ""},
      {"missing source", {BucketOp::Kind::Move, "a", "b/c", false},
       RawServer::answer("612 status code 612", R"({"error":"no such file or directory"})"), "/move/" + from + "/" + to,
       "no such object in the bucket (HTTP/1.1 612 status code 612)"},
      {"existing destination", {BucketOp::Kind::Copy, "a", "b/c", false},
       RawServer::answer("614 status code 614", R"({"error":"file exists"})"), "/copy/" + from + "/" + to,
       "b/c already exists in the bucket (HTTP/1.1 614 status code 614)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(testing::replyWith(c.answer));
    auto client = clientFor(server.address());
    if (c.message.empty()) {
      runOp(*client, "demo", c.op);
    } else {
      EXPECT_THROW_MESSAGE(runOp(*client, "demo", c.op), HttpError, c.message);
    }
    ASSERT_EQ(server.received().size(), 1u);
    const std::string request = server.received()[0];
    EXPECT_EQ(requestLine(request), "POST " + c.path + " HTTP/1.1");
    // With no body, the signed text ends at the newline after the path.
    EXPECT_EQ(headerOf(request, "Authorization"),
              std::string("QBox ") + kAccessKey + ":" + crypto::sign(kSecretKey, c.path + "\n"));
    EXPECT_EQ(headerOf(request, "Content-Length"), "0");
  }
}

}  // namespace
}  // namespace bucketdesk
