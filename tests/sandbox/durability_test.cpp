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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.restart(c.hard);
    Listing listing = listingOf(sandbox);
    ASSERT_THAT(listing.rows, SizeIs(1));
    EXPECT_EQ(listing.rows[0].key, "kept.txt");
    EXPECT_EQ(listing.rows[0].fsize, "20");
  }
}

// Headers and the first half of an upload of size bytes, over a raw connection.
void sendHalfAnUpload(const SandboxProcess& sandbox, RawConnection& connection, std::size_t size) {
  Settings s = sandbox.settings();
  const std::string boundary = "cut-off-boundary";
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                     uploadToken(s.accessKey, s.secretKey, policyFor(s.bucket)) + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.bin\"\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  connection.send("POST / HTTP/1.1\r\nHost: " + sandbox.address() +
                  "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head);
  connection.send(std::string(size / 2, 'h'));
}

TEST(Durability, UploadCutOffHalfWayLeavesNothing) {
  SandboxProcess sandbox;
  {
    RawConnection connection(sandbox.address());
    sendHalfAnUpload(sandbox, connection, 4 << 20);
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
  sendHalfAnUpload(sandbox, connection, 4 << 20);
  ASSERT_TRUE(eventually([&] { return !storedFiles(sandbox, "tmp").empty(); }));
  sandbox.stop(true);
  connection.close();
  sandbox.start();
  EXPECT_THAT(storedFiles(sandbox, "tmp"), IsEmpty());
  EXPECT_THAT(storedFiles(sandbox, "objects"), IsEmpty());
  EXPECT_THAT(listingOf(sandbox).rows, IsEmpty());
}

}  // namespace
}  // namespace bucketdesk::testing
