/*
 * Checks what an upload under a caller's key sends, which keys are refused beforehand, and how the
 * service's answers come back as values or exceptions. The first fixture points a client at an
 * in-process server that records the form parts, or at a scripted raw server, so that token, key
 * and file can be compared exactly. The second runs uploads against a sandbox process and reads
 * the result back through the bucket's listing. The recorded uploads are shared with the server's
 * handler under a mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto.h"
#include "errors.h"
#include "listing.h"
#include "storageUtils.h"
#include "testServer.h"
#include "sandboxProcess.h"

namespace bucketdesk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FormPart;
using testing::RawServer;
using testing::TempDir;
using testing::TestServer;

using testing::kAccessKey;
using testing::kSecretKey;

// The put policy text inside an upload token, as signed.
std::string policyOf(const std::string& uploadToken) {
  // The policy is the part after the last colon. Without a colon rfind gives npos, npos + 1 wraps
  // to 0 and the whole text is decoded; text that does not decode becomes an empty string, which
  // then differs from the expected policy.
  return crypto::base64Decode(uploadToken.substr(uploadToken.rfind(':') + 1)).value_or("");
}

class NamedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on a thread of the server, so what it shares with the test body is written
    // under the mutex. It is registered before start() so that the first request already finds it.
    server.http().Post("/", [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& read) {
      std::vector<FormPart> parts = testing::readFormParts(read);
      std::lock_guard<std::mutex> lock(mutex);
      uploads.push_back(std::move(parts));
      res.set_content("{\"name\":\"captured\"}", "application/json");
    });
    server.start();
  }

  std::unique_ptr<TStorageClient> clientFor(const std::string& address) {
    auto made = std::make_unique<TStorageClient>("demo", kAccessKey, kSecretKey);
    Settings settings;
    settings.listHost = settings.uploadHost = Endpoint::parse(address);
    settings.connectTimeout = settings.stallTimeout = 2;
    made->configure(settings);
    // A fixed clock and a lifetime of 0 make the token reproducible: the deadline is 1448700000 +
    // 0, the number written out in the expected policies.
    made->clock = [] { return std::int64_t{1448700000}; };
    made->tokenTtl = 0;
    return made;
  }

  // Returns a copy made under the lock. With nothing captured it is empty, and the comparison of
  // part names then fails before a part is touched.
  std::vector<FormPart> lastUpload() {
    std::lock_guard<std::mutex> lock(mutex);
    return uploads.empty() ? std::vector<FormPart>{} : uploads.back();
  }

  TestServer server;
  TempDir dir;
  std::mutex mutex;
  std::vector<std::vector<FormPart>> uploads;
};

// The form's parts and the token's scope, for the plain upload and both kinds of named one.
TEST_F(NamedUploadTest, FormPartsAndPolicyScope) {
  const std::string path = dir.write("folder/local name.txt", "the bytes");
  struct Case {
    const char* name;
    std::function<std::string(TStorageClient&)> upload;
    std::vector<std::string> partNames;
    std::string key;
    std::string policy;
  };
  // Named uploads ask for the content hash too, which they compare with what they sent.
  const std::string returnBody = R"("returnBody":"{\"name\": $(key),\"size\": $(fsize)}"})";
  // Both strings are the tail of a policy and end with its closing brace; the rows put scope and
  // deadline in front. The comparison is of text, so order and spacing of the fields count as
  // well.
  const std::string hashed = R"("returnBody":"{\"name\": $(key),\"size\": $(fsize),\"hash\": $(etag)}"})";
  // The two rows for reports/q1.txt differ in the scope alone: insert only signs the bucket demo,
  // replace signs demo:reports/q1.txt. The last row takes the key through JSON escaping in the
  // policy, while the form field keeps its raw quotes.
  const Case cases[] = {
      {"without a key", [&](TStorageClient& c) { return c.upload(path); }, {"token", "file"}, "",
       R"({"scope":"demo","deadline":1448700000,)" + returnBody},
      {"insert only", [&](TStorageClient& c) { return c.uploadAs(path, "reports/q1.txt", false); },
       {"token", "key", "file"}, "reports/q1.txt", R"({"scope":"demo","deadline":1448700000,)" + hashed},
      {"replace", [&](TStorageClient& c) { return c.uploadAs(path, "reports/q1.txt", true); },
       {"token", "key", "file"}, "reports/q1.txt",
       R"({"scope":"demo:reports/q1.txt","deadline":1448700000,)" + hashed},
      {"replace a key with quotes, blanks and CJK",
       [&](TStorageClient& c) { return c.uploadAs(path, "say \"hi\" 报告.txt", true); }, {"token", "key", "file"},
       "say \"hi\" 报告.txt", R"({"scope":"demo:say \"hi\" 报告.txt","deadline":1448700000,)" + hashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.upload(*clientFor(server.address())), "{\"name\":\"captured\"}");
    std::vector<FormPart> parts = lastUpload();
    std::vector<std::string> names;
    for (const FormPart& part : parts) names.push_back(part.name);
    // Fatal on failure, because front(), back() and parts[1] below rely on this count of parts.
    ASSERT_EQ(names, c.partNames);
    EXPECT_THAT(parts.front().content, StartsWith(std::string(kAccessKey) + ":"));
    EXPECT_EQ(policyOf(parts.front().content), c.policy);
    if (!c.key.empty()) {
      EXPECT_EQ(parts[1].content, c.key);
      EXPECT_EQ(parts[1].filename, "");
    }
    EXPECT_EQ(parts.back().filename, "local name.txt");
    EXPECT_EQ(parts.back().content, "the bytes");
  }
}

TEST_F(NamedUploadTest, KeysTheServiceCannotTakeFailBeforeAnyConnection) {
  RawServer raw(testing::replyWith(RawServer::answer("200 OK", "{}")));
  const std::string path = dir.write("a.txt", "a");
  struct Case {
    const char* name;
    std::string key;
    const char* message;
  };
  // The length counts bytes, and 751 is the first refused. In caf\xE9.txt the byte E9 opens a
  // three-byte sequence but a dot follows; ED A0 80 would be the surrogate U+D800, which UTF-8
  // does not allow.
  const Case cases[] = {
      {"empty", "", "An object name cannot be empty"},
      {"751 bytes", std::string(751, 'k'), "The name is 751 bytes long; the service takes at most 750"},
      {"not UTF-8", "caf\xE9.txt", "The name is not valid UTF-8"},
      {"a lone surrogate", "\xED\xA0\x80", "The name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      clientFor(raw.address())->uploadAs(path, c.key, false);
      ADD_FAILURE() << "no StorageError";
    } catch (const StorageError& failure) {
      EXPECT_STREQ(failure.what(), c.message);
    }
  }
  // The longest allowed key, 750 bytes, goes to the recording server, because a connection to raw
  // would spoil the check that follows.
  EXPECT_NO_THROW(clientFor(server.address())->uploadAs(path, std::string(750, 'k'), false));
  EXPECT_TRUE(raw.received().empty()) << "a connection was made";
}

// Only the service's "file exists" refusal means the key exists; other answers stay failures.
TEST_F(NamedUploadTest, FileExistsAnswerBecomesKeyExistsError) {
  const std::string path = dir.write("a.txt", "a");
  struct Case {
    const char* name;
    std::string answer;
    bool exists;
    const char* message;
  };
  const Case cases[] = {
      {"614 file exists", RawServer::answer("614 File Exists", R"({"error":"file exists"})"), true,
       "a.txt already exists in the bucket (HTTP/1.1 614 File Exists)"},
      {"614 with another error", RawServer::answer("614 File Exists", R"({"error":"quota"})"), false,
       "HTTP/1.1 614 File Exists"},
      {"614 without a body", RawServer::answer("614 File Exists"), false, "HTTP/1.1 614 File Exists"},
      {"400 file exists", RawServer::answer("400 Bad Request", R"({"error":"file exists"})"), false,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(testing::replyWith(c.answer));
    try {
      clientFor(raw.address())->uploadAs(path, "a.txt", false);
      ADD_FAILURE() << "no failure";
    } catch (const KeyExistsError& failure) {
      EXPECT_TRUE(c.exists);
      EXPECT_EQ(failure.key(), "a.txt");
      EXPECT_STREQ(failure.what(), c.message);
    } catch (const HttpError& failure) {
      EXPECT_FALSE(c.exists);
      EXPECT_STREQ(failure.what(), c.message);
      // The answer starts with "HTTP/1.1 ", nine characters, so the three from offset 9 are the
      // status, as in 614.
      EXPECT_EQ(failure.status(), std::stoi(c.answer.substr(9, 3)));
    }
  }
}


// ---------------------------------------------------------------------------------------
// Against the real sandbox

// Reaches the token function, to build a form the library itself never sends.
class TokenProbe : public TStorageClient {
 public:
  using TStorageClient::TStorageClient;
  using TStorageClient::GetuploadTokenToken;
};

// gtest builds a fixture per test, so a test starts its own sandbox and sees no objects of
// another.
class SandboxNamedUploadTest : public ::testing::Test {
 protected:
  std::unique_ptr<TStorageClient> client() {
    Settings settings = sandbox.settings();
    auto made = std::make_unique<TStorageClient>(settings);
    return made;
  }
  // key -> size in the bucket's listing.
  std::map<std::string, std::string> listed() {
    std::map<std::string, std::string> rows;
    for (const ListingRow& row : parseListing(sandbox.listingAnswer()).rows) rows[row.key] = row.fsize;
    return rows;
  }
  // The answer's "name", which the policy's returnBody makes the key.
  static std::string nameIn(const std::string& answer) {
    return nlohmann::json::parse(answer).at("name").get<std::string>();
  }

  testing::SandboxProcess sandbox{"demo"};
  TempDir dir;
};

TEST_F(SandboxNamedUploadTest, InsertOnlyRefusesOtherContentAndTakesTheSame) {
  const std::string first = dir.write("first.txt", "first");
  EXPECT_EQ(nameIn(client()->uploadAs(first, "doc.txt", false)), "doc.txt");
  try {
    client()->uploadAs(dir.write("other.txt", "other content"), "doc.txt", false);
    ADD_FAILURE() << "no KeyExistsError";
  } catch (const KeyExistsError& failure) {
    EXPECT_EQ(failure.key(), "doc.txt");
  }
  // The same bytes again count as uploaded.
  EXPECT_EQ(nameIn(client()->uploadAs(dir.write("again.txt", "first"), "doc.txt", false)), "doc.txt");
  // 5 is the length of "first": the refused upload of 13 bytes left the object as it was.
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"doc.txt", "5"}}));

  EXPECT_EQ(nameIn(client()->uploadAs(dir.write("other.txt", "other content"), "doc.txt", true)), "doc.txt");
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"doc.txt", "13"}}));
  // Replacing a key that does not exist creates it.
  EXPECT_EQ(nameIn(client()->uploadAs(first, "new.txt", true)), "new.txt");
  EXPECT_EQ(listed().count("new.txt"), 1u);
}

TEST_F(SandboxNamedUploadTest, AReplacingTokenServesItsOwnKeyOnly) {
  Settings settings = sandbox.settings();
  TokenProbe probe(settings.bucket, settings.accessKey, settings.secretKey);
  probe.configure(settings);
  HttpClient http;
  MultipartForm form;
  // The token is bound to mine.txt while the field asks for yours.txt. The form is posted through
  // a bare HttpClient, so the service has to notice the mismatch.
  form.addField("token", probe.GetuploadTokenToken("mine.txt"));
  form.addField("key", "yours.txt");
  form.addFile("file", dir.write("a.txt", "a"));
  try {
    http.post(settings.uploadHost.prefix(), form);
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& failure) {
    EXPECT_EQ(failure.status(), 401);
    EXPECT_STREQ(failure.what(), "HTTP/1.1 401 Unauthorized");
  }
  EXPECT_TRUE(listed().empty());
}

TEST_F(SandboxNamedUploadTest, KeysAreStoredAsGiven) {
  const std::string path = dir.write("file.bin", "bytes");
  // The keys strain different steps on the way: blanks could be trimmed, slashes taken for
  // folders, quotes and backslashes must survive the policy's JSON, and %41 or + would change if
  // something URL-decoded the key.
  const char* keys[] = {
      "with blanks  and a trailing blank ",
      "报告 2026.txt",
      "photos/2024/x.jpg",
      "/leading/slash",
      "say \"hi\" and 'bye'.txt",
      "back\\slash\\",
      "percent %41 and plus+",
  };
  std::map<std::string, std::string> expected;
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(nameIn(client()->uploadAs(path, key, false)), key);
    // Repeating with replace puts the key into the token's scope as well, where the first upload
    // has it in the form field alone.
    EXPECT_EQ(nameIn(client()->uploadAs(path, key, true)), key);
    expected[key] = "5";
  }
  EXPECT_EQ(listed(), expected);
}

}  // namespace
}  // namespace bucketdesk
