#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "account.h"
#include "errors.h"
#include "httpClient.h"
#include "multipartForm.h"
#include "sandboxProcess.h"

namespace bucketdesk {
namespace {

using ::testing::StartsWith;
using testing::SandboxProcess;

// An Account made from settings alone, with no client around it.
Account accountOf(const Settings& settings) {
  return {settings.bucket, settings.accessKey, settings.secretKey, settings.listHost, settings.uploadHost,
          settings.manageHost.value_or(settings.listHost), settings.downloadUrl, settings.tokenTtl,
          [] { return static_cast<std::int64_t>(std::time(nullptr)); }};
}

// The account's tokens and links, used by plain HTTP clients that ConnectionOptions made,
// are what the service takes; a wrong secret or a spent link is refused.
TEST(Account, ItsTokensAndLinksStandAlone) {
  SandboxProcess sandbox;
  const Account account = accountOf(sandbox.settings());
  const ConnectionOptions options;

  MultipartForm form;
  form.addField("token", account.uploadToken("", "{\"name\": $(key)}"));
  form.addField("key", "alone.txt");
  form.addFileContent("file", "alone.txt", "bytes of its own");
  auto upload = options.makeClient(options.maxUploadAnswer);
  EXPECT_EQ(upload->post(account.uploadHost.prefix() + "/", form), "{\"name\": \"alone.txt\"}");

  struct Case {
    const char* name;
    std::string secret;
    std::int64_t lifetime;
    std::string failure;  // "" when the link is taken
  };
  const Case cases[] = {
      {"a fresh link", account.secretKey, 60, ""},
      {"a spent link", account.secretKey, -10, "HTTP/1.1 401"},
      {"another secret", std::string(40, 'x'), 60, "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account signer = account;
    signer.secretKey = c.secret;
    auto download = options.makeClient();
    std::string got;
    BodySink sink;
    sink.data = [&got](const char* data, std::size_t length) { got.append(data, length); };
    const std::string url = signer.signedDownloadUrl("alone.txt", c.lifetime);
    if (c.failure.empty()) {
      download->get(url, sink);
      EXPECT_EQ(got, "bytes of its own");
    } else {
      try {
        download->get(url, sink);
        ADD_FAILURE() << "the link was taken";
      } catch (const HttpError& error) {
        EXPECT_THAT(error.what(), StartsWith(c.failure));
      }
    }
  }
}

}  // namespace
}  // namespace bucketdesk
