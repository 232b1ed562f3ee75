/*
 * Runs a sandbox server in a process of its own and drives its block upload over HTTP: mkblk opens
 * a block, bput appends to it, mkfile joins finished blocks into an object. BlockClient holds the
 * upload token and carries the ctx of one answer into the next request, which is the only link
 * between the calls. Every test starts its own SandboxProcess, then checks the answers as well as
 * what lies in the data directory's blocks, tmp and objects folders. Some tests also stop, kill or
 * restart the server to see what survives. The last test covers the stat call on a stored object.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <set>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "contentHash.h"
#include "crypto.h"
#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// 4194304 bytes, the largest block mkblk takes and the size that every block but a file's last
// must have. Tests with literal offsets such as 4194300 or 8388608 rely on this value.
constexpr std::size_t kBlock = 4 << 20;

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The CRC-32 (IEEE, reflected, as zip has it) bit by bit.
std::uint32_t crc32Of(const std::string& bytes) {
  // Starts from all ones and is inverted at the end, as this CRC demands; without both steps the
  // values would not match the crc32 in the answers.
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0u - (crc & 1) is a mask: all ones when the low bit is set, zero otherwise. So the
    // polynomial is mixed in only when a one is shifted out, without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Repeatable bytes without storing them: the same size and seed give the same string again, so a
// test can rebuild the expected content later. The seed only shifts the sequence, so patterned(n,
// 4) is patterned(n, 3) begun one byte later, which is enough to make two blocks differ.
std::string patterned(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 11);
  return bytes;
}

// Speaks the block upload to one sandbox with one upload token.
struct BlockClient {
  // An empty scope means the whole bucket of the sandbox's settings, while BUCKET:KEY narrows the
  // token to one key. The token is signed once here and reused by every request of this client; a
  // test may overwrite it to speak as another account.
  explicit BlockClient(const SandboxProcess& sandbox, const std::string& scope = "", const std::string& returnBody = "")
      : sandbox(sandbox) {
    Settings s = sandbox.settings();
    nlohmann::json policy = policyFor(scope.empty() ? s.bucket : scope);
    if (!returnBody.empty()) policy["returnBody"] = returnBody;
    token = uploadToken(s.accessKey, s.secretKey, policy);
  }

  // Sends any target as it stands, so tests can also use it for malformed paths that the helpers
  // below would not build.
  Answer post(const std::string& target, const std::string& body, const std::string& type = "application/octet-stream") {
    // A client of its own for each request: a restarted sandbox listens on another port.
    httplib::Client http("http://" + sandbox.address());
    http.set_read_timeout(30, 0);
    httplib::Headers headers = {{"Authorization", "UpToken " + token}};
    auto result = http.Post(target, headers, body, type);
    // Without an HTTP answer the status is 0, which equals no expected status, so the caller's
    // check fails with a readable body rather than on an empty result.
    if (!result) return {0, "no answer"};
    return {result->status, result->body};
  }
  Answer mkblk(std::size_t blockSize, const std::string& chunk) {
    return post("/mkblk/" + std::to_string(blockSize), chunk);
  }
  Answer bput(const std::string& ctx, std::int64_t offset, const std::string& chunk) {
    return post("/bput/" + ctx + "/" + std::to_string(offset), chunk);
  }
  // The body is the list of ctxs in file order, joined by commas; an empty list gives an empty
  // body, which is how a file of 0 bytes is made. The params are appended to the path unencoded,
  // so callers pass ready segments such as /key/ and the Base64 key.
  Answer mkfile(std::size_t size, const std::vector<std::string>& ctxs, const std::string& params = "") {
    std::string body;
    for (const auto& ctx : ctxs) body += (body.empty() ? "" : ",") + ctx;
    return post("/mkfile/" + std::to_string(size) + params, body, "text/plain");
  }

  // Sends bytes as blocks in chunks of chunk bytes; the last ctx of every block.
  std::vector<std::string> sendBlocks(const std::string& bytes, std::size_t chunk) {
    std::vector<std::string> ctxs;
    // Cuts at multiples of kBlock: 9 MiB become blocks of 4, 4 and 1 MiB. Empty input skips the
    // loop and yields no ctx.
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
      std::string block = bytes.substr(at, kBlock);
      std::string ctx;
      for (std::size_t offset = 0; offset < block.size(); offset += chunk) {
        std::string piece = block.substr(offset, chunk);
        // The first chunk opens the block and announces its full size, not the chunk's. Later
        // chunks need the ctx of the answer just before, so the chunks of a block cannot be sent
        // out of order or in parallel.
        Answer answer = offset == 0 ? mkblk(block.size(), piece) : bput(ctx, static_cast<std::int64_t>(offset), piece);
        EXPECT_EQ(answer.status, 200) << answer.body;
        // An empty list makes the caller's count check or its mkfile fail, and keeps an error body
        // from being read as a chunk's answer.
        if (answer.status != 200) return {};
        auto json = nlohmann::json::parse(answer.body);
        // The answer's offset counts the block's bytes so far, while crc32 and checksum cover this
        // piece alone. With chunks of 1060921 bytes a full block answers 1060921, 2121842, 3182763
        // and 4194304, the last piece having 1011541 bytes.
        EXPECT_EQ(json["offset"], offset + piece.size());
        EXPECT_EQ(json["crc32"], crc32Of(piece));
        EXPECT_EQ(json["checksum"], crypto::base64UrlSafe(crypto::sha1(piece)));
        EXPECT_EQ(json["host"], "http://" + sandbox.address());
        // Seven days is the lifetime without --block-lifetime; the 5 seconds allow for time
        // passing between the server's clock reading and this one.
        EXPECT_NEAR(json["expired_at"].get<double>(), static_cast<double>(unixNow() + 7 * 24 * 3600), 5);
        // Replaces the earlier ctx, which is stale from now on: the server refuses it once the
        // block has grown.
        ctx = json["ctx"];
      }
      ctxs.push_back(ctx);
    }
    return ctxs;
  }

  // Held by reference, so the sandbox must outlive the client.
  const SandboxProcess& sandbox;
  std::string token;
};

// The URL-safe alphabet has no slash, so a key such as blocks/one byte stays a single path
// segment.
std::string b64(const std::string& text) { return crypto::base64UrlSafe(text); }

// The objects in the data directory's objects/: an object made of blocks is the files
// NAME.0, NAME.1, ..., counted once.
std::set<std::string> storedObjects(const SandboxProcess& sandbox) {
  std::set<std::string> names;
  // abc.0 and abc.1 both become abc and the set keeps one. A name without a dot stays whole,
  // because find then gives npos.
  for (const auto& file : storedFiles(sandbox, "objects")) names.insert(file.substr(0, file.find('.')));
  return names;
}

// The inode numbers of the files in one of the data directory's folders.
std::set<ino_t> inodesIn(const SandboxProcess& sandbox, const std::string& folder) {
  std::set<ino_t> inodes;
  for (const auto& file : storedFiles(sandbox, folder)) {
    struct stat info {};
    // A file that disappears between the listing and this call is left out rather than failing the
    // test.
    if (::stat((sandbox.dataDir() + "/sandbox/" + folder + "/" + file).c_str(), &info) == 0) inodes.insert(info.st_ino);
  }
  return inodes;
}

TEST(BlockUpload, OneOrSeveralChunksPerBlockMakeTheFile) {
  SandboxProcess sandbox;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunk;
  };
  // Sizes on both sides of the block boundary, and chunks that do and do not divide a block
  // evenly. kBlock + 1 leaves a second block of a single byte.
  const Case cases[] = {
      {"one byte", 1, kBlock},
      {"one whole block", kBlock, kBlock},
      {"nine MiB, one chunk per block", 9 << 20, kBlock},
      {"nine MiB, uneven chunks", 9 << 20, (1 << 20) + 12345},
      {"block and a byte, small chunks", kBlock + 1, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockClient client(sandbox);
    // The sum differs in every row, 4194305 in the first and 8388608 in the second, so each object
    // has bytes of its own.
    const std::string bytes = patterned(c.size, static_cast<unsigned>(c.chunk + c.size));
    auto ctxs = client.sendBlocks(bytes, c.chunk);
    // Division rounded up: 1 byte gives 1 block, 9 MiB give 3, and kBlock + 1 gives 2.
    ASSERT_EQ(ctxs.size(), (c.size + kBlock - 1) / kBlock);
    std::string key = std::string("blocks/") + c.name;
    Answer made = client.mkfile(c.size, ctxs, "/key/" + b64(key));
    ASSERT_EQ(made.status, 200) << made.body;
    // Compared as parsed JSON, so the order of members does not matter, but an extra or missing
    // member fails.
    EXPECT_EQ(nlohmann::json::parse(made.body), (nlohmann::json{{"hash", contentHashOf(bytes)}, {"key", key}}));
    EXPECT_EQ(contentOf(sandbox, key), bytes);
  }
  // The blocks go once their objects are made; nothing stays staged.
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "blocks").empty(); }));
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
  nlohmann::json items = nlohmann::json::parse(sandbox.listingAnswer())["items"];
  // One object per row, since the row's name is part of the key; two rows with the same name would
  // share a key and break this count.
  EXPECT_THAT(items, SizeIs(std::size(cases)));
}

TEST(BlockUpload, MakeFileNamesTypesAndAnswersAsAFormUpload) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  const std::string bytes = patterned(kBlock + 100);
  {
    // Without a key the object is named by its content hash.
    BlockClient client(sandbox);
    // With no /key/ segment and a token for the whole bucket, nothing in the request names the
    // object.
    Answer made = client.mkfile(bytes.size(), client.sendBlocks(bytes, kBlock));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(nlohmann::json::parse(made.body)["key"], contentHashOf(bytes));
  }
  {
    // The placeholders stand without quotes in the template, and the expected text below shows
    // that strings come back quoted while fsize comes back as a bare number.
    BlockClient client(sandbox, "", R"({"k":$(key),"n":$(fsize),"e":$(etag),"h":$(hash),"m":$(mimeType)})");
    Answer made = client.mkfile(bytes.size(), client.sendBlocks(bytes, kBlock),
                                "/key/" + b64("typed.csv") + "/mimeType/" + b64("text/csv"));
    ASSERT_EQ(made.status, 200) << made.body;
    std::string hash = contentHashOf(bytes);
    // Compared as text, not as parsed JSON, so the order and spacing of the template must be kept
    // too.
    EXPECT_EQ(made.body, R"({"k":"typed.csv","n":)" + std::to_string(bytes.size()) + R"(,"e":")" + hash +
                             R"(","h":")" + hash + R"(","m":"text/csv"})");
  }
  {
    // The empty file: no block at all.
    BlockClient client(sandbox);
    Answer made = client.mkfile(0, {}, "/key/" + b64("empty"));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(nlohmann::json::parse(made.body)["hash"], contentHashOf(""));
  }
  {
    // A small file is kept in the database, as a small form upload is.
    BlockClient client(sandbox);
    const std::string small = patterned(3000);
    // 3000 bytes in chunks of 1000 are one block: one mkblk and two bputs.
    Answer made = client.mkfile(small.size(), client.sendBlocks(small, 1000), "/key/" + b64("small"));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(contentOf(sandbox, "small"), small);
    EXPECT_EQ(contentOf(sandbox, "small", "bytes=2990-"), small.substr(2990));
  }
  // The two larger objects hold the same bytes and still count as two, so equal content under
  // different keys is stored separately.
  EXPECT_THAT(storedObjects(sandbox), SizeIs(2));  // the two larger ones only
  EXPECT_EQ(contentOf(sandbox, "empty"), "");
  nlohmann::json items = nlohmann::json::parse(sandbox.listingAnswer())["items"];
  // The indexes below depend on the order of the listing, in which typed.csv is the last of the
  // four; another key in this test could shift them.
  ASSERT_THAT(items, SizeIs(4));
  EXPECT_EQ(items[3]["key"], "typed.csv");
  EXPECT_EQ(items[3]["mimeType"], "text/csv");
  EXPECT_EQ(items[3]["fsize"], bytes.size());
  EXPECT_EQ(items[1]["mimeType"], "application/octet-stream");
}

// The ctx with one character of its payload changed, still Base64.
std::string tampered(const std::string& ctx) { return alteredAt(ctx, 12); }

TEST(BlockUpload, BadContextsAndOffsetsAre701) {
  SandboxProcess sandbox;
  BlockClient client(sandbox);
  const std::string first = patterned(1000);
  // Announces a whole block but sends 1000 bytes, so the block stays open and 1000 is the one
  // offset that fits.
  Answer started = client.mkblk(kBlock, first);
  ASSERT_EQ(started.status, 200);
  const std::string ctx = nlohmann::json::parse(started.body)["ctx"];

  // A second account with a bucket of its own, whose token meets the first account's ctx.
  executeOn(sandbox,
            "INSERT INTO accounts(access_key, secret_key) VALUES('other-access', 'other-secret');"
            "INSERT INTO buckets(account_id, name) SELECT id, 'theirs' FROM accounts WHERE access_key = 'other-access';");
  // Built with the first account's token, which is then replaced; only the token tells the server
  // which account is speaking.
  BlockClient foreign(sandbox);
  foreign.token = uploadToken("other-access", "other-secret", policyFor("theirs"));

  // The client is a reference so that a row can choose which account sends the ctx.
  struct Case {
    const char* name;
    BlockClient& client;
    std::string ctx;
    std::int64_t offset;
    std::string reason;
  };
  const Case cases[] = {
      {"not a ctx at all", client, "bm90LWEtY3R4", 1000, "unknown ctx"},
      {"not Base64", client, "!!!", 1000, "unknown ctx"},
      {"payload altered", client, tampered(ctx), 1000, "tampered ctx"},
      {"another account's", foreign, ctx, 1000, "foreign ctx"},
      {"offset past the bytes received", client, ctx, 1001, "wrong offset"},
      {"offset short of them", client, ctx, 999, "wrong offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = c.client.bput(c.ctx, c.offset, "more");
    EXPECT_EQ(answer.status, 701);
    EXPECT_THAT(nlohmann::json::parse(answer.body)["error"].get<std::string>(), HasSubstr(c.reason));
    Answer made = c.client.mkfile(1000, {c.ctx});
    // Rows with offset 1000 have something wrong with the ctx itself, so mkfile refuses it with
    // 701 as well. The two rows with a wrong offset carry a good ctx, and mkfile gets as far as
    // the unfinished block, which is a 400.
    EXPECT_EQ(made.status, c.offset == 1000 ? 701 : 400) << made.body;
  }

  // The block is still as its ctx says, and goes on; a ctx of a block made into a file is gone.
  Answer rest = client.bput(ctx, 1000, std::string(kBlock - 1000, 'r'));
  ASSERT_EQ(rest.status, 200) << rest.body;
  const std::string last = nlohmann::json::parse(rest.body)["ctx"];
  // The offset agrees with what the old ctx says, but the block has grown since, so the answer is
  // stale ctx and not wrong offset.
  Answer stale = client.bput(ctx, 1000, "again");
  EXPECT_EQ(stale.status, 701);
  EXPECT_THAT(stale.body, HasSubstr("stale ctx"));
  ASSERT_EQ(client.mkfile(kBlock, {last}, "/key/" + b64("made")).status, 200);
  // The blocks may leave their folder after mkfile has answered, so wait for that before asking
  // for the same block again.
  ASSERT_TRUE(eventually([&] { return storedFiles(sandbox, "blocks").empty(); }));
  Answer gone = client.mkfile(kBlock, {last}, "/key/" + b64("again"));
  EXPECT_EQ(gone.status, 701);
  EXPECT_THAT(gone.body, HasSubstr("unknown ctx: its block is gone"));
}

TEST(BlockUpload, ExpiredContextsAre701AndTheirBlocksAreSweptWhileServing) {
  // A lifetime of one second in place of the seven days lets the test see a block expire.
  SandboxProcess sandbox("demo", {"--block-lifetime", "1"});
  BlockClient client(sandbox);
  Answer started = client.mkblk(10, "0123456789");
  ASSERT_EQ(started.status, 200);
  const std::string ctx = nlohmann::json::parse(started.body)["ctx"];
  EXPECT_NEAR(nlohmann::json::parse(started.body)["expired_at"].get<double>(), static_cast<double>(unixNow() + 1), 2);
  const std::int64_t expiresAt = nlohmann::json::parse(started.body)["expired_at"];
  // Strictly greater, because the clock counts whole seconds: during the second named by
  // expired_at the ctx may still be accepted.
  ASSERT_TRUE(eventually([&] { return unixNow() > expiresAt; }, std::chrono::seconds(5)));
  Answer late = client.mkfile(10, {ctx});
  EXPECT_EQ(late.status, 701);
  EXPECT_THAT(late.body, HasSubstr("expired ctx"));
  // No request comes meanwhile: the service's own timer removes the block.
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "blocks").empty(); }, std::chrono::seconds(10)));
}

TEST(BlockUpload, OneContextListedManyTimesIs400AndMakesNothing) {
  SandboxProcess sandbox;
  BlockClient client(sandbox);
  // Different seeds give the two blocks different bytes, so the final content check also shows
  // that they are joined in the listed order.
  auto first = client.sendBlocks(patterned(kBlock, 3), kBlock);
  auto second = client.sendBlocks(patterned(kBlock, 4), kBlock);
  ASSERT_THAT(first, SizeIs(1));
  ASSERT_THAT(second, SizeIs(1));
  struct Case {
    const char* name;
    std::vector<std::string> ctxs;
    std::string reason;
  };
  const Case cases[] = {
      {"one ctx 64 times", std::vector<std::string>(64, first[0]), "block 2 is block 1 again"},
      {"listed again after another", {first[0], second[0], first[0]}, "block 3 is block 1 again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The announced size equals the sum of the listed blocks, 64 times 4 MiB in the first row, so
    // the refusal must come from the repetition and not from a size that does not add up.
    Answer made = client.mkfile(c.ctxs.size() * kBlock, c.ctxs, "/key/" + b64(c.name));
    EXPECT_EQ(made.status, 400) << made.body;
    EXPECT_THAT(made.body, HasSubstr(c.reason));
  }
  // A refused mkfile must leave no trace: no listed object, no object file and no staged file.
  EXPECT_THAT(nlohmann::json::parse(sandbox.listingAnswer())["items"], IsEmpty());
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
  // The blocks are still good for a file that lists each once.
  Answer made = client.mkfile(2 * kBlock, {first[0], second[0]}, "/key/" + b64("once each"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(contentOf(sandbox, "once each"), patterned(kBlock, 3) + patterned(kBlock, 4));
}

TEST(BlockUpload, FileOverTheSizeLimitIs413AsAForm) {
  const std::size_t limit = kBlock + 1000;
  SandboxProcess sandbox("demo", {"--max-size", std::to_string(limit)});
  BlockClient client(sandbox);
  // One byte over the limit, sent as blocks of 4194304 and 1001 bytes. Each block is acceptable
  // alone, so the limit shows only when mkfile adds them up.
  const std::string bytes = patterned(limit + 1);
  Answer made = client.mkfile(bytes.size(), client.sendBlocks(bytes, kBlock), "/key/" + b64("too large"));
  EXPECT_EQ(made.status, 413) << made.body;
  EXPECT_THAT(made.body, HasSubstr("larger than the limit of " + std::to_string(limit) + " bytes"));
  // The same bytes as a form upload must meet the same status, so neither way in goes round the
  // limit.
  EXPECT_EQ(uploadAs(sandbox, "too large", bytes).status, 413);
  // Exactly the limit is still accepted; the bound is inclusive.
  Answer fits = client.mkfile(limit, client.sendBlocks(bytes.substr(0, limit), kBlock), "/key/" + b64("fits"));
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(contentOf(sandbox, "fits"), bytes.substr(0, limit));
  EXPECT_EQ(contentOf(sandbox, "too large"), "(status 404)");
}

TEST(BlockUpload, UnfinishedBlocksOfAnAccountAreBoundedWhileTheDiskHasRoom) {
  // 10485760 bytes, chosen with the blocks below: 4 + 4 + 2 MiB reach it exactly and are accepted,
  // so the first refusal is for the next block.
  const std::int64_t bound = 10 << 20;
  SandboxProcess sandbox("demo", {"--max-pending", std::to_string(bound)});
  BlockClient client(sandbox);
  auto first = client.sendBlocks(patterned(kBlock, 1), kBlock);
  auto second = client.sendBlocks(patterned(kBlock, 2), kBlock);
  ASSERT_THAT(second, SizeIs(1));
  // A block counts by the size it announces, from its first chunk on.
  Answer partial = client.mkblk(2 << 20, "x");
  ASSERT_EQ(partial.status, 200) << partial.body;
  // Used before and after the restart, each time with exactly 10 MiB pending. The message must
  // name the limit and the option that sets it.
  auto refusedAtTheBound = [&] {
    Answer refused = client.mkblk(kBlock, patterned(kBlock, 5));
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("would pass the limit of " + std::to_string(bound)));
    EXPECT_THAT(refused.body, HasSubstr("--max-pending"));
  };
  refusedAtTheBound();
  struct statvfs disk {};
  ASSERT_EQ(statvfs(sandbox.dataDir().c_str(), &disk), 0);
  // f_bavail is counted in units of f_frsize. With more than 40 MiB free, the 429 above comes from
  // the account's bound and not from a full disk.
  EXPECT_GT(static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize), 4 * bound);
  // The two full blocks and the partial one; the refused block left no file.
  EXPECT_THAT(storedFiles(sandbox, "blocks"), SizeIs(3));

  // A file made of two blocks gives their room back; what is left counts after a restart too.
  Answer made = client.mkfile(2 * kBlock, {first[0], second[0]}, "/key/" + b64("made"));
  ASSERT_EQ(made.status, 200) << made.body;
  // Only the partial block's 2 MiB are pending now. If the restart forgot them, the two new blocks
  // would make 8 MiB and the last refusal would not come.
  sandbox.restart();
  Answer again = client.mkblk(kBlock, patterned(kBlock, 6));
  EXPECT_EQ(again.status, 200) << again.body;
  Answer more = client.mkblk(kBlock, patterned(kBlock, 7));
  EXPECT_EQ(more.status, 200) << more.body;
  refusedAtTheBound();
}

TEST(BlockUpload, SizesThatDoNotFitAre400) {
  SandboxProcess sandbox;
  BlockClient client(sandbox);
  // Opens a block of blockSize and sends only the first bytes of it. On failure the ctx is empty,
  // so that the rows built from it fail by their reason instead of on a parse error.
  auto ctxOf = [&](std::size_t blockSize, std::size_t sent) {
    Answer answer = client.mkblk(blockSize, std::string(sent, 'x'));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? nlohmann::json::parse(answer.body)["ctx"].get<std::string>() : std::string();
  };
  // Three blocks shared by all rows: a complete one of full size, a complete one of 1000 bytes,
  // and one with 10 of its 1000 bytes.
  const std::string full = ctxOf(kBlock, kBlock);
  const std::string small = ctxOf(1000, 1000);
  const std::string partial = ctxOf(1000, 10);

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string reason;
  };
  // Each row breaks one rule and leaves the rest right. In the row with the short block first, the
  // total of 1000 + 4194304 is correct and only the order is wrong. The later chunk of 991 bytes
  // at offset 10 would end at 1001, one past its block. The row for the incomplete block comes
  // after it and still reports 10 bytes, so the refused chunk stored nothing.
  const Case cases[] = {
      {"block over 4 MiB", "/mkblk/" + std::to_string(kBlock + 1), "x", "a block has 1 to 4194304 bytes"},
      {"block of no bytes", "/mkblk/0", "", "a block has 1 to 4194304 bytes"},
      {"block size not a number", "/mkblk/12k", "x", "whole number"},
      {"first chunk overruns its block", "/mkblk/10", "01234567890", "overruns its block of 10 bytes"},
      {"chunk over 4 MiB", "/mkblk/" + std::to_string(kBlock), std::string(kBlock + 1, 'x'), "overruns its block"},
      {"later chunk overruns its block", "/bput/" + partial + "/10", std::string(991, 'y'), "overruns its block of 1000"},
      {"chunk on a complete block", "/bput/" + small + "/1000", "z", "overruns its block"},
      {"bput without offset", "/bput/" + partial, "y", "/bput/CTX/OFFSET"},
      {"short block before the last", "/mkfile/" + std::to_string(kBlock + 1000), small + "," + full,
       "block 1 has 1000 bytes; every block but the last has 4194304"},
      {"block not complete", "/mkfile/1000", partial, "block 1 is not complete: 10 of its 1000 bytes"},
      {"sizes short of the file", "/mkfile/" + std::to_string(kBlock + 1001), full + "," + small,
       "the blocks hold 4195304 bytes, not the file's 4195305"},
      {"sizes past the file", "/mkfile/10", small, "the blocks hold 1000 bytes, not the file's 10"},
      {"file size not a number", "/mkfile/ten", small, "whole number"},
      {"unknown parameter", "/mkfile/1000/fname/" + b64("x"), small, "not /fname/"},
      {"key not Base64", "/mkfile/1000/key/a*b", small, "not URL-safe Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent raw, with the default content type even for mkfile.
    Answer answer = client.post(c.target, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_THAT(answer.body, HasSubstr(c.reason));
  }
  EXPECT_THAT(nlohmann::json::parse(sandbox.listingAnswer())["items"], IsEmpty());
}

TEST(BlockUpload, RequestsWithoutAValidUploadTokenAre401) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  BlockClient client(sandbox);
  const std::string good = client.token;
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  };
  // Each row spoils one thing about the token: its presence, its scheme, the third character after
  // its first colon, its deadline ten seconds ago, or its bucket. The last is properly signed for
  // a bucket that does not exist, hence 404 rather than 401.
  const Case cases[] = {
      {"no header", "", 401},
      {"another scheme", "QBox " + good, 401},
      {"altered signature", "UpToken " + alteredAt(good, good.find(':') + 3), 401},
      {"expired token", "UpToken " + uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket, -10)), 401},
      {"bucket of nobody", "UpToken " + uploadToken(s.accessKey, s.secretKey, policyFor("nobodys")), 404},
  };
  httplib::Client http("http://" + sandbox.address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // The first row sends no Authorization header at all, which is not the same as an empty one.
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    for (const char* target : {"/mkblk/4", "/mkfile/0"}) {
      // The character at index 3 is b in /mkblk/4 and f in /mkfile/0, so mkblk gets the 4 bytes it
      // announces and mkfile an empty body. Both requests are well formed, and only the token can
      // be the reason for a refusal.
      auto result = http.Post(target, headers, std::string(target[3] == 'b' ? "abcd" : ""), "application/octet-stream");
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status) << target << " " << result->body;
    }
  }
  EXPECT_THAT(storedFiles(sandbox, "blocks"), IsEmpty());
}

TEST(BlockUpload, MakeFileKeepsTheScopeRules) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "taken", "the stored bytes").status, 200);
  struct Case {
    const char* name;
    std::string scope;
    std::string keyParam;
    std::string bytes;
    int status;
    std::string storedAfter;
  };
  // The rows run in order and build on each other: storedAfter of one row is what the next one
  // finds under the key taken. Moving or removing a row changes what the others mean.
  const Case cases[] = {
      {"insert-only onto other content", s.bucket, "taken", "other bytes", 614, "the stored bytes"},
      {"insert-only onto the same content", s.bucket, "taken", "the stored bytes", 200, "the stored bytes"},
      {"scope of the key replaces", s.bucket + ":taken", "taken", "replaced bytes", 200, "replaced bytes"},
      {"scope of the key, no key given", s.bucket + ":taken", "", "second replacement", 200, "second replacement"},
      {"scope of another key", s.bucket + ":other", "taken", "sneaked in", 401, "second replacement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockClient client(sandbox, c.scope);
    auto ctxs = client.sendBlocks(c.bytes, kBlock);
    // Without a key parameter the object takes its key from the token's scope, not its content
    // hash.
    Answer made = client.mkfile(c.bytes.size(), ctxs, c.keyParam.empty() ? "" : "/key/" + b64(c.keyParam));
    EXPECT_EQ(made.status, c.status) << made.body;
    EXPECT_EQ(contentOf(sandbox, "taken"), c.storedAfter);
  }
}

// mkblk and bput on a raw connection, the body cut after its first half.
std::string halfRequest(const SandboxProcess& sandbox, const std::string& target, const std::string& token,
                        const std::string& body) {
  // Content-Length announces the full body while half is sent, so the server goes on waiting for
  // the rest: of 4194304 bytes it gets 2097152.
  return "POST " + target + " HTTP/1.1\r\nHost: " + sandbox.address() + "\r\nAuthorization: UpToken " + token +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body.substr(0, body.size() / 2);
}

TEST(BlockUpload, KilledMidRequestLosesNothingAcknowledgedAndLeavesNothingBehind) {
  SandboxProcess sandbox;
  BlockClient client(sandbox);
  const std::string bytes = patterned(kBlock + 5000);
  // The first block whole, the second one's first half acknowledged.
  auto ctxs = client.sendBlocks(bytes.substr(0, kBlock), kBlock);
  ASSERT_THAT(ctxs, SizeIs(1));
  Answer second = client.mkblk(5000, bytes.substr(kBlock, 2500));
  ASSERT_EQ(second.status, 200);
  std::string secondCtx = nlohmann::json::parse(second.body)["ctx"];

  struct Case {
    const char* name;
    std::string target;
    std::string body;
  };
  // One request would open a third block, the other would extend the second. Neither is ever
  // acknowledged, so neither may change what is stored.
  const Case cases[] = {
      {"during mkblk", "/mkblk/" + std::to_string(kBlock), patterned(kBlock, 7)},
      {"during bput", "/bput/" + secondCtx + "/2500", bytes.substr(kBlock + 2500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The connection stays open until after the stop; closing it earlier would test a client
      // that hangs up instead of a server that dies.
      RawConnection connection(sandbox.address());
      connection.send(halfRequest(sandbox, c.target, client.token, c.body));
      // Gives the server time to read what was sent and begin work, so that the stop falls within
      // the request.
      waitBriefly();
      sandbox.stop(true);
    }
    sandbox.start();
    EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
    EXPECT_THAT(storedFiles(sandbox, "blocks"), SizeIs(2));  // the two acknowledged blocks
  }

  // During mkfile: whether or not its answer went out, a restart finds the object whole
  // or not at all, no staged copy, and, when it is not there, the blocks good for a retry.
  Answer rest = client.bput(secondCtx, 2500, bytes.substr(kBlock + 2500));
  ASSERT_EQ(rest.status, 200) << rest.body;
  ctxs.push_back(nlohmann::json::parse(rest.body)["ctx"]);
  {
    std::string body = ctxs[0] + "," + ctxs[1];
    std::string target = "/mkfile/" + std::to_string(bytes.size()) + "/key/" + b64("assembled");
    // This time the request is complete, so the stop can fall before, during or after the making
    // of the object; the checks below hold for each outcome.
    RawConnection connection(sandbox.address());
    connection.send("POST " + target + " HTTP/1.1\r\nHost: " + sandbox.address() + "\r\nAuthorization: UpToken " +
                    client.token + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    waitBriefly();
    sandbox.stop(true);
  }
  sandbox.start();
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
  nlohmann::json items = nlohmann::json::parse(sandbox.listingAnswer())["items"];
  // Every listed object has its files and no files lie there without a listed object, whether the
  // count is 0 or 1.
  EXPECT_EQ(storedObjects(sandbox).size(), items.size());
  if (items.empty()) {
    Answer made = client.mkfile(bytes.size(), ctxs, "/key/" + b64("assembled"));
    ASSERT_EQ(made.status, 200) << made.body;
  }
  EXPECT_EQ(contentOf(sandbox, "assembled"), bytes);
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "blocks").empty(); }));
}

TEST(BlockUpload, MakeFileMovesNoByteAndEveryDownloadFormIsExact) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  BlockClient client(sandbox);
  // 8400953 bytes: two full blocks and a third of 12345, so that ranges can start, end and cross
  // at either boundary.
  const std::string bytes = patterned(2 * kBlock + 12345, 9);
  auto ctxs = client.sendBlocks(bytes, (1 << 20) + 7);
  ASSERT_THAT(ctxs, SizeIs(3));
  // Taken before mkfile, since the files leave this folder once the object is made.
  const std::set<ino_t> blocks = inodesIn(sandbox, "blocks");
  Answer made = client.mkfile(bytes.size(), ctxs, "/key/" + b64("made"));
  ASSERT_EQ(made.status, 200) << made.body;
  // The object's files are the blocks themselves.
  EXPECT_EQ(inodesIn(sandbox, "objects"), blocks);
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "blocks").empty(); }));

  // Builds a signed management call; each side is BUCKET:KEY encoded as one path segment.
  auto op = [&](const std::string& kind, const std::string& from, const std::string& to) {
    return postManagement(sandbox, "/" + kind + "/" + b64(s.bucket + ":" + from) + "/" + b64(s.bucket + ":" + to),
                          s.accessKey, s.secretKey);
  };
  ASSERT_EQ(op("copy", "made", "copied").status, 200);
  ASSERT_EQ(op("move", "copied", "moved").status, 200);
  const std::size_t size = bytes.size();
  struct Case {
    const char* name;
    std::string key;
    std::string range;
    std::string expected;
  };
  // Range ends are inclusive: 4194300-4194310 is 11 bytes, 4 from the first block and 7 from the
  // second. 4194303-8388608 takes the last byte of the first block, all of the second and the
  // first byte of the third, which is kBlock + 2 bytes.
  const Case cases[] = {
      {"whole", "made", "", bytes},
      {"first byte", "made", "bytes=0-0", bytes.substr(0, 1)},
      {"across the first boundary", "made", "bytes=4194300-4194310", bytes.substr(kBlock - 4, 11)},
      {"from the second block on", "made", "bytes=4194304-", bytes.substr(kBlock)},
      {"over every block", "made", "bytes=100-" + std::to_string(size - 2), bytes.substr(100, size - 101)},
      {"last byte", "made", "bytes=" + std::to_string(size - 1) + "-", bytes.substr(size - 1)},
      {"past the end, cut to it", "made", "bytes=8388608-99999999", bytes.substr(2 * kBlock)},
      {"the copy, moved, whole", "moved", "", bytes},
      {"the copy, moved, a range", "moved", "bytes=4194303-8388608", bytes.substr(kBlock - 1, kBlock + 2)},
      {"the copy's old key", "copied", "", "(status 404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentOf(sandbox, c.key, c.range), c.expected);
  }
  httplib::Client http("http://" + sandbox.address());
  auto head = http.Head(downloadTarget(sandbox, s.bucket, "made", unixNow() + 600, s.accessKey, s.secretKey));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD announces the length of the whole object, joined from its three blocks, though no body
  // follows.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
  EXPECT_EQ(head->get_header_value("ETag"), "\"" + contentHashOf(bytes) + "\"");
  EXPECT_EQ(head->body, "");

  // The copy keeps the bytes once the original goes; the last one to go frees them.
  ASSERT_EQ(postDelete(sandbox, s.bucket, "made", s.accessKey, s.secretKey).status, 200);
  EXPECT_EQ(contentOf(sandbox, "moved"), bytes);
  sandbox.restart();
  // Read after a restart, so the link to the shared bytes is stored and not just held in memory.
  // The 21 bytes cross a boundary: 8 from the second block and 13 from the third.
  EXPECT_EQ(contentOf(sandbox, "moved", "bytes=8388600-8388620"), bytes.substr(8388600, 21));
  ASSERT_EQ(postDelete(sandbox, s.bucket, "moved", s.accessKey, s.secretKey).status, 200);
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "objects").empty(); }));
}

// The database's PRAGMA auto_vacuum: 0 none, 2 incremental.
int autoVacuumOf(const SandboxProcess& sandbox) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((sandbox.dataDir() + "/sandbox/sandbox.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return -1;
  // Closes the database on each later return. The statement has to be finalized before that,
  // because sqlite3_close refuses while one is still open.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA auto_vacuum", -1, &statement, nullptr) != SQLITE_OK) return -1;
  // -1 is no auto_vacuum mode, so a failed read cannot pass for a 0 or a 2.
  const int mode = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  return mode;
}

TEST(BlockUpload, AStoreOfTheEarlierLayoutIsServedAsBefore) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  BlockClient client(sandbox);
  const std::string formBytes = patterned(300000, 4);
  ASSERT_EQ(uploadAs(sandbox, "form", formBytes).status, 200);
  const std::string blockBytes = patterned(kBlock + 10, 5);
  auto ctxs = client.sendBlocks(blockBytes, kBlock);
  ASSERT_THAT(ctxs, SizeIs(2));
  // The server must be down while its files are renamed and its database is rewritten underneath
  // it.
  sandbox.stop();
  // As an earlier version left it: blocks named EXPIRY-NAME, a block that an object was made
  // of still listed as spent, no generation of the accounts.
  const std::string blocks = sandbox.dataDir() + "/sandbox/blocks/";
  for (const auto& file : storedFiles(sandbox, "blocks")) {
    auto dash = file.find('-');
    // Keeps the part before the first dash and the last 22 characters, and drops what stands
    // between. The ctxs in hand were issued under the longer names and must still find their
    // blocks.
    std::string earlier = file.substr(0, dash) + "-" + file.substr(file.size() - 22);
    ASSERT_EQ(::rename((blocks + file).c_str(), (blocks + earlier).c_str()), 0);
  }
  // Lies outside the blocks folder, so only its row in spent_blocks can lead the server to it.
  const std::string spent = sandbox.dataDir() + "/spent-block";
  TempDir scratch;
  std::filesystem::copy_file(scratch.write("spent", "made into an object"), spent);
  // The VACUUM is needed: SQLite applies a switch of auto_vacuum to or from NONE in an existing
  // database only when the file is rebuilt.
  executeOn(sandbox,
            "DROP TRIGGER account_added; DROP TRIGGER account_changed; DROP TRIGGER account_removed;"
            "DROP TRIGGER bucket_added; DROP TRIGGER bucket_changed; DROP TRIGGER bucket_removed;"
            "DROP TABLE changes; INSERT INTO spent_blocks(path) VALUES('" + spent + "');"
            "PRAGMA auto_vacuum=NONE; VACUUM;");
  // Confirms the starting point; otherwise the 2 expected after the start would prove no
  // conversion.
  ASSERT_EQ(autoVacuumOf(sandbox), 0);
  sandbox.start();
  // Converted once at the start: what deletes free goes back to the file system.
  EXPECT_EQ(autoVacuumOf(sandbox), 2);
  // Checked without waiting: the listed file has to be gone by the time start() returns.
  EXPECT_FALSE(std::filesystem::exists(spent));
  EXPECT_EQ(contentOf(sandbox, "form"), formBytes);
  Answer made = client.mkfile(blockBytes.size(), ctxs, "/key/" + b64("blocks"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(contentOf(sandbox, "blocks"), blockBytes);
  // 14 bytes across the boundary: the last 4 of the first block and the whole second block of 10.
  EXPECT_EQ(contentOf(sandbox, "blocks", "bytes=4194300-"), blockBytes.substr(kBlock - 4));
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "blocks").empty(); }));
}

TEST(Stat, AnswersTheObjectsDescriptionOr612) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  ASSERT_EQ(uploadAs(sandbox, "dir/stat me.txt", "described").status, 200);
  // The only object, so index 0 is safe to take. Its mimeType and putTime are set by the server,
  // and the listing is where the test learns them.
  nlohmann::json listed = nlohmann::json::parse(sandbox.listingAnswer())["items"][0];
  struct Case {
    const char* name;
    std::string entry;
    std::string secret;
    int status;
  };
  // The key holds a slash and a space, which travel inside the Base64 segment. An entry without a
  // colon names no key and is a 400, unlike a key that is missing, which is a 612.
  const Case cases[] = {
      {"stored key", s.bucket + ":dir/stat me.txt", s.secretKey, 200},
      {"missing key", s.bucket + ":dir/none", s.secretKey, 612},
      {"bucket of nobody", "nobodys:dir/stat me.txt", s.secretKey, 404},
      {"wrong signature", s.bucket + ":dir/stat me.txt", "not the secret", 401},
      {"no key part", s.bucket, s.secretKey, 400},
  };
  httplib::Client http("http://" + sandbox.address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/stat/" + b64(c.entry);
    // The signature covers the path and a newline, with an empty body adding nothing. The row with
    // the wrong secret keeps the right access key, so the account is found and only the signature
    // fails.
    httplib::Headers headers = {{"Authorization", "QBox " + s.accessKey + ":" + crypto::sign(c.secret, target + "\n")}};
    auto result = http.Post(target, headers, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << result->body;
    if (c.status != 200) continue;
    // Stat must agree with the listing on type and time, and return these four members and no
    // others; 9 is the length of the text described.
    EXPECT_EQ(nlohmann::json::parse(result->body), (nlohmann::json{{"fsize", 9},
                                                                   {"hash", contentHashOf("described")},
                                                                   {"mimeType", listed["mimeType"]},
                                                                   {"putTime", listed["putTime"]}}));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
