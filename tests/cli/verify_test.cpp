// stat, and the checks that make a transfer prove what arrived.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cliRun.h"
#include "contentHash.h"
#include "crypto.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Takes the text between the first two blanks of the request line. For "POST /stat/x HTTP/1.1"
// these are at 4 and 12, which leaves the 7 characters "/stat/x".
std::string targetOf(const std::string& request) {
  auto space = request.find(' ');
  return request.substr(space + 1, request.find(' ', space + 1) - space - 1);
}

// The key a "/stat/ENTRY" or "/delete/ENTRY" target names.
std::string keyOf(const std::string& target) {
  // The search starts at 1 to pass the leading slash, so what follows the second slash is decoded.
  auto entry = crypto::base64Decode(target.substr(target.find('/', 1) + 1));
  // Cuts at the first colon, so "demo:a:b" gives "a:b" and a key may hold colons itself. An entry
  // that does not decode gives an empty key.
  return entry ? entry->substr(entry->find(':') + 1) : "";
}

// Sends listing, upload and management requests to one address, so a single fake service sees them
// together.
std::vector<std::string> accountFor(const std::string& address, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> variables = {"BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=AK", "BUCKETDESK_SECRET_KEY=SK",
                                        "BUCKETDESK_LIST_HOST=" + address, "BUCKETDESK_UPLOAD_HOST=" + address,
                                        "BUCKETDESK_MANAGE_HOST=" + address, "BUCKETDESK_STALL_TIMEOUT=2"};
  variables.insert(variables.end(), extra.begin(), extra.end());
  return cleanEnvironment(variables);
}

TEST(Stat, OneLinePerKeyAndOnePerFailure) {
  // Chooses the answer by the decoded key and not by arrival, so the order of the requests does
  // not matter here.
  RawServer service([](AcceptedConnection& c) {
    const std::string key = keyOf(targetOf(c.readRequest()));
    if (key == "missing") {
      c.write(RawServer::answer("612 status code 612", R"({"error":"no such file or directory"})"));
    } else if (key == "odd") {
      // Status 200 without "fsize": the client must treat an incomplete answer as a failure, not
      // print a line with gaps.
      c.write(RawServer::answer("200 OK", R"({"hash":"x"})"));
    } else {
      c.write(RawServer::answer("200 OK", R"({"fsize":5,"hash":"FhashOf5bytes","mimeType":"text/plain",)"
                                          R"("putTime":17000000001234567,"key":")" + key + "\"}"));
    }
  });
  // Good and bad keys alternate, so a failure must not end the run. TZ is fixed because the time
  // is printed in the local zone. The putTime counts units of 100 ns: 17000000001234567 is
  // 1700000000 whole seconds, or 2023-11-14 22:13:20 UTC.
  RunResult run = runCli({"stat", "a.txt", "missing", "报告 1", "odd"}, accountFor(service.address(), {"TZ=UTC"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "a.txt\t5\tFhashOf5bytes\ttext/plain\t2023-11-14 22:13:20\n"
            "报告 1\t5\tFhashOf5bytes\ttext/plain\t2023-11-14 22:13:20\n");
  EXPECT_EQ(run.err,
            "bucketdesk-cli: stat missing: no such object in the bucket (HTTP/1.1 612 status code 612)\n"
            "bucketdesk-cli: stat odd: the service's answer to a stat is not an object with \"fsize\" and \"hash\"\n");
  std::vector<std::string> targets;
  for (const std::string& request : service.received()) targets.push_back(targetOf(request));
  // Pins the form of the request itself: bucket and key joined by a colon, then URL-safe Base64.
  EXPECT_EQ(targets.front(), "/stat/" + crypto::base64UrlSafe("demo:a.txt"));
}

// A service that answers every upload with its own idea of the hash, and keeps the
// deletions it was asked for.
class WrongHashService {
 public:
  explicit WrongHashService(std::string hash)
      : hash(std::move(hash)), raw([this](AcceptedConnection& c) { c.write(answer(c.readRequest())); }) {}
  std::string address() const { return raw.address(); }
  // Returns a copy made under the lock, since the handler may be adding to the list on another
  // thread.
  std::vector<std::string> deleted() {
    std::lock_guard lock(mutex);
    return deletions;
  }

 private:
  // The listing is empty, so a sync finds nothing in the bucket and treats its file as new.
  // Deletions are recorded, and other targets count as uploads.
  std::string answer(const std::string& request) {
    const std::string target = targetOf(request);
    if (target.starts_with("/list")) return RawServer::answer("200 OK", R"({"marker":"","items":[]})");
    if (target.starts_with("/delete/")) {
      std::lock_guard lock(mutex);
      deletions.push_back(keyOf(target));
      return RawServer::answer("200 OK", "{}");
    }
    // Name and size are the same for each upload; the hash is the part a test varies.
    return RawServer::answer("200 OK", R"({"name":"k","size":3,"hash":")" + hash + "\"}");
  }
  std::string hash;
  std::mutex mutex;
  std::vector<std::string> deletions;
  // Declared last: its handler uses the members above, which are therefore built before it and
  // destroyed after it.
  RawServer raw;
};

TEST(VerifiedUpload, AnotherHashFailsAndTheCreatedObjectIsDeleted) {
  TempDir files;
  const std::string path = files.write("abc.txt", "abc");
  const std::string local = contentHashOf("abc");
  struct Case {
    const char* name;
    std::string serviceHash;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> deleted;
  };
  // Same length as "abc", so the size agrees and the hash alone gives the mismatch away.
  const std::string wrong = contentHashOf("abd");
  const Case cases[] = {
      {"the same hash", local, {"upload", path}, 0, "", {}},
      {"insert only: the object it made goes",
       wrong,
       {"upload", path},
       1,
       "bucketdesk-cli: abc.txt: the service stored different bytes: local " + local + ", service " + wrong +
           "; the object was deleted\n",
       {"abc.txt"}},
      // A replaced key may have held an object before; what is there now is not deleted.
      {"overwrite: the object stays",
       wrong,
       {"upload", path, "--key", "k", "--overwrite"},
       1,
       "bucketdesk-cli: k: the service stored different bytes: local " + local + ", service " + wrong + "\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row, so deletions of an earlier row cannot be counted.
    WrongHashService service(c.serviceHash);
    RunResult run = runCli(c.args, accountFor(service.address()));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(service.deleted(), c.deleted);
  }

  // A sync up that meets the mismatch for a key it created deletes it too.
  WrongHashService service(wrong);
  // The key is the prefix plus the name within the folder, "p/abc.txt", and must appear so in both
  // message and deletion.
  RunResult sync = runCli({"sync", files.path(), ":p/"}, accountFor(service.address()));
  EXPECT_EQ(sync.status, 1);
  // A substring here, since a sync may print other lines as well.
  EXPECT_THAT(sync.err, HasSubstr("bucketdesk-cli: sync p/abc.txt: the service stored different bytes: local " + local +
                                  ", service " + wrong + "; the object was deleted\n"));
  EXPECT_EQ(service.deleted(), std::vector<std::string>{"p/abc.txt"});
}

}  // namespace
}  // namespace bucketdesk::testing
