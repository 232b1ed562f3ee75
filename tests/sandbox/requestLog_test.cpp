#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "sandboxTesting.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

TEST(RequestLog, OneLinePerRequestWithoutCredentials) {
  SandboxProcess sandbox;
  Settings s = sandbox.settings();
  TempDir files;
  TStorageClient client(s);
  client.upload(files.write("logged.txt", "logged"));
  ASSERT_NE(client.listFiles(s.bucket), "error");
  std::string refusedToken = uploadToken(s.accessKey, "wrong", policyFor(s.bucket));
  MultipartForm refused;
  refused.addField("token", refusedToken);
  refused.addFile("file", files.write("refused.txt", "refused"));
  ASSERT_EQ(postForm(sandbox, refused).status, 401);
  ASSERT_EQ(postListing(sandbox, "bucket=" + s.bucket + "&prefix=logged", s.accessKey, "wrong").status, 401);

  // A request's line is written once its answer has gone out, so it may trail the answer
  // a little, and the lines of two requests answered on different threads may come in
  // either order.
  const std::string log = waitFor([&] { return sandbox.log(); },
                                  [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= 4; });
  std::istringstream lines(log);
  std::vector<std::string> requests;
  for (std::string line; std::getline(lines, line);) requests.push_back(line);
  EXPECT_THAT(requests, UnorderedElementsAre(ContainsRegex("^POST / 200 in=[0-9]+ out=[0-9]+ [0-9.]+ms$"),
                                             ContainsRegex("^POST /list 200 "), ContainsRegex("^POST / 401 "),
                                             ContainsRegex("^POST /list 401 ")))
      << log;

  // Neither the secret, nor a token or its parts, nor an Authorization value, nor the query.
  for (const std::string& secret :
       {s.secretKey, s.accessKey, refusedToken.substr(refusedToken.rfind(':') + 1), std::string("QBox"),
        std::string("prefix=logged"), std::string("bucket=")})
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

}  // namespace
}  // namespace bucketdesk::testing
