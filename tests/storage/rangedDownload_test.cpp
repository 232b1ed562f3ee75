#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "contentHash.h"
#include "errors.h"
#include "expectThrow.h"
#include "faultyProxy.h"
#include "rangedDownload.h"
#include "sandboxProcess.h"
#include "storageUtils.h"
#include "testServer.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using testing::FaultyProxy;
using testing::fileContents;
using testing::NetworkFaults;
using testing::SandboxProcess;
using testing::TempDir;
using testing::AcceptedConnection;
using testing::RawServer;
using testing::headerOf;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::kMiB;

// The Range headers of the requests the proxy saw, in order; "" for a request without one.
std::vector<std::string> rangesAsked(const FaultyProxy& proxy) {
  std::vector<std::string> ranges;
  for (const std::string& head : proxy.requestHeads()) {
    auto at = head.find("\r\nRange: ");
    ranges.push_back(at == std::string::npos ? "" : head.substr(at + 9, head.find("\r\n", at + 2) - at - 9));
  }
  return ranges;
}

// The first byte a "bytes=N-M" range asks for.
std::int64_t firstAsked(const std::string& range) { return std::stoll(range.substr(6)); }

class RangedDownloadTest : public ::testing::Test {
 protected:
  std::unique_ptr<TStorageClient> clientThrough(const FaultyProxy& proxy, int retryWait = 30) {
    Settings settings = sandbox.settings();
    settings.downloadUrl = "http://" + proxy.address() + "/download/demo";
    settings.connectTimeout = settings.stallTimeout = 5;
    settings.retryWait = retryWait;
    auto client = std::make_unique<TStorageClient>(settings);
    client->OnRetry = [this](const std::string&, std::chrono::milliseconds, const std::string&) { ++retries; };
    return client;
  }
  // Downloads key into folder through a network without faults, continuing the partial
  // file there; it must end as bytes. Returns the Range headers it asked with.
  std::vector<std::string> resumeCleanly(const std::string& key, const std::string& folder, const std::string& bytes) {
    NetworkFaults none;
    FaultyProxy clean(sandbox.address(), none);
    auto again = clientThrough(clean);
    DownloadOptions options;
    options.resume = true;
    EXPECT_EQ(again->download(key, folder, key, options), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(fileContents(folder + "/" + key), bytes);
    return rangesAsked(clean);
  }
  // Puts bytes into the bucket as key, straight to the sandbox.
  void store(const std::string& key, const std::string& bytes) {
    TStorageClient direct(sandbox.settings());
    direct.uploadAs(dir.write("upload.bin", bytes), key, true);
  }

  SandboxProcess sandbox;
  TempDir dir;
  int retries = 0;
};

// An object of several blocks comes byte-exact as ranges on several connections, whatever
// the network does to them; a cut range continues from the bytes it has, and the work
// events count each byte once, up to the object's size.
TEST_F(RangedDownloadTest, RangesThroughAFaultyNetworkEndByteExact) {
  const std::string bytes = testing::patternedBytes(17 * kMiB + 4321, 3);  // five blocks, the last short
  store("big.bin", bytes);
  struct Case {
    const char* name;
    NetworkFaults faults;
    int fewestRetries;
    bool continued;  // some range was asked for again from inside it
  };
  NetworkFaults none, everyConnection, twice, every3rd503;
  everyConnection.cutAfter = 5 * kMiB / 2;
  twice.cutAfter = 3 * kMiB;
  twice.cutEvery = 2;
  twice.cutTimes = 2;
  every3rd503.answer503Every = 3;
  const Case cases[] = {
      {"no fault", none, 0, false},
      {"every connection cut after 2.5 MiB", everyConnection, 4, true},
      {"every second connection cut twice", twice, 1, true},
      {"503 for every third request", every3rd503, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retries = 0;
    FaultyProxy proxy(sandbox.address(), c.faults);
    auto client = clientThrough(proxy);
    std::int64_t total = -1, last = 0, most = 0;
    int begun = 0, ended = 0;
    bool backwards = false;
    client->setOnWorkBegin([&](HttpClient*, WorkMode, std::int64_t expected) {
      total = expected;
      last = 0;
      ++begun;
    });
    client->setOnWork([&](HttpClient*, WorkMode, std::int64_t count) {
      backwards = backwards || count < last;
      last = count;
      most = std::max(most, count);
    });
    client->setOnWorkEnd([&](HttpClient*, WorkMode) { ++ended; });
    TempDir out;
    EXPECT_EQ(client->download("big.bin", out.path(), "big.bin"), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(fileContents(out.path() + "/big.bin"), bytes);
    EXPECT_FALSE(fs::exists(out.path() + "/big.bin.part"));
    EXPECT_GE(retries, c.fewestRetries);
    if (c.faults.cutAfter > 0) {
      EXPECT_GT(proxy.cuts(), 0);
    }
    // One begin and one end for the ranges together; the counts reach the object's size,
    // never beyond, never back.
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(total, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(last, total);
    EXPECT_LE(most, total);
    EXPECT_FALSE(backwards);

    const std::vector<std::string> ranges = rangesAsked(proxy);
    ASSERT_GE(ranges.size(), 4u);
    EXPECT_EQ(ranges.front(), "");  // the first answer tells the size and version, and is ended
    bool continued = false;
    std::vector<std::string> blocks;
    for (const std::string& range : ranges) {
      if (range.empty()) continue;
      continued = continued || firstAsked(range) % kBlockSize != 0;
      if (firstAsked(range) % kBlockSize == 0) blocks.push_back(range);
    }
    EXPECT_EQ(continued, c.continued);
    // Each range was asked for from its start, up to its end or the object's: once, unless
    // a fault sent that request again.
    if (c.faults.cutAfter > 0 || c.faults.answer503Every > 0) {
      std::sort(blocks.begin(), blocks.end());
      blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    }
    EXPECT_THAT(blocks, ::testing::UnorderedElementsAre("bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911",
                                                        "bytes=12582912-16777215",
                                                        "bytes=16777216-17830112"));
    for (const std::string& head : proxy.requestHeads())
      if (head.find("\r\nRange: ") != std::string::npos) {
        EXPECT_THAT(head, HasSubstr("\r\nIf-Range: \""));
      }
  }
}

// Ranges run at once: with a delay on every piece of data, four connections are open
// together; with block_jobs 1 the object comes as one answer on one connection.
TEST_F(RangedDownloadTest, RangesRunAtOnceAndOneJobKeepsOneAnswer) {
  const std::string bytes = testing::patternedBytes(16 * kMiB, 4);
  store("four.bin", bytes);
  NetworkFaults slow;
  slow.delay = 20ms;
  {
    FaultyProxy proxy(sandbox.address(), slow);
    auto client = clientThrough(proxy);
    TempDir out;
    client->download("four.bin", out.path(), "four.bin");
    EXPECT_EQ(fileContents(out.path() + "/four.bin"), bytes);
    EXPECT_EQ(proxy.connections(), 5);  // the first answer's, ended at its head, and four ranges'
    EXPECT_EQ(proxy.requestHeads().size(), 5u);
  }
  {
    FaultyProxy proxy(sandbox.address(), slow);
    auto client = clientThrough(proxy);
    client->blocks.blockJobs = 1;
    TempDir out;
    client->download("four.bin", out.path(), "four.bin");
    EXPECT_EQ(fileContents(out.path() + "/four.bin"), bytes);
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(rangesAsked(proxy), std::vector<std::string>{""});
  }
}

// A stop during the ranges keeps the bytes that have no gap before them, with the
// version, so that a resume continues from there; while the ranges run the file says how
// many bytes from its start are whole, since a run killed then leaves gaps after them. A
// resume from inside a block goes on in ranges from there, and hashes the bytes it found
// as well.
TEST_F(RangedDownloadTest, AStopKeepsTheWholeBytesAndAResumeFinishes) {
  const std::string bytes = testing::patternedBytes(21 * kMiB + 99, 5);
  store("stop.bin", bytes);
  NetworkFaults capped;
  capped.rateCap = 4 * kMiB;
  FaultyProxy proxy(sandbox.address(), capped);
  auto client = clientThrough(proxy);
  TempDir out;
  const std::string part = out.path() + "/stop.bin.part";
  std::int64_t seen = 0;
  std::int64_t wholeWhileRanged = -1;  // the most the file said was whole as the ranges ran
  std::string wholeBytes;  // those bytes as they were then
  client->setOnWork([&](HttpClient*, WorkMode, std::int64_t count) {
    seen = count;
    char value[64];
    const ssize_t n = count > 0 ? ::getxattr(part.c_str(), "user.bucketdesk.whole", value, sizeof value - 1) : -1;
    if (n <= 0) return;
    value[n] = '\0';
    if (std::atoll(value) <= wholeWhileRanged) return;
    wholeWhileRanged = std::atoll(value);
    wholeBytes = fileContents(part).substr(0, static_cast<std::size_t>(wholeWhileRanged));
  });
  client->setOnPoll([&] { return seen < 9 * kMiB; });
  EXPECT_THROW(client->download("stop.bin", out.path(), "stop.bin"), TransferCancelled);
  EXPECT_GE(wholeWhileRanged, 0);  // said all along (no range was whole yet at the stop)
  EXPECT_EQ(wholeBytes, bytes.substr(0, wholeBytes.size()));
  EXPECT_EQ(wholeBytes.size(), static_cast<std::size_t>(wholeWhileRanged));
  char unended[64];
  EXPECT_LT(::getxattr(part.c_str(), "user.bucketdesk.whole", unended, sizeof unended), 0);  // ended: the file is cut to them
  EXPECT_FALSE(fs::exists(out.path() + "/stop.bin"));
  ASSERT_TRUE(fs::exists(part));
  const std::string kept = fileContents(part);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), bytes.size());
  EXPECT_EQ(kept, bytes.substr(0, kept.size()));
  char value[64];
  EXPECT_GT(::getxattr(part.c_str(), "user.bucketdesk.etag", value, sizeof value), 0);

  // Resumed from a point inside a block, through a network without faults.
  const std::size_t cut = kept.size() / 2 + 12345;
  fs::resize_file(part, cut);
  const std::vector<std::string> ranges = resumeCleanly("stop.bin", out.path(), bytes);
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=" + std::to_string(cut) + "-");
}

// A run cut short (a kill) while one range lags behind the others keeps the ranges whole
// after the gap as well as the bytes before it: the file names them, and a resume from the
// file as the run left it fetches only what is missing and ends byte-exact.
TEST_F(RangedDownloadTest, ARunCutShortKeepsTheRangesWholeAfterAGap) {
  const std::string bytes = testing::patternedBytes(48 * kMiB, 8);
  store("gap.bin", bytes);
  NetworkFaults lagging;
  lagging.rateCap = 4 * kMiB;
  // The second connection (the first range's, after the first answer's) is cut, and its
  // range waits to try again.
  lagging.cutAfter = 2 * kMiB;
  lagging.cutEvery = 2;
  lagging.cutTimes = 1;
  FaultyProxy proxy(sandbox.address(), lagging);
  auto client = clientThrough(proxy, 2000);
  TempDir out, left;
  const std::string part = out.path() + "/gap.bin.part";
  // The file as a kill would leave it, once it names 8 MiB whole after a gap: its bytes
  // from the start and the spans it names.
  std::int64_t kept = -1, first = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> keptSpans;
  client->setOnWork([&](HttpClient*, WorkMode, std::int64_t) {
    char whole[4096], version[256];
    const ssize_t n = kept < 0 ? ::getxattr(part.c_str(), "user.bucketdesk.whole", whole, sizeof whole - 1) : -1;
    if (n <= 0) return;
    whole[n] = '\0';
    std::istringstream spans(whole);
    std::int64_t beyond = 0, start = 0, end = 0;
    char dash = 0;
    spans >> first;
    keptSpans = {{0, first}};
    while (spans >> start >> dash >> end) {
      beyond += end - start;
      keptSpans.emplace_back(start, end);
    }
    if (beyond < 8 * kMiB) return;
    const ssize_t v = ::getxattr(part.c_str(), "user.bucketdesk.etag", version, sizeof version);
    ASSERT_GT(v, 0);
    const std::string copy = left.write("gap.bin.part", fileContents(part));
    ASSERT_EQ(::setxattr(copy.c_str(), "user.bucketdesk.etag", version, static_cast<std::size_t>(v), 0), 0);
    ASSERT_EQ(::setxattr(copy.c_str(), "user.bucketdesk.whole", whole, static_cast<std::size_t>(n), 0), 0);
    kept = first + beyond;
  });
  client->setOnPoll([&] { return kept < 0; });
  EXPECT_THROW(client->download("gap.bin", out.path(), "gap.bin"), TransferCancelled);
  ASSERT_GT(kept, 0) << "the file never named ranges whole after a gap";

  // The resume asks for the rest from the first gap (an answer ended at its head), then for
  // ranges: none of them for bytes kept, and every missing byte once.
  const std::vector<std::string> asked = resumeCleanly("gap.bin", left.path(), bytes);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "bytes=" + std::to_string(first) + "-");
  std::int64_t fetched = 0;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const std::int64_t from = firstAsked(asked[i]);
    const std::int64_t to = std::stoll(asked[i].substr(asked[i].find('-') + 1)) + 1;
    for (const auto& [start, end] : keptSpans)
      EXPECT_TRUE(to <= start || from >= end) << asked[i] << " asks again for the kept " << start << "-" << end;
    fetched += to - from;
  }
  EXPECT_EQ(fetched, static_cast<std::int64_t>(bytes.size()) - kept);
}

// A run killed while its syncs lag: the file's synced mark names nothing yet, while the
// mark set as each range was whole names this boot. Until the machine restarts those
// ranges count; a mark of another boot counts for nothing, and the bytes come again.
TEST_F(RangedDownloadTest, RangesWrittenButNotYetSyncedCountUntilTheMachineRestarts) {
  const std::string bytes = testing::patternedBytes(24 * kMiB, 9);
  store("lag.bin", bytes);
  for (const bool sameBoot : {true, false}) {
    SCOPED_TRACE(sameBoot ? "this boot" : "another boot");
    NetworkFaults slow;
    slow.rateCap = 8 * kMiB;
    FaultyProxy proxy(sandbox.address(), slow);
    auto client = clientThrough(proxy);
    TempDir out, left;
    const std::string part = out.path() + "/lag.bin.part";
    // Copied once the written mark names 8 MiB from the start, with a synced mark of none.
    std::int64_t kept = -1;
    client->setOnWork([&](HttpClient*, WorkMode, std::int64_t) {
      char written[4096], version[256];
      const ssize_t n = kept < 0 ? ::getxattr(part.c_str(), "user.bucketdesk.written", written, sizeof written - 1) : -1;
      if (n <= 0) return;
      std::string mark(written, static_cast<std::size_t>(n));
      const std::size_t space = mark.find(' ');
      ASSERT_NE(space, std::string::npos) << mark;
      const std::int64_t first = std::stoll(mark.substr(space + 1));
      if (first < 8 * kMiB || mark.find('-', space) != std::string::npos) return;
      const ssize_t v = ::getxattr(part.c_str(), "user.bucketdesk.etag", version, sizeof version);
      ASSERT_GT(v, 0);
      if (!sameBoot) mark = "00000000-0000-0000-0000-000000000000" + mark.substr(space);
      const std::string copy = left.write("lag.bin.part", fileContents(part));
      ASSERT_EQ(::setxattr(copy.c_str(), "user.bucketdesk.etag", version, static_cast<std::size_t>(v), 0), 0);
      ASSERT_EQ(::setxattr(copy.c_str(), "user.bucketdesk.whole", "0", 1, 0), 0);
      ASSERT_EQ(::setxattr(copy.c_str(), "user.bucketdesk.written", mark.data(), mark.size(), 0), 0);
      kept = first;
    });
    client->setOnPoll([&] { return kept < 0; });
    EXPECT_THROW(client->download("lag.bin", out.path(), "lag.bin"), TransferCancelled);
    ASSERT_GT(kept, 0) << "the file never named ranges written";

    const std::vector<std::string> asked = resumeCleanly("lag.bin", left.path(), bytes);
    ASSERT_FALSE(asked.empty());
    if (sameBoot) {
      EXPECT_EQ(asked.front(), "bytes=" + std::to_string(kept) + "-");
      for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(firstAsked(asked[i]), kept) << asked[i];
    } else {
      EXPECT_TRUE(asked.front().empty() || asked.front() == "bytes=0-") << asked.front();
    }
  }
}

// A mismatch between the bytes the ranges brought and the hash the caller knows saves nothing.
TEST_F(RangedDownloadTest, AHashMismatchSavesNothing) {
  const std::string bytes = testing::patternedBytes(9 * kMiB, 6);
  store("hashed.bin", bytes);
  NetworkFaults none;
  FaultyProxy proxy(sandbox.address(), none);
  auto client = clientThrough(proxy);
  TempDir out;
  DownloadOptions options;
  options.expectedHash = contentHashOf("something else");
  EXPECT_THROW_MESSAGE(client->download("hashed.bin", out.path(), "hashed.bin", options), ContentMismatchError,
                       HasSubstr("are not what the service holds"));
  EXPECT_TRUE(fs::is_empty(out.path()));
  options.expectedHash = contentHashOf(bytes);
  client->download("hashed.bin", out.path(), "hashed.bin", options);
  EXPECT_EQ(fileContents(out.path() + "/hashed.bin"), bytes);
}

// Every ranged answer is checked: a 206 of exactly the bytes asked for, of the version
// of the first answer. Anything else fails the download with the reason and saves nothing.
TEST(RangedAnswers, AnswersOtherThanTheRangeAskedForFail) {
  const std::string bytes = testing::patternedBytes(10 * kMiB + 5, 7);
  const std::string size = std::to_string(bytes.size());
  // A 206 for bytes [first, last] that claims to start at shownFirst, with length bytes.
  auto range = [&](std::int64_t first, std::int64_t last, const std::string& etag, std::int64_t shownFirst,
                   std::int64_t length) {
    return RawServer::answer("206 Partial Content", bytes.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length)),
                             "Content-Range: bytes " + std::to_string(shownFirst) + "-" + std::to_string(last) + "/" +
                                 size + "\r\n" + (etag.empty() ? "" : "ETag: " + etag + "\r\n"));
  };
  auto whole = [&](const std::string& etag) { return RawServer::answer("200 OK", bytes, "ETag: " + etag + "\r\n"); };
  struct Case {
    const char* name;
    // The answer to a request for [first, last]; the first request gets the whole object.
    std::function<std::string(std::int64_t first, std::int64_t last)> answer;
    const char* failure;  // "" for success
  };
  const Case cases[] = {
      {"the range asked for", [&](auto first, auto last) { return range(first, last, "\"v1\"", first, last - first + 1); }, ""},
      {"no ETag repeated", [&](auto first, auto last) { return range(first, last, "", first, last - first + 1); }, ""},
      {"another version", [&](auto first, auto last) { return range(first, last, "\"v2\"", first, last - first + 1); },
       "of another version"},
      {"another first byte", [&](auto first, auto last) { return range(first, last, "\"v1\"", first + 1, last - first); },
       "with the range \"bytes "},
      {"a length other than the range's",
       [&](auto first, auto last) { return range(first, last, "\"v1\"", first, last - first); }, "with the range \"bytes "},
      {"the whole object again", [&](auto, auto) { return whole("\"v1\""); },
       "sent the whole of \"big\" when asked for the bytes from"},
      {"a changed object", [&](auto, auto) { return whole("\"v2\""); },
       "\"big\" changed on the service while it was downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection at a time: the ranges wait their turn.
    RawServer server([&](AcceptedConnection& connection) {
      const std::string head = connection.readHead();
      const std::string asked = headerOf(head, "Range");
      if (asked.empty()) {
        connection.write(whole("\"v1\""));
        return;
      }
      const std::int64_t first = std::stoll(asked.substr(6));
      const std::int64_t last = std::stoll(asked.substr(asked.find('-') + 1));
      connection.write(c.answer(first, last));
    });
    TStorageClient client("demo", "AK", "SK");
    client.downloadUrl = server.url("/download/demo");
    client.retry.tries = 1;
    TempDir out;
    if (*c.failure == 0) {
      EXPECT_EQ(client.download("big", out.path(), "big"), static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(fileContents(out.path() + "/big"), bytes);
    } else {
      EXPECT_THROW_MESSAGE(client.download("big", out.path(), "big"), HttpError, HasSubstr(c.failure));
      EXPECT_FALSE(fs::exists(out.path() + "/big"));
    }
    const std::vector<std::string> received = server.received();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(headerOf(received.front(), "Range"), "");
    for (std::size_t i = 1; i < received.size(); ++i) {
      EXPECT_THAT(headerOf(received[i], "Range"), ::testing::StartsWith("bytes="));
      EXPECT_EQ(headerOf(received[i], "If-Range"), "\"v1\"");
    }
  }
}

// Ranges are whole blocks, about eight for each connection, at most 32 MiB.
TEST(RangeSize, WholeBlocksAboutEightPerConnection) {
  struct Case {
    const char* name;
    std::int64_t from, size;
    std::size_t clients;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"a small rest", 4 * kMiB, 10 * kMiB, 4, 4 * kMiB},
      {"1 GiB on four", 4 * kMiB, 1024 * kMiB + 4 * kMiB, 4, 32 * kMiB},
      {"1 GiB on sixteen", 0, 1024 * kMiB, 16, 8 * kMiB},
      {"a huge object", 0, 100000 * kMiB, 4, 32 * kMiB},
      {"a share between blocks", 0, 200 * kMiB, 4, 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseRangeSize(c.from, c.size, c.clients), c.expected);
  }
}

}  // namespace
}  // namespace bucketdesk
