// What the tool says when the service refuses: one text per failure in every command,
// with what to do about it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliRun.h"

namespace bucketdesk::testing {
namespace {

using ::testing::IsEmpty;

// A missing key (612, or 404 for a download), a key that exists (614) and a wrong
// secret (401): the status line as the service sent it, in each command's line.
TEST(Messages, TheStatusLineInEveryCommand) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string file = files.write("a.txt", "a");
  // These four commands build the state the table relies on. The upload gives no --key, so the
  // object takes the file's name, a.txt. The copy b.txt is the occupied destination for the
  // single-object 614 cases, and dir/a.txt with copies/a.txt makes the recursive copy collide. A
  // failed step ends the test here, since the later messages would then differ for the wrong
  // reason.
  ASSERT_EQ(runCli({"upload", file}, sandboxEnvironment(sandbox)).status, 0);
  ASSERT_EQ(runCli({"cp", "a.txt", "b.txt"}, sandboxEnvironment(sandbox)).status, 0);
  ASSERT_EQ(runCli({"cp", "a.txt", "dir/a.txt"}, sandboxEnvironment(sandbox)).status, 0);
  ASSERT_EQ(runCli({"cp", "a.txt", "copies/a.txt"}, sandboxEnvironment(sandbox)).status, 0);

  const std::string missing = "no such object in the bucket (HTTP/1.1 612 No Such Entry)\n";
  // Starts with a space because it follows the destination key, as in "cp a.txt: b.txt already
  // exists". The upload case spells out its own text, since there a colon follows the key.
  const std::string exists = " already exists in the bucket (HTTP/1.1 614 File Exists; use --overwrite to replace it)\n";
  // Ends with the parenthesis that request, upload and download each open. The access key is the
  // sandbox's real one, because the 401 cases replace only the secret.
  const std::string signedWith = "signed with the secret key from BUCKETDESK_SECRET_KEY: check that it belongs to "
                                 "access key " + sandbox.settings().accessKey + ")\n";
  const std::string request = "HTTP/1.1 401 Unauthorized (the request's signature does not match; " + signedWith;
  const std::string upload = "HTTP/1.1 401 Unauthorized (the upload token's signature does not match; " + signedWith;
  const std::string download = "HTTP/1.1 401 Unauthorized (" + signedWith;
  const std::string wrong = "BUCKETDESK_SECRET_KEY=wrong";
  const std::string p = "bucketdesk-cli: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    // The whole of standard error, compared exactly, so an additional line such as a retry notice
    // fails the case too.
    std::string err;
  };
  // All cases share one sandbox, which works because each command is refused and leaves the keys
  // as they were: the 614 mv keeps a.txt, which the 401 cases then name. A case that succeeded
  // could change what later ones meet. The files.write() call in the 614 upload runs while the
  // table is built, before the first case.
  const Case cases[] = {
      {"612 stat", {"stat", "nope"}, {}, p + "stat nope: " + missing},
      {"612 mv", {"mv", "nope", "x"}, {}, p + "mv nope: " + missing},
      {"612 cp", {"cp", "nope", "x"}, {}, p + "cp nope: " + missing},
      {"612 delete (a batch)", {"delete", "nope"}, {}, p + "delete nope: " + missing},
      {"404 get", {"get", "nope", "-o", files.path() + "/nope"}, {},
       p + "get nope: no such object in the bucket (HTTP/1.1 404 Not Found)\n"},
      {"404 get -o -", {"get", "nope", "-o", "-"}, {},
       p + "get nope: no such object in the bucket (HTTP/1.1 404 Not Found)\n"},
      {"614 upload", {"upload", files.write("other.txt", "other"), "--key", "b.txt"}, {}, p + "b.txt: already exists in the bucket (HTTP/1.1 614 "
                                                               "File Exists; use --overwrite to replace it)\n"},
      {"614 cp", {"cp", "a.txt", "b.txt"}, {}, p + "cp a.txt: b.txt" + exists},
      {"614 mv", {"mv", "a.txt", "b.txt"}, {}, p + "mv a.txt: b.txt" + exists},
      {"614 cp -r (a batch)", {"cp", "-r", "dir/", "copies/"}, {},
       p + "cp dir/a.txt: copies/a.txt" + exists + "copied 0 of 1 objects\n"},
      {"401 list", {"list"}, {wrong}, p + "listing failed: " + request},
      {"401 ls", {"ls"}, {wrong}, p + "listing failed: " + request},
      {"401 upload", {"upload", file}, {wrong}, p + "a.txt: " + upload},
      {"401 get", {"get", "a.txt", "-o", files.path() + "/got"}, {wrong}, p + "get a.txt: " + download},
      {"401 get -o -", {"get", "a.txt", "-o", "-"}, {wrong}, p + "get a.txt: " + download},
      {"401 get a folder", {"get", "dir/", "-o", files.path() + "/got"}, {wrong}, p + "get dir/: listing failed: " + request},
      {"401 stat", {"stat", "a.txt"}, {wrong}, p + "stat a.txt: " + request},
      {"401 delete (a batch)", {"delete", "a.txt"}, {wrong}, p + "delete a.txt: " + request},
      {"401 delete --prefix", {"delete", "--prefix", "dir/", "--force"}, {wrong}, p + "delete failed: " + request},
      {"401 mv", {"mv", "a.txt", "c.txt"}, {wrong}, p + "mv a.txt: " + request},
      {"401 cp", {"cp", "a.txt", "c.txt"}, {wrong}, p + "cp a.txt: " + request},
      {"401 cp -r", {"cp", "-r", "dir/", "elsewhere/"}, {wrong}, p + "cp failed: " + request},
      {"401 sync", {"sync", files.path(), ":s/"}, {wrong}, p + "sync failed: " + request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, sandboxEnvironment(sandbox, c.environment));
    // Status 1 stands for a refusal by the service, in single requests and batches alike.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    // Matters most for "-o -", where standard output carries the object: an error text there would
    // be taken for its bytes.
    EXPECT_THAT(run.out, IsEmpty());
  }
}

}  // namespace
}  // namespace bucketdesk::testing
