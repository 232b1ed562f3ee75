/*
 * Uploads into a sandbox process, then interrupts it or the upload and checks what remains. One
 * test restarts the process around a finished upload; the others send half a body over a raw
 * connection and then cut either the client or the sandbox. Both of those look at the staging
 * directory, the object directory and the listing, which must agree that nothing was stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandboxTesting.h"

namespace bucketdesk::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(Durability, ObjectsSurviveRestarts) {
  SandboxProcess sandbox;
  ASSERT_EQ(uploadAs(sandbox, "kept.txt", "kept across restarts").status, 200);
  struct Case {
    const char* name;
    bool hard;
  };
  const Case cases[] = {{"stopped with SIGTERM", false}, {"killed with SIGKILL", true}};
  // Both passes use one sandbox, so the second also shows that the object outlived the first
  // restart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.restart(c.hard);
    Listing listing = listingOf(sandbox);
    ASSERT_THAT(listing.rows, SizeIs(1));
    EXPECT_EQ(listing.rows[0].key, "kept.txt");
    // "kept across restarts" is 20 bytes long.
    EXPECT_EQ(listing.rows[0].fsize, "20");
  }
}

// The head and the first half of an upload with a 4 MiB file, over a raw connection.
void sendHalfAnUpload(const SandboxProcess& sandbox, RawConnection& connection) {
  Settings s = sandbox.settings();
  std::string body = uploadForm("cut-off", uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)),
                                std::string(4 << 20, 'h'));
  connection.send(uploadHead(sandbox, "multipart/form-data; boundary=cut-off", body.size()));
  connection.send(body.substr(0, body.size() / 2));
}

TEST(Durability, UploadCutOffHalfWayLeavesNothing) {
  SandboxProcess sandbox;
  {
    RawConnection connection(sandbox.address());
    sendHalfAnUpload(sandbox, connection);
    // Wait until a staged file exists; otherwise the check for an empty directory could pass
    // before the upload had begun.
    ASSERT_TRUE(eventually([&] { return !storedFiles(sandbox, "tmp").empty(); }));
  }  // the client hangs up
  EXPECT_TRUE(eventually([&] { return storedFiles(sandbox, "tmp").empty(); }));
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
  EXPECT_THAT(listingOf(sandbox).rows, IsEmpty());
  EXPECT_EQ(uploadAs(sandbox, "after.txt", "still serving").status, 200);
}

TEST(Durability, SandboxKilledMidUploadLeavesNothingOnceRestarted) {
  SandboxProcess sandbox;
  RawConnection connection(sandbox.address());
  sendHalfAnUpload(sandbox, connection);
  ASSERT_TRUE(eventually([&] { return !storedFiles(sandbox, "tmp").empty(); }));
  sandbox.stop(true);
  connection.close();
  sandbox.start();
  // Checked once, without polling: the staged file must be gone by the time start() returns.
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
  EXPECT_THAT(listingOf(sandbox).rows, IsEmpty());
}

}  // namespace
}  // namespace bucketdesk::testing
