/*
 * Tests the tool's get and delete commands, mostly against a small HTTP service that runs inside
 * the test process and can break off an answer or change an object between two runs. Each test
 * gives that service its objects, passes its address to the tool through the environment, and
 * compares the status, the output, the saved files and at times the requests the service received.
 * A partial download is kept as NAME.part beside the destination, and several tests run the tool
 * twice to see what the second run makes of it. The last tests use the real sandbox and the
 * argument checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "cliRun.h"
#include "crypto.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The request target of a raw request head.
std::string targetOf(const std::string& head) {
  // Cuts out what stands between the first two blanks: "GET /x HTTP/1.1" has them at 3 and 6, so 2
  // characters from 4 on are taken. The head must have both.
  auto space = head.find(' ');
  return head.substr(space + 1, head.find(' ', space + 1) - space - 1);
}

// A service on a loopback port that serves objects by the path below /download/demo/
// (404 for others) and deletes the keys it holds (612 for others). It checks no
// signature: the library's tests do.
class FakeService {
 public:
  explicit FakeService(std::initializer_list<std::pair<const std::string, std::string>> objects)
      : objects(objects), raw([this](AcceptedConnection& c) { c.write(answer(c.readRequest())); }) {}

  // The tool's variables for this service, with the account given.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    // extra goes behind these, so a test can give one of them again with another value, as the
    // test without a download address does.
    std::vector<std::string> variables = {"BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=AK",
                                          "BUCKETDESK_SECRET_KEY=SK", "BUCKETDESK_LIST_HOST=" + raw.address(),
                                          "BUCKETDESK_DOWNLOAD_URL=http://" + raw.address() + "/download/demo",
                                          "BUCKETDESK_STALL_TIMEOUT=2"};
    variables.insert(variables.end(), extra.begin(), extra.end());
    return cleanEnvironment(variables);
  }
  std::vector<std::string> received() const { return raw.received(); }

  // Gives key new bytes, a new version of the object with an ETag of its own.
  void replace(const std::string& key, const std::string& bytes) {
    // The test's thread changes what the server's thread reads in answer(), hence the lock. The
    // version belongs to the whole service: after one replace() each object is answered with the
    // ETag "v2". A key not yet there is added.
    std::lock_guard lock(mutex);
    objects[key] = bytes;
    ++version;
  }

  // Set by the test and counted down on the server's thread. Only whole answers to downloads use
  // it up; a range, a 404 or a deletion is never cut.
  std::atomic<int> cutNext{0};  // answers still to break off half-way

 private:
  std::string answer(const std::string& request) {
    // Held for the whole answer, including the calls of erase(), so a replace() comes either
    // before or after a request and never within one.
    std::lock_guard lock(mutex);
    const std::string etag = "\"v" + std::to_string(version) + "\"";
    std::string target = targetOf(request);
    if (request.starts_with("POST /delete/")) {
      // "/delete/" has 8 characters; what follows is the encoded entry.
      if (!erase(target.substr(8))) return RawServer::answer("612 status code 612", R"({"error":"no such file or directory"})");
      return RawServer::answer("200 OK", "{}");
    }
    if (request.starts_with("POST /batch ")) {
      // op=/delete/ENTRY&op=...: one result per op.
      std::string body = request.substr(request.find("\r\n\r\n") + 4), results;
      bool all = true;
      // "op=/delete/" has 11 characters. For "op=/delete/QQ&op=/delete/Qg" the first "&" is at 13,
      // so the entry is the 2 characters from 11 on, and the next round starts at 14. The last op
      // has no "&", so end is the body's length and at then passes it, which ends the loop.
      for (std::size_t at = 0; at < body.size();) {
        std::size_t end = std::min(body.find('&', at), body.size());
        bool done = erase(body.substr(at + 11, end - at - 11));
        // erase() has been called before this line, so a miss does not keep the later entries from
        // being deleted, as all && erase(...) would.
        all = all && done;
        results += std::string(results.empty() ? "[" : ",") +
                   (done ? R"({"code":200})" : R"({"code":612,"data":{"error":"no such file or directory"}})");
        at = end + 1;
      }
      // 298 says that some operations failed; the tool then has to read the result of each one
      // from the array.
      return RawServer::answer(all ? "200 OK" : "298 status code 298", results + "]");
    }
    // "/download/demo/" has 15 characters. The query is not part of the key: in
    // "/download/demo/a.txt?e=1" the "?" is at 20, which leaves the 5 characters a.txt. Without a
    // "?" the length is huge and substr takes the rest.
    std::string key = target.substr(15, target.find('?') - 15);
    auto object = objects.find(key);
    if (!target.starts_with("/download/demo/") || object == objects.end())
      return RawServer::answer("404 Not Found", R"({"error":"no such file"})");
    std::string range, ifRange;
    for (const auto& [name, value] : headerLines(request)) {
      if (name == "Range") range = value;
      if (name == "If-Range") ifRange = value;
    }
    std::string bytes = object->second;
    // A range of another version than this one is answered with the whole object.
    if (!range.empty() && (ifRange.empty() || ifRange == etag)) {
      // "bytes=" has 6 characters and stoul stops at the "-", so "bytes=100000-" gives 100000. Of
      // 200000 bytes the answer is then "bytes 100000-199999/200000". An end after the "-" is not
      // read: the answer runs to the object's last byte.
      std::size_t from = std::stoul(range.substr(6));
      std::string rest = bytes.substr(from);
      return RawServer::answer("206 Partial Content", rest,
                               "Content-Range: bytes " + std::to_string(from) + "-" +
                                   std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()) +
                                   "\r\nETag: " + etag + "\r\n");
    }
    std::string whole = RawServer::answer("200 OK", bytes, "ETag: " + etag + "\r\n");
    if (cutNext > 0) {
      --cutNext;
      // The head stays that of the whole object and the last half of the body is missing, so
      // 200000 bytes end after 100000. That number comes back in the Range headers the tests look
      // for.
      return whole.substr(0, whole.size() - bytes.size() / 2);
    }
    return whole;
  }

  // Removes the object that entry names; false when there is none.
  bool erase(const std::string& entry) {
    // An entry is the base64 form of "bucket:key". The cut is at the first colon, so the key may
    // hold more of them. The caller holds the lock already; taking it again here would hang, as
    // std::mutex is not recursive.
    auto decoded = crypto::base64Decode(entry);
    return decoded && objects.erase(decoded->substr(decoded->find(':') + 1)) == 1;
  }

  std::mutex mutex;  // objects and version, read on the server's thread
  std::map<std::string, std::string> objects;
  // The first ETag is therefore "v1", which the test of --resume looks for in If-Range.
  int version = 1;
  // Declared last, so that it is made after the members its thread uses and destroyed before them.
  RawServer raw;
};

TEST(Get, SavesEachKeyAtItsSafePathAndReportsEachFailure) {
  FakeService service({{"a.txt", "first"}, {"dir/b.txt", "second"}, {"empty", ""}});
  TempDir dir;
  const std::string dest = dir.path() + "/new";

  // The missing key stands in the middle, so the two files after it show that a failure does not
  // stop the run; it only makes the status 1. The folder dest does not exist yet and is made.
  RunResult run = runCli({"get", "a.txt", "missing.txt", "dir/b.txt", "empty", "-o", dest}, service.environment());

  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, "bucketdesk-cli: get missing.txt: no such object in the bucket (HTTP/1.1 404 Not Found)\n");
  EXPECT_EQ(fileContents(dest + "/a.txt"), "first");
  EXPECT_EQ(fileContents(dest + "/dir/b.txt"), "second");
  // An object without bytes must still leave a file.
  EXPECT_TRUE(fs::is_regular_file(dest + "/empty"));
  EXPECT_FALSE(fs::exists(dest + "/missing.txt"));
  EXPECT_FALSE(fs::exists(dest + "/missing.txt.part"));

  // A second run finds both files there and leaves them.
  RunResult again = runCli({"get", "a.txt", "dir/b.txt", "-o", dest}, service.environment());
  EXPECT_EQ(again.status, 1);
  // One message for each key: the first refusal does not end the second run.
  EXPECT_EQ(lines(again.err).size(), 2u) << again.err;
  EXPECT_THAT(again.err, HasSubstr("bucketdesk-cli: get dir/b.txt: \"" + dest + "/dir/b.txt\" already exists"));
}

TEST(Get, DestinationForms) {
  FakeService service({{"dir/a.txt", "object bytes"}});
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "get dir/a.txt"
    std::string cwd;
    std::string saved;
  };
  fs::create_directory(dir.path() + "/folder");
  fs::create_directory(dir.path() + "/cwd");
  // A folder that exists gets the key's whole path below it, dir/a.txt. Any other name is the file
  // itself, and the key's folder is then not used.
  const Case cases[] = {
      {"a folder", {"-o", dir.path() + "/folder"}, "", dir.path() + "/folder/dir/a.txt"},
      {"a file name", {"-o", dir.path() + "/named.bin"}, "", dir.path() + "/named.bin"},
      {"a relative file name", {"-o", "rel.bin"}, dir.path() + "/cwd", dir.path() + "/cwd/rel.bin"},
      {"the current folder", {}, dir.path() + "/cwd", dir.path() + "/cwd/dir/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = "exec '" + cliBinary() + "' get dir/a.txt";
    for (const std::string& arg : c.args) command += " '" + arg + "'";
    // The shell is there to set the working folder, which the relative name and the missing -o
    // depend on. Rows without a cwd start in the temporary directory.
    RunResult run = runProgram({"/bin/sh", "-c", "cd '" + (c.cwd.empty() ? dir.path() : c.cwd) + "' && " + command},
                               service.environment());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fileContents(c.saved), "object bytes");
  }
}

TEST(Get, AnExistingFileIsKeptUnlessOverwriteIsGiven) {
  FakeService service({{"a.txt", "new"}});
  TempDir dir;
  const std::string existing = dir.write("a.txt", "old");

  RunResult kept = runCli({"get", "a.txt", "-o", dir.path()}, service.environment());
  EXPECT_EQ(kept.status, 1);
  // The whole message is compared, as it has to name the file and the option that would replace
  // it.
  EXPECT_EQ(kept.err, "bucketdesk-cli: get a.txt: \"" + existing +
                          "\" already exists; it was left as it was (use --overwrite to replace it)\n");
  EXPECT_EQ(fileContents(existing), "old");

  RunResult replaced = runCli({"get", "--overwrite", "a.txt", "-o", dir.path()}, service.environment());
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(fileContents(existing), "new");
}

TEST(Get, ACutDownloadIsResumedWhenAsked) {
  const std::string bytes(200000, 'r');
  FakeService service({{"big.bin", bytes}});
  // The first whole answer is cut and the service then behaves normally, so the second run can
  // finish.
  service.cutNext = 1;
  TempDir dir;

  // Tried once, as a run whose last retry was cut ends.
  auto once = service.environment();
  once.push_back("BUCKETDESK_RETRIES=1");
  RunResult cut = runCli({"get", "big.bin", "-o", dir.path()}, once);
  EXPECT_EQ(cut.status, 1);
  EXPECT_THAT(cut.err, StartsWith("bucketdesk-cli: get big.bin: "));
  EXPECT_THAT(cut.err, HasSubstr("big.bin.part"));
  EXPECT_THAT(cut.err, HasSubstr("(run the command again to continue)"));
  // The final name appears only with the complete object; until then the bytes are in
  // big.bin.part.
  EXPECT_FALSE(fs::exists(dir.path() + "/big.bin"));

  RunResult resumed = runCli({"get", "--resume", "big.bin", "-o", dir.path()}, service.environment());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(fileContents(dir.path() + "/big.bin"), bytes);
  EXPECT_FALSE(fs::exists(dir.path() + "/big.bin.part"));
  // The second run asks from byte 100000 on, the half that had arrived, and If-Range carries the
  // ETag of the first answer. So the version must have been kept between the two runs along with
  // the bytes.
  EXPECT_THAT(service.received().back(), HasSubstr("Range: bytes=100000-"));
  EXPECT_THAT(service.received().back(), HasSubstr("If-Range: \"v1\""));
}

// Without --resume, a NAME.part that an earlier download left goes on when it holds the
// object as it is now, and starts over when the object has changed; either is said.
// One that is not a plain file of the user's is replaced, never written through.
TEST(Get, AFoundPartIsContinuedOrStartedOver) {
  // The changed object is longer than the 100000 bytes already saved, so the range would still fit
  // it. Only the version tells that the old bytes do not belong to it.
  const std::string bytes(200000, 'r'), changed(150000, 'c');
  struct Case {
    const char* name;
    bool change;     // the object changes after the cut download
    bool planted;    // NAME.part is replaced by a link to another file
    std::string said;
    std::string saved;
    // 100000 bytes are 100000 / 1024 = 97.7 KiB. In the second row the tool does ask for the rest,
    // with If-Range "v1", but the service is at "v2" and sends the whole object, so asked is true
    // there too. In the third nothing is continued and nothing is said.
    bool asked;      // the last request asks for the rest, of the version the bytes are of
  } cases[] = {
      {"the same object", false, false, "continuing the earlier download (97.7 KiB already here)\n", bytes, true},
      {"a changed object", true, false,
       "the 97.7 KiB of an earlier download are not of the object as it is now; starting over\n", changed, true},
      {"a link in its place", false, true, "", bytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and directory for each row, so the version starts at 1 and no partial file is
    // left over.
    FakeService service({{"big.bin", bytes}});
    service.cutNext = 1;
    TempDir dir;
    // Tried once, so that the cut ends the run and leaves the partial file.
    RunResult cut = runCli({"get", "big.bin", "-o", dir.path()}, service.environment({"BUCKETDESK_RETRIES=1"}));
    ASSERT_EQ(cut.status, 1);
    ASSERT_TRUE(fs::exists(dir.path() + "/big.bin.part"));
    if (c.change) service.replace("big.bin", changed);
    const std::string outside = dir.write("outside.txt", "left alone");
    if (c.planted) {
      // The partial file has to go first, since a link cannot be made under a name that exists.
      fs::remove(dir.path() + "/big.bin.part");
      fs::create_symlink(outside, dir.path() + "/big.bin.part");
    }
    RunResult again = runCli({"get", "big.bin", "-o", dir.path()}, service.environment());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, c.said.empty() ? "" : "bucketdesk-cli: get big.bin: " + c.said);
    EXPECT_EQ(fileContents(dir.path() + "/big.bin"), c.saved);
    EXPECT_FALSE(fs::exists(dir.path() + "/big.bin.part"));
    // Had the tool written through the link, the object's bytes would be in this file.
    EXPECT_EQ(fileContents(outside), "left alone");
    EXPECT_EQ(service.received().back().find("Range: bytes=100000-") != std::string::npos, c.asked);
  }
}

// -o - writes the object to standard output, and nothing else there.
TEST(Get, ToStandardOutput) {
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. The line ends and the byte 0xff show whether the output is changed on its way.
  const std::string binary("\0\x01\xff\r\n text", 10);
  struct Case {
    const char* name;
    std::string key;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"an object", "bin", 0, binary, ""},
      {"an empty object", "empty", 0, "", ""},
      {"a missing key", "absent", 1, "",
       "bucketdesk-cli: get absent: no such object in the bucket (HTTP/1.1 404 Not Found)\n"},
  };
  FakeService service({{"bin", binary}, {"empty", ""}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli({"get", c.key, "-o", "-"}, service.environment());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // Cut short: what came went out, and the tool says the rest did not.
  service.cutNext = 1;
  const std::string big(100000, 'b');
  // big is a new key here, added to the two objects above.
  service.replace("big", big);
  RunResult cut = runCli({"get", "big", "-o", "-"}, service.environment());
  EXPECT_EQ(cut.status, 1);
  // How much of the half that was sent gets through is left open; it must only be less than the
  // object. Bytes already written to standard output cannot be taken back, so the status and the
  // message carry the failure.
  EXPECT_LT(cut.out.size(), big.size());
  EXPECT_THAT(cut.err, StartsWith("bucketdesk-cli: get big: "));
}

// Ctrl+C during a download stops it with status 130 and keeps the bytes for --resume.
TEST(Get, AnInterruptKeepsThePartialFile) {
  std::atomic<bool> halfSent{false};
  RawServer raw([&](AcceptedConnection& c) {
    c.readHead();
    // The head announces 200000 bytes and half of them follow, so the tool is left waiting in the
    // middle of the download.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'h'));
    halfSent = true;
    c.drain(std::chrono::seconds(10));  // the rest never comes
  });
  TempDir dir;
  // The stall time of 30 seconds is longer than the 10 the server holds the connection, so the
  // interrupt and not a stall ends the run.
  const auto environment = cleanEnvironment({"BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=AK",
                                             "BUCKETDESK_SECRET_KEY=SK", "BUCKETDESK_STALL_TIMEOUT=30",
                                             "BUCKETDESK_DOWNLOAD_URL=http://" + raw.address() + "/download/demo"});
  std::thread signaller;
  auto started = [&](pid_t pid) {
    // runCli() returns only when the tool has ended, so the waiting and the signal need a thread
    // of their own.
    signaller = std::thread([&, pid] {
      // Once the half that was sent is in the file.
      eventually([&] {
        // The file may not exist yet. With an error code file_size then returns its largest value,
        // which is not 100000, and the wait goes on.
        std::error_code unknown;
        return halfSent && fs::file_size(dir.path() + "/h.bin.part", unknown) == 100000;
      });
      ::kill(pid, SIGINT);
    });
  };
  RunResult run = runCli({"get", "h.bin", "-o", dir.path()}, environment, started);
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // test program.
  signaller.join();
  // 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_THAT(run.err, HasSubstr("bucketdesk-cli: interrupted"));
  EXPECT_FALSE(fs::exists(dir.path() + "/h.bin"));
  // The exact content can be expected because the signal was held back until all 100000 bytes were
  // in the file.
  EXPECT_EQ(fileContents(dir.path() + "/h.bin.part"), std::string(100000, 'h'));
}

TEST(Get, ShowsProgressOnATerminal) {
  FakeService service({{"p.bin", std::string(300000, 'p')}});
  TempDir dir;
  RunResult run = runCliOnTerminal({"get", "p.bin", "-o", dir.path()}, service.environment());
  EXPECT_EQ(run.status, 0) << run.out;
  // 300000 / 1024 is 293.0 KiB. The carriage return puts each new state over the last one on the
  // same line.
  EXPECT_THAT(run.out, HasSubstr("\rget p.bin: 293.0 KiB of 293.0 KiB, 100%"));
}

TEST(Get, WithoutADownloadAddressItSaysWhatToSet) {
  FakeService service({});
  TempDir dir;
  // The empty value comes after the service's own address and must count as not set. The status is
  // 2, as for wrong usage, and not 1, as for an object that failed.
  RunResult run = runCli({"get", "a.txt", "-o", dir.path()}, service.environment({"BUCKETDESK_DOWNLOAD_URL="}));
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("BUCKETDESK_DOWNLOAD_URL"));
}

TEST(Delete, DeletesEachKeyAndReportsEachFailure) {
  FakeService service({{"a.txt", "a"}, {"b.txt", "b"}});
  RunResult run = runCli({"delete", "a.txt", "gone.txt", "b.txt"}, service.environment());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  // The service sends no such phrase: the 612 is the code of one result inside the batch answer,
  // and the tool words it like a status line of its own. gone.txt stands between two keys that
  // exist, so the others have to be matched to their own results.
  EXPECT_EQ(run.err, "bucketdesk-cli: delete gone.txt: no such object in the bucket (HTTP/1.1 612 No Such Entry)\n");
  // The three keys go in one batch.
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_THAT(service.received()[0], StartsWith("POST /batch HTTP/1.1\r\n"));

  // The first run really removed a.txt, so deleting it again fails.
  RunResult again = runCli({"delete", "a.txt"}, service.environment());
  EXPECT_EQ(again.status, 1);
  RunResult none = runCli({"delete"}, service.environment());
  EXPECT_EQ(none.status, 2);
}

// The tool against the real sandbox: what it saves is what was stored, and a deleted
// object is gone from the listing and cannot be deleted again.
TEST(GetDelete, AgainstTheSandbox) {
  SandboxProcess sandbox;
  sandbox.seed(2, "seed/", 70000);
  TempDir dir;

  RunResult got = runCli({"get", "seed/0000000", "seed/0000001", "-o", dir.path()}, sandboxEnvironment(sandbox));
  EXPECT_EQ(got.status, 0) << got.err;
  // Seeded objects are zero bytes of the size given to seed().
  EXPECT_EQ(fileContents(dir.path() + "/seed/0000001"), std::string(70000, '\0'));

  // The same key twice: the first deletion succeeds and the second finds nothing, which gives one
  // message and the status 1.
  RunResult deleted = runCli({"delete", "seed/0000000", "seed/0000000"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(deleted.status, 1);
  EXPECT_EQ(deleted.err, "bucketdesk-cli: delete seed/0000000: no such object in the bucket (HTTP/1.1 612 No Such Entry)\n");
  RunResult listed = runCli({"list"}, sandboxEnvironment(sandbox));
  ASSERT_EQ(lines(listed.out).size(), 1u) << listed.out;
  EXPECT_THAT(listed.out, StartsWith("seed/0000001\t70000\t"));

  // The access key still comes from the sandbox's configuration and only the secret from the
  // variable. The message has to name both, so that the user knows which setting to look at.
  RunResult refused = runCli({"delete", "seed/0000001"}, sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=wrong"}));
  EXPECT_EQ(refused.err,
            "bucketdesk-cli: delete seed/0000001: HTTP/1.1 401 Unauthorized (the request's signature does not match; "
            "signed with the secret key from BUCKETDESK_SECRET_KEY: check that it belongs to access key " +
                sandbox.settings().accessKey + ")\n");
}

TEST(GetDelete, UsageErrors) {
  // Each row has the arguments and a part of the message. The message matters because the status
  // is 2 for all of them: an option for the wrong command, a missing or empty value, and
  // combinations that contradict each other. An empty --prefix is refused because it would match
  // every key.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"get"}, "get needs at least one KEY"},
      {{"delete", "a", "-o", "x"}, "option -o applies to get only"},
      {{"delete", "a", "--resume"}, "option --resume applies to get only"},
      {{"list", "--overwrite"}, "option --overwrite applies to upload, get, mv and cp only"},
      {{"get", "a", "-o"}, "option -o needs a file or folder"},
      {{"get", "a", "b", "-o", "-"}, "-o - (standard output) takes one KEY, without --resume or --overwrite"},
      {{"get", "a", "-o", "-", "--resume"}, "-o - (standard output) takes one KEY, without --resume or --overwrite"},
      {{"delete", "--prefix", ""}, "delete --prefix needs a prefix that is not empty; --all deletes every object"},
      {{"delete", "--prefix", "a/", "b"}, "delete takes KEYs or --prefix P, not both"},
      {{"delete", "--all", "--prefix", "a/"}, "delete --all deletes every object; leave out --prefix"},
      {{"delete", "a", "--force"}, "option --force applies to delete --prefix P and delete --all only"},
      {{"get", "a/", "--all"}, "option --all applies to delete only"},
      {{"get", "a", "--prefix", "p"}, "option --prefix applies to list and delete only"},
      {{"ls", "a", "b"}, "unexpected argument 'b'"},
      {{"ls", "--prefix", "a"}, "ls takes its PREFIX as an argument, not --prefix"},
      {{"ls", "--delimiter", "-"}, "option --delimiter applies to list only"},
      {{"list", "--delimiter", ""}, "option --delimiter needs a delimiter of one or more characters"},
      {{"delete", "a", "--json"}, "option --json applies to list and ls only"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    // No bucket or account is passed, so the complaint has to be about the arguments and not about
    // the missing settings.
    RunResult run = runCli(args, cleanEnvironment());
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(message));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
