#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "cliRun.h"
#include "storageUtils.h"

namespace bucketdesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The client's own token makers, to know what must never be shown.
class TokenMaker : public TStorageClient {
 public:
  using TStorageClient::GetAccessToken;
  using TStorageClient::GetuploadTokenToken;
  using TStorageClient::TStorageClient;
};

// The signature part of a token "AccessKey:signature[:policy]".
std::string signatureOf(const std::string& token) {
  auto first = token.find(':');
  auto second = token.find_first_of(":\n", first + 1);
  return token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Every signature the tool could have made with secret between from and to.
std::vector<std::string> signatures(const Settings& settings, const std::string& secret, std::int64_t from,
                                    std::int64_t to) {
  TokenMaker maker(settings.bucket, settings.accessKey, secret);
  maker.configure(settings);
  std::vector<std::string> found = {
      signatureOf(maker.GetAccessToken(settings.listHost.prefix() + "/list?bucket=" + settings.bucket))};
  for (std::int64_t now = from; now <= to; ++now) {
    maker.clock = [now] { return now; };
    found.push_back(signatureOf(maker.GetuploadTokenToken()));
  }
  return found;
}

// Every kind of run, with the trace on standard error as well: none shows a secret
// key, a signature or a token.
TEST(Secrets, NoRunShowsThem) {
  SandboxProcess sandbox;
  Settings settings = sandbox.settings();
  const std::string wrongSecret = "wrong-secret-0123456789abcdefghijklmnopq";
  TempDir dir;
  const std::string file = dir.write("a.txt", std::string(50000, 'a'));
  const std::string onlySecret = dir.write("only-secret.ini", "secret_key = " + settings.secretKey + "\n");
  ASSERT_EQ(chmod(onlySecret.c_str(), 0600), 0);
  const std::vector<std::string> trace = {"BUCKETDESK_TRACE=-"};
  const std::vector<std::string> wrong = {"BUCKETDESK_TRACE=-", "BUCKETDESK_SECRET_KEY=" + wrongSecret};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    bool terminal;
  };
  const Case cases[] = {
      {"list", {"list"}, trace, false},
      {"list --json", {"list", "--json"}, trace, false},
      {"upload", {"upload", file}, trace, false},
      {"upload on a terminal", {"upload", file}, trace, true},
      {"upload of a missing file", {"upload", dir.path() + "/absent"}, trace, false},
      {"list with a wrong secret", {"list"}, wrong, false},
      {"upload with a wrong secret", {"upload", file}, wrong, true},
      {"settings without the rest of the account", {"--config", onlySecret, "list"}, trace, false},
  };
  std::int64_t started = std::time(nullptr);
  std::vector<std::pair<std::string, std::string>> shown;  // case name, everything it printed
  for (const Case& c : cases) {
    std::vector<std::string> environment = sandboxEnvironment(sandbox, c.environment);
    RunResult run = c.terminal ? runCliOnTerminal(c.args, environment) : runCli(c.args, environment);
    shown.emplace_back(c.name, run.out + run.err);
  }
  std::int64_t ended = std::time(nullptr);

  std::vector<std::string> forbidden = {settings.secretKey, wrongSecret, settings.accessKey + ":"};
  for (const std::string& secret : {settings.secretKey, wrongSecret})
    for (std::string& signature : signatures(settings, secret, started - 2, ended + 2))
      forbidden.push_back(std::move(signature));
  for (const auto& [name, text] : shown) {
    SCOPED_TRACE(name);
    for (const std::string& secret : forbidden) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
