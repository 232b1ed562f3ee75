#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cliRun.h"
#include "storageUtils.h"
#include "testServer.h"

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

// A tool stopped by SIGABRT while it waits for an answer leaves no core that holds the
// secret key; the same run with BUCKETDESK_DEBUG_CORE=1 shows that the core would be
// there, and the search would find the key in it. Cores must go to the working folder
// (core_pattern "core..."); the test leaves the system's core_pattern as it is.
TEST(Secrets, NoCoreDumpHoldsTheSecretKey) {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core_pattern is \"" << pattern << "\": cores do not go to the working folder";
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  const std::string prefix = pattern.substr(0, pattern.find('%'));
  const std::string secret = "core-secret-7f3a9c1e5b2d8046ae91c3f7d25b0e64";

  struct Case {
    const char* name;
    bool debugCore;
  };
  const Case cases[] = {{"as shipped", false}, {"with BUCKETDESK_DEBUG_CORE=1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer silent([](AcceptedConnection& connection) {
      connection.readHead();
      connection.drain(std::chrono::seconds(10));  // no answer comes
    });
    TempDir dir;
    std::vector<std::string> environment = cleanEnvironment(
        {"BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=AK", "BUCKETDESK_SECRET_KEY=" + secret,
         "BUCKETDESK_LIST_HOST=" + silent.address()});
    if (c.debugCore) environment.push_back(std::string("BUCKETDESK_DEBUG_CORE=1"));
    RunResult run = runProgram(
        {"/bin/sh", "-c", "cd '" + dir.path() + "' && exec prlimit --core=unlimited -- '" + cliBinary() + "' list"},
        environment, "", [&](pid_t pid) {
          for (int i = 0; i < 500 && silent.received().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::kill(pid, SIGABRT);
        });
    EXPECT_EQ(run.status, 128 + SIGABRT) << run.err;
    std::vector<std::string> cores;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(prefix)) cores.push_back(entry.path().string());
    bool secretFound = false;
    for (const std::string& core : cores) {
      std::ifstream file(core, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(file), {}};
      secretFound = secretFound || bytes.find(secret) != std::string::npos;
    }
    if (c.debugCore) {
      if (cores.empty()) GTEST_SKIP() << "no core was written even when allowed (a container's limits?)";
      EXPECT_TRUE(secretFound) << "the search finds the key in a core that holds it";
    } else {
      EXPECT_TRUE(cores.empty());
      EXPECT_FALSE(secretFound);
    }
  }
}

}  // namespace
}  // namespace bucketdesk::testing
