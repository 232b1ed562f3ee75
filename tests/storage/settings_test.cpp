/*
 * Runs the settings loader and saver against ini files in a temporary folder and checks what each
 * key reads as, where its value came from and which error text a bad one gives. The fixture clears
 * the environment before a test and restores it afterwards, so a test sets up its input with
 * writeConfig or setenv, calls loadSettings and compares the fields. Values are layered key by
 * key: environment, chosen profile, default profile, system files, built-in default. The tests
 * that save, remove or promote a profile load the file again, so they check the written text
 * through the same reader. Several tests change one file or variable step by step, and their
 * statements depend on that order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <optional>
#include <vector>
#include <string>

#include "errors.h"
#include "sandboxProcess.h"
#include "settings.h"
#include "storageUtils.h"

namespace bucketdesk {
namespace {

using testing::TempDir;

// Every variable the loader reads, cleared for each test and restored afterwards.
const char* const kVariables[] = {
    "BUCKETDESK_CONFIG",      "BUCKETDESK_BUCKET",      "BUCKETDESK_ACCESS_KEY",      "BUCKETDESK_SECRET_KEY",
    "BUCKETDESK_LIST_HOST",   "BUCKETDESK_UPLOAD_HOST", "BUCKETDESK_UPLOAD_FILE",     "BUCKETDESK_CONNECT_TIMEOUT",
    "BUCKETDESK_STALL_TIMEOUT", "BUCKETDESK_TOKEN_TTL", "BUCKETDESK_MAX_LIST_ANSWER", "BUCKETDESK_MAX_UPLOAD_ANSWER",
    "BUCKETDESK_MANAGE_HOST", "BUCKETDESK_DOWNLOAD_URL",
    "XDG_CONFIG_HOME",        "XDG_CONFIG_DIRS",        "BUCKETDESK_RETRIES",         "BUCKETDESK_PROFILE",
    "BUCKETDESK_JOBS",        "BUCKETDESK_CLASSIC_WINDOW", "BUCKETDESK_BWLIMIT",
};

// Shared ground for the tests: an empty configuration folder and a cleared environment. Tests may
// set the listed variables freely, because TearDown undoes it. A variable the loader starts to
// read must be added to kVariables, or the developer's own value would leak into the results.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid once the environment changes. Variables that were not set are not recorded, so
      // TearDown leaves them unset.
      if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
      unsetenv(name);
    }
    // Makes the default settings file resolve to bucketdesk/bucketdesk.ini inside the temporary
    // folder, which is why tests write to that relative name.
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    // The machine's own system files stay out of the tests.
    setenv("XDG_CONFIG_DIRS", (home.path() + "/no-system").c_str(), 1);
  }
  // Clears the whole list first, because a test may have set a variable that had no value before
  // and so has no entry in saved. Only then are the old values put back.
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  }
  // Writes a file below the temporary folder and returns its full path, which tests compare with
  // the paths in error messages. The mode is set with chmod so that the umask has no say in it.
  // The default of 0600 matters: a user file holding a secret is refused when group or others may
  // read it.
  std::string writeConfig(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = home.write(name, text);
    chmod(path.c_str(), mode);
    return path;
  }

  TempDir home;
  // Name and value of each listed variable that was set when the test began.
  std::vector<std::pair<std::string, std::string>> saved;
};

// With no file and no variable, loading succeeds and gives built-in values; a missing default file
// is no error. An absent bucket reads as an empty string and is not reported until requireAccount
// is called.
TEST_F(SettingsTest, DefaultsWithoutAnyFile) {
  Settings s = loadSettings();
  EXPECT_EQ(s.bucket, "");
  EXPECT_EQ(s.listHost.prefix(), "http://127.0.0.1:9400");
  EXPECT_EQ(s.uploadHost.prefix(), "http://127.0.0.1:9400");
  EXPECT_EQ(s.uploadFile, "d:\\tt.txt");
  EXPECT_EQ(s.connectTimeout, 30);
  EXPECT_EQ(s.stallTimeout, 60);
  EXPECT_EQ(s.tokenTtl, 3600);
  // Limits are in bytes: 64 << 20 is 67108864 and 1 << 20 is 1048576.
  EXPECT_EQ(s.maxListAnswer, 64 << 20);
  EXPECT_EQ(s.maxUploadAnswer, 1 << 20);
  EXPECT_EQ(defaultConfigPath(), home.path() + "/bucketdesk/bucketdesk.ini");
  EXPECT_EQ(s.sendRate, 0) << "no cap";
  EXPECT_EQ(s.receiveRate, 0);
}

TEST_F(SettingsTest, BandwidthLimitUpAndDown) {
  // The part before the colon is the send rate, the part after it the receive rate. Units are
  // powers of 1024, so 4M is 4194304 and 512K is 524288 bytes.
  writeConfig("bucketdesk/bucketdesk.ini", "bwlimit = 4M:512K\n");
  Settings s = loadSettings();
  EXPECT_EQ(s.sendRate, 4 << 20);
  EXPECT_EQ(s.receiveRate, 512 << 10);
  // A single rate counts for both directions. The variable replaces the file's pair as a whole:
  // the receive rate becomes 1048576 and does not stay at the file's 512K.
  setenv("BUCKETDESK_BWLIMIT", "1M", 1);
  s = loadSettings();
  EXPECT_EQ(s.sendRate, 1 << 20) << "the environment wins";
  EXPECT_EQ(s.receiveRate, 1 << 20);
}

// Saving writes the limit, or takes it out; a profile without a limit under a default
// profile with one says so with 0.
TEST_F(SettingsTest, SavingWritesTheBandwidthLimit) {
  const std::string path = writeConfig("bucketdesk/bucketdesk.ini", "bucket = b\nbwlimit = 4M\n[profile work]\nbucket = w\n");
  // The rows run in order on one file, each starting from what the row before saved. That is why
  // work still reads 0 in the third row, although the default then has a limit of 2M: the second
  // row wrote that 0.
  struct Case {
    const char* name;
    const char* profile;
    std::int64_t send, receive;
    // What the default profile and work read afterwards (send rates).
    std::int64_t defaultSend, workSend;
  } cases[] = {
      {"a limit of its own for the profile", "work", 1 << 20, 512 << 10, 4 << 20, 1 << 20},
      {"no limit for the profile under a default one", "work", 0, 0, 4 << 20, 0},
      {"another limit for the default", "", 2 << 20, 2 << 20, 2 << 20, 0},
      {"no limit for the default", "", 0, 0, 0, 0},
  };
  // In the second row the difference between 0 and an absent key shows. If saving just dropped the
  // key from the work section, work would inherit 4M from the default profile; the expected 0
  // means that no limit has to be written out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty name in the table stands for the default profile and is turned into no profile at
    // all here. The check after saving passes the empty name as it is, and it must read the
    // default profile too.
    Settings s = loadSettings(std::nullopt, {}, *c.profile ? std::optional<std::string>(c.profile) : std::nullopt);
    s.sendRate = c.send;
    s.receiveRate = c.receive;
    saveSettings(s, path);
    EXPECT_EQ(loadSettings(std::nullopt, {}, c.profile).receiveRate, c.receive);
    EXPECT_EQ(loadSettings().sendRate, c.defaultSend);
    EXPECT_EQ(loadSettings(std::nullopt, {}, "work").sendRate, c.workSend);
  }
}

// Keys ahead of the first section and keys under [General] form one set: bucket and access_key
// come from the top, the rest from the section, and requireAccount finds all three account values.
TEST_F(SettingsTest, ReadsTheDefaultFileAtTopLevelAndUnderGeneral) {
  writeConfig("bucketdesk/bucketdesk.ini",
              "bucket = photos\naccess_key = AK\n[General]\nsecret_key = SK\nlist_host = https://list.test\n"
              "upload_host = up.test:81\nupload_file = /tmp/x.bin\nconnect_timeout = 5\nstall_timeout = 7\n"
              "token_ttl = 60\nmax_list_answer = 1000000\nmax_upload_answer = 2048\n");
  Settings s = loadSettings();
  EXPECT_EQ(s.bucket, "photos");
  EXPECT_EQ(s.accessKey, "AK");
  EXPECT_EQ(s.secretKey, "SK");
  EXPECT_EQ(s.listHost.prefix(), "https://list.test");
  EXPECT_EQ(s.uploadHost.prefix(), "http://up.test:81");
  EXPECT_EQ(s.uploadHost.hostPort, "up.test:81");
  EXPECT_EQ(s.uploadFile, "/tmp/x.bin");
  EXPECT_EQ(s.connectTimeout, 5);
  EXPECT_EQ(s.stallTimeout, 7);
  EXPECT_EQ(s.tokenTtl, 60);
  EXPECT_EQ(s.maxListAnswer, 1000000);
  EXPECT_EQ(s.maxUploadAnswer, 2048);
  EXPECT_NO_THROW(s.requireAccount());
}

// Builds up the order of precedence step by step, leaving earlier variables set so that each new
// source has something to beat.
TEST_F(SettingsTest, EnvironmentWinsOverFileAndNamedFileOverDefault) {
  writeConfig("bucketdesk/bucketdesk.ini", "bucket = from-default\n");
  std::string named = writeConfig("named.ini", "bucket = from-named\naccess_key = AK-file\n");
  setenv("BUCKETDESK_CONFIG", named.c_str(), 1);
  EXPECT_EQ(loadSettings().bucket, "from-named");
  // The environment wins for single keys and does not replace the file: bucket now comes from the
  // variable, while access_key is still read from named.ini.
  setenv("BUCKETDESK_BUCKET", "from-env", 1);
  Settings s = loadSettings();
  EXPECT_EQ(s.bucket, "from-env");
  EXPECT_EQ(s.accessKey, "AK-file");
  // An explicit file (the tool's --config) wins over BUCKETDESK_CONFIG.
  std::string other = writeConfig("other.ini", "access_key = AK-other\n");
  EXPECT_EQ(loadSettings(other).accessKey, "AK-other");
}

TEST_F(SettingsTest, MissingAccountValuesAreNamedWithWhereToSetThem) {
  std::string path = writeConfig("c.ini", "access_key = AK\n");
  // Loading an incomplete account does not throw, so callers that need no account can still use
  // the settings. The check is made by requireAccount.
  Settings s = loadSettings(path);
  try {
    s.requireAccount();
    FAIL() << "accepted";
  } catch (const SettingsError& e) {
    // The whole text is compared. Missing values appear three times in the same order, as words,
    // as file keys and as variables, and the access key is left out because the file supplies it.
    // The path shown is that of the file loaded.
    EXPECT_STREQ(e.what(),
                 ("Missing settings: bucket, secret key. Set bucket = ..., secret_key = ... in " + path +
                  ", or the environment variables BUCKETDESK_BUCKET, BUCKETDESK_SECRET_KEY")
                     .c_str());
  }
}

TEST_F(SettingsTest, RefusesASecretThatOthersMayRead) {
  // Read permission for either the group (0640) or others (0604) is enough for a refusal. The
  // owner's write permission does not matter, so 0400 passes like 0600.
  const std::pair<mode_t, bool> cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}};
  for (const auto& [mode, accepted] : cases) {
    // The mode is printed in decimal in a failure message: 0640 shows as 416, 0604 as 388.
    SCOPED_TRACE(mode);
    std::string path = writeConfig("secret.ini", "secret_key = SK\n", mode);
    if (accepted) {
      EXPECT_EQ(loadSettings(path).secretKey, "SK");
      continue;
    }
    try {
      loadSettings(path);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      // The message must contain a command the user can run, with the path of the refused file.
      EXPECT_NE(std::string(e.what()).find("chmod 600 " + path), std::string::npos) << e.what();
    }
  }
  // Without a secret in it the file may be shared.
  EXPECT_EQ(loadSettings(writeConfig("public.ini", "bucket = b\n", 0644)).bucket, "b");
}

// Each row puts one bad value into an otherwise empty environment and looks for a part of the
// message, so wording around that part may change without breaking the test.
TEST_F(SettingsTest, UnusableValuesAreReported) {
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    const char* message;
  } cases[] = {
      {"timeout not a number", "BUCKETDESK_STALL_TIMEOUT", "soon", "stall_timeout must be a whole number"},
      {"timeout zero", "BUCKETDESK_CONNECT_TIMEOUT", "0", "connect_timeout must be a whole number"},
      {"answer limit zero", "BUCKETDESK_MAX_LIST_ANSWER", "0", "max_list_answer must be a whole number of bytes above 0"},
      {"answer limit with a unit", "BUCKETDESK_MAX_UPLOAD_ANSWER", "1MiB",
       "max_upload_answer must be a whole number of bytes above 0, not \"1MiB\""},
      {"host with a path", "BUCKETDESK_LIST_HOST", "http://h.test/list", "must be host[:port] or a URL without a path"},
      {"unknown scheme", "BUCKETDESK_UPLOAD_HOST", "ftp://h.test", "must use http:// or https://"},
      {"manage host with a path", "BUCKETDESK_MANAGE_HOST", "h.test/x", "must be host[:port] or a URL without a path"},
      {"download address without scheme", "BUCKETDESK_DOWNLOAD_URL", "h.test/download/b", "(download_url)"},
      {"download address with a query", "BUCKETDESK_DOWNLOAD_URL", "http://h.test/d?x=1", "without a query"},
      {"rate without a unit we know", "BUCKETDESK_BWLIMIT", "4X", "bwlimit: \"4X\" has an unknown unit"},
      {"classic window neither true nor false", "BUCKETDESK_CLASSIC_WINDOW", "maybe",
       "classic_window must be true or false, not \"maybe\" (set in BUCKETDESK_CLASSIC_WINDOW)"},
      {"named file missing", "BUCKETDESK_CONFIG", "/nonexistent/bucketdesk.ini", "Cannot read the settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row sets the path of the settings file itself. A file named explicitly must exist,
    // unlike the default file, whose absence is accepted.
    setenv(c.variable, c.value, 1);
    try {
      loadSettings();
      // ADD_FAILURE records the failure and goes on, where FAIL would leave the test and skip the
      // remaining rows.
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Without this the bad value would still be there for the next row, and its error could hide
    // the one that row expects.
    unsetenv(c.variable);
  }
}

// The window's face: off by default; the file's choice, the environment's over it.
TEST_F(SettingsTest, ClassicWindowSwitch) {
  EXPECT_FALSE(loadSettings().classicWindow);
  struct Case {
    const char* name;
    const char* file;      // the settings file's value; empty: not set there
    const char* variable;  // BUCKETDESK_CLASSIC_WINDOW; empty: not set
    bool classic;
  } cases[] = {
      {"file true", "true", "", true},
      {"file yes in capitals", "YES", "", true},
      {"file false", "false", "", false},
      {"variable 1", "", "1", true},
      {"variable 0 over file true", "true", "0", false},
      {"variable on over file off", "off", "on", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without a file value still writes an empty file, since the choice of the row before
    // would otherwise remain. In the row "variable 1" this makes sure that the true comes from the
    // variable.
    writeConfig("bucketdesk/bucketdesk.ini", *c.file ? std::string("classic_window = ") + c.file + "\n" : "");
    // An empty string in the table leaves the variable unset; it is not set to an empty value.
    if (*c.variable) setenv("BUCKETDESK_CLASSIC_WINDOW", c.variable, 1);
    EXPECT_EQ(loadSettings().classicWindow, c.classic);
    unsetenv("BUCKETDESK_CLASSIC_WINDOW");
  }
}

TEST_F(SettingsTest, EndpointForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:9400", "http://127.0.0.1:9400"},
      {"http://list.test", "http://list.test"},
      {"HTTPS://list.test:8443/", "https://list.test:8443"},
      {"  host.test  ", "http://host.test"},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Endpoint::parse(text).prefix(), prefix);
  }
}

// The delete endpoint falls back to the listing host; the download address has no default.
TEST_F(SettingsTest, ManageHostAndDownloadAddress) {
  Settings s = loadSettings(writeConfig("a.ini", "list_host = list.test:81\n"));
  // The loader leaves the delete endpoint unset and does not copy the listing host into it. The
  // fallback is made in configure, so code that reads Settings directly has to handle the empty
  // case itself.
  EXPECT_FALSE(s.manageHost.has_value());
  EXPECT_EQ(s.downloadUrl, "");
  TStorageClient client("b", "AK", "SK");
  client.configure(s);
  EXPECT_EQ(client.manageHost.prefix(), "http://list.test:81");

  // The variable beats download_url in b.ini, while manage_host still comes from that file. Unlike
  // an endpoint, the download address keeps its path; the scheme is put in lower case and the
  // trailing slash removed.
  setenv("BUCKETDESK_DOWNLOAD_URL", "HTTPS://files.test:8443/download/b/", 1);
  s = loadSettings(writeConfig("b.ini", "manage_host = https://manage.test\ndownload_url = http://ignored.test/x\n"));
  EXPECT_EQ(s.manageHost->prefix(), "https://manage.test");
  EXPECT_EQ(s.downloadUrl, "https://files.test:8443/download/b");
}

// The system files (XDG_CONFIG_DIRS) come after the user's file and give hosts and
// timeouts only: an account or a secret there is never read, even from a file anyone may read.
TEST_F(SettingsTest, SystemFilesGiveHostsAndTimeoutsOnly) {
  const std::string first = home.path() + "/site";
  const std::string second = home.path() + "/vendor";
  // The middle entry is a relative path and is skipped. The others keep their order, which decides
  // who wins when both files set a key.
  setenv("XDG_CONFIG_DIRS", (first + ":relative/ignored:" + second).c_str(), 1);
  EXPECT_EQ(systemConfigPaths(), (std::vector<std::string>{first + "/bucketdesk/bucketdesk.ini",
                                                           second + "/bucketdesk/bucketdesk.ini"}));
  // This file sets both permitted and forbidden keys. It holds a secret with mode 0644, which
  // would make a user's file fail to load; here the key is ignored and loading goes on.
  writeConfig("site/bucketdesk/bucketdesk.ini",
              "bucket = system-bucket\naccess_key = SYSTEM-AK\nsecret_key = SYSTEM-SK\n"
              "download_url = http://system.test/download/b\nupload_file = /etc/passwd\nretries = 9\n"
              "[General]\nlist_host = https://list.site.test\nupload_host = up.site.test\nconnect_timeout = 7\n",
              0644);
  writeConfig("vendor/bucketdesk/bucketdesk.ini",
              "list_host = list.vendor.test\nmanage_host = manage.vendor.test\nstall_timeout = 11\n"
              "secret_key = VENDOR-SK\n",
              0644);

  // There is no user file yet, so any value that differs from the built-in default comes from a
  // system file.
  Settings s = loadSettings();
  EXPECT_EQ(s.bucket, "");
  EXPECT_EQ(s.accessKey, "");
  EXPECT_EQ(s.secretKey, "");
  EXPECT_EQ(s.downloadUrl, "");
  EXPECT_EQ(s.uploadFile, kDefaultUploadFile);
  // The built-in value; the 9 in the first system file is not taken, because retries is neither a
  // host nor a timeout.
  EXPECT_EQ(s.retries, 5);
  // Stays empty although two system files were read: it names the user's settings file, and none
  // exists here.
  EXPECT_EQ(s.configFile, "");
  EXPECT_EQ(s.listHost.prefix(), "https://list.site.test");  // the first folder wins
  EXPECT_EQ(s.uploadHost.prefix(), "http://up.site.test");
  ASSERT_TRUE(s.manageHost.has_value());
  // The second folder fills in what the first leaves unset. It supplies manage_host and
  // stall_timeout, but its list_host loses to the first folder's.
  EXPECT_EQ(s.manageHost->prefix(), "http://manage.vendor.test");
  EXPECT_EQ(s.connectTimeout, 7);
  EXPECT_EQ(s.stallTimeout, 11);

  // The user's file wins over the system's, the environment over both.
  writeConfig("bucketdesk/bucketdesk.ini", "bucket = mine\nsecret_key = SK\nupload_host = up.mine.test\nconnect_timeout = 3\n");
  setenv("BUCKETDESK_LIST_HOST", "list.env.test", 1);
  // One load now mixes four sources: list_host from the variable, upload_host and connect_timeout
  // 3 from the user's file, stall_timeout 11 from the second system file, and the rest built in.
  s = loadSettings();
  EXPECT_EQ(s.bucket, "mine");
  EXPECT_EQ(s.secretKey, "SK");
  EXPECT_EQ(s.uploadHost.prefix(), "http://up.mine.test");
  EXPECT_EQ(s.listHost.prefix(), "http://list.env.test");
  EXPECT_EQ(s.connectTimeout, 3);
  EXPECT_EQ(s.stallTimeout, 11);
  // The variable has to go before the bad list_host further down is tried, since it would take
  // precedence over the file's value.
  unsetenv("BUCKETDESK_LIST_HOST");

  // A bad value there names the system file it stands in.
  const std::string broken = writeConfig("site/bucketdesk/bucketdesk.ini", "stall_timeout = soon\n", 0644);
  // The user's file sets neither stall_timeout nor list_host, so the lookup gets as far as the
  // broken system file in both checks.
  try {
    loadSettings();
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("stall_timeout must be a whole number of seconds above 0, not \"soon\" (set in " +
                                         broken + ")"),
              std::string::npos)
        << e.what();
  }
  // Replaces the same file, so broken still holds the right path for the second message.
  writeConfig("site/bucketdesk/bucketdesk.ini", "list_host = list.site.test/x\n", 0644);
  try {
    loadSettings();
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("(list_host, set in " + broken + ")"), std::string::npos) << e.what();
  }
}

// Two accounts and three buckets in one file: the top level is the default profile.
constexpr const char* kProfiles =
    "bucket = photos\naccess_key = AK\nsecret_key = SK\nlist_host = list.test\njobs = 2\n"
    "[profile work]\nbucket = reports\njobs = 8\n"
    "[General]\nupload_host = up.test\n"
    "[ profile  spaced out ]\nbucket = spaced\n"
    "[profile private]\naccess_key = AK-private\nsecret_key = SK-private\nbucket = holidays\n"
    "list_host = https://list.private.test\n"
    "[profiles]\nbucket = not-a-profile\n";

TEST_F(SettingsTest, AProfileTakesEachMissingKeyFromTheDefault) {
  const std::string path = writeConfig("bucketdesk/bucketdesk.ini", kProfiles);
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    const char* bucket;
    const char* accessKey;
    const char* secretKey;
    const char* listHost;
    const char* uploadHost;
    int jobs;
  } cases[] = {
      {"the default profile", std::nullopt, "photos", "AK", "SK", "http://list.test", "http://up.test", 2},
      {"its own bucket and jobs", "work", "reports", "AK", "SK", "http://list.test", "http://up.test", 8},
      {"its own account and host", "private", "holidays", "AK-private", "SK-private", "https://list.private.test",
       "http://up.test", 2},
      {"a name with spaces", "spaced out", "spaced", "AK", "SK", "http://list.test", "http://up.test", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = loadSettings(std::nullopt, {}, c.profile);
    // The default profile is reported as an empty name.
    EXPECT_EQ(s.profile, c.profile.value_or(""));
    EXPECT_EQ(s.bucket, c.bucket);
    EXPECT_EQ(s.accessKey, c.accessKey);
    EXPECT_EQ(s.secretKey, c.secretKey);
    // An inherited secret counts as coming from the file, just like one in the profile's own
    // section.
    EXPECT_EQ(s.secretFrom, Settings::SecretFrom::File);
    EXPECT_EQ(s.listHost.prefix(), c.listHost);
    EXPECT_EQ(s.uploadHost.prefix(), c.uploadHost);
    EXPECT_EQ(s.jobs, c.jobs);
    EXPECT_EQ(s.configFile, path);
  }
  // Names come in file order with their blanks tidied: "[ profile  spaced out ]" gives "spaced
  // out". Neither [General] nor [profiles] counts as a profile. For a missing file the list is
  // empty and nothing is thrown.
  EXPECT_EQ(profileNames(path), (std::vector<std::string>{"work", "spaced out", "private"}));
  EXPECT_EQ(profileNames(home.path() + "/missing.ini"), std::vector<std::string>{});

  // A bad value names the profile's section it stands in.
  const std::string broken = writeConfig("broken.ini", "jobs = 2\n[profile work]\njobs = many\n");
  try {
    // The default's jobs = 2 is valid, but the profile's own value is the one used, and a bad one
    // is reported without falling back to the default.
    loadSettings(broken, {}, "work");
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("not \"many\" (set in " + broken + " [profile work])"), std::string::npos)
        << e.what();
  }
}

TEST_F(SettingsTest, TheEnvironmentPicksAProfileAndWinsOverIt) {
  writeConfig("bucketdesk/bucketdesk.ini", kProfiles);
  setenv("BUCKETDESK_PROFILE", "private", 1);
  EXPECT_EQ(loadSettings().bucket, "holidays");
  // The caller's profile (the tool's --profile) wins over the variable.
  EXPECT_EQ(loadSettings(std::nullopt, {}, "work").bucket, "reports");
  setenv("BUCKETDESK_BUCKET", "from-env", 1);
  setenv("BUCKETDESK_JOBS", "16", 1);
  setenv("BUCKETDESK_SECRET_KEY", "SK-env", 1);
  // The profile still comes from BUCKETDESK_PROFILE. Single variables then override it: bucket,
  // jobs and the secret are the environment's, while the access key remains the profile's
  // AK-private.
  Settings s = loadSettings();
  EXPECT_EQ(s.profile, "private");
  EXPECT_EQ(s.bucket, "from-env");
  EXPECT_EQ(s.jobs, 16);
  EXPECT_EQ(s.accessKey, "AK-private");
  EXPECT_EQ(s.secretKey, "SK-env");
  EXPECT_EQ(s.secretFrom, Settings::SecretFrom::Environment);
  // The keyring is asked for the profile's own access key.
  unsetenv("BUCKETDESK_SECRET_KEY");
  // Records each lookup, so the comparison below also fails if the keyring is asked twice or for
  // the default's AK.
  std::vector<std::string> asked;
  // The private section has a secret_key of its own, SK-private, yet the result is the one from
  // this callback. A secret found in the keyring therefore wins over the one in the file.
  s = loadSettings(std::nullopt, [&](const std::string& accessKey) -> std::optional<std::string> {
    asked.push_back(accessKey);
    return "SK-kept-" + accessKey;
  });
  EXPECT_EQ(asked, std::vector<std::string>{"AK-private"});
  EXPECT_EQ(s.secretKey, "SK-kept-AK-private");
  EXPECT_EQ(s.secretFrom, Settings::SecretFrom::Keyring);
}

TEST_F(SettingsTest, AnUnknownProfileNamesTheFileAndItsProfiles) {
  const std::string withProfiles = writeConfig("with.ini", kProfiles);
  const std::string without = writeConfig("without.ini", "bucket = b\n[General]\njobs = 3\n");
  const std::string missing = home.path() + "/missing.ini";
  // Profile names are case-sensitive: the first file has work, but Work is unknown. The message
  // depends on whether the file has profiles, has none or does not exist.
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"a file with profiles", withProfiles,
       "No profile \"Work\" in the settings file " + withProfiles + ": it has work, spaced out, private"},
      {"a file without profiles", without,
       "No profile \"Work\" in the settings file " + without + ": it has none (add a [profile Work] section)"},
      {"no file", missing, "No profile \"Work\" in the settings file " + missing + ": there is no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("BUCKETDESK_CONFIG", c.path.c_str(), 1);
    // The name is given once by the caller and once through the variable; both ways must fail with
    // the same message.
    for (const bool fromEnvironment : {false, true}) {
      if (fromEnvironment) setenv("BUCKETDESK_PROFILE", "Work", 1);
      try {
        loadSettings(std::nullopt, {}, fromEnvironment ? std::nullopt : std::optional<std::string>("Work"));
        ADD_FAILURE() << "accepted";
      } catch (const SettingsError& e) {
        // A named file that is missing fails as it did before profiles.
        if (c.path == missing) EXPECT_NE(std::string(e.what()).find("Cannot read the settings file"), std::string::npos);
        else EXPECT_EQ(e.what(), c.message);
      }
      unsetenv("BUCKETDESK_PROFILE");
    }
  }
  // With the variable gone the default path is used again. Its absence is accepted on its own, but
  // not once a profile is asked for, since that profile cannot be found.
  unsetenv("BUCKETDESK_CONFIG");
  // The default file, when there is none.
  const std::string defaultPath = defaultConfigPath();
  try {
    loadSettings(std::nullopt, {}, "Work");
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.what(), "No profile \"Work\" in the settings file " + defaultPath + ": there is no such file");
  }
}

// A secret belongs to its access key: a profile naming another access key never signs
// with the default profile's secret, and says where its own goes.
TEST_F(SettingsTest, AProfileOfAnotherAccessKeyKeepsItsOwnSecret) {
  const std::string path =
      writeConfig("keys.ini", "bucket = b\naccess_key = AK\nsecret_key = SK\n[profile other]\naccess_key = AK2\n");
  Settings s = loadSettings(path, {}, "other");
  EXPECT_EQ(s.accessKey, "AK2");
  // Empty and not SK: the secret is not inherited when the profile's access key differs from the
  // default's, AK2 against AK here. The bucket is inherited as usual, so the message below asks
  // for the secret alone.
  EXPECT_EQ(s.secretKey, "");
  try {
    s.requireAccount();
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "Missing settings: secret key. Set secret_key = ... in [profile other] of " + path +
                                         ", or the environment variables BUCKETDESK_SECRET_KEY");
  }
  // A secret in any profile of a file that others may read is refused.
  const std::string shared = writeConfig("shared.ini", "bucket = b\n[profile other]\nsecret_key = SK2\n", 0644);
  // Loading the default profile is refused too, although the secret stands in another section: the
  // permission check covers the whole file, whichever profile is read.
  for (const auto& profile : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    SCOPED_TRACE(profile.value_or("default"));
    try {
      loadSettings(shared, {}, profile);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("chmod 600 " + shared), std::string::npos) << e.what();
    }
  }
}

// Saving a profile writes its own section and leaves the default profile and the others;
// removing one takes its section only.
TEST_F(SettingsTest, SavingAProfileWritesItsOwnSection) {
  const std::string path = writeConfig("bucketdesk/bucketdesk.ini", kProfiles);
  Settings work = loadSettings(std::nullopt, {}, "work");
  work.bucket = "reports-2027";
  work.accessKey = "AK-work";
  // With false the secret is not written. work had inherited SK, and after the change to AK-work
  // that secret no longer belongs to it, so the profile reads back with an empty one. Keys that
  // were not changed keep their values, such as jobs = 8.
  saveSettings(work, path, false);
  Settings fresh;
  fresh.profile = "new one";
  fresh.bucket = "fresh";
  fresh.accessKey = "AK-fresh";
  fresh.secretKey = "SK-fresh";
  // Without the third argument the secret is written to the file, and a section is created for a
  // name the file does not have. The new profile comes last in the list.
  saveSettings(fresh, path);
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    const char* bucket;
    const char* accessKey;
    const char* secretKey;
    int jobs;
  } cases[] = {
      {"the default profile, unchanged", std::nullopt, "photos", "AK", "SK", 2},
      {"the profile saved", "work", "reports-2027", "AK-work", "", 8},
      {"another profile, unchanged", "private", "holidays", "AK-private", "SK-private", 2},
      {"a new profile", "new one", "fresh", "AK-fresh", "SK-fresh", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = loadSettings(std::nullopt, {}, c.profile);
    EXPECT_EQ(s.bucket, c.bucket);
    EXPECT_EQ(s.accessKey, c.accessKey);
    EXPECT_EQ(s.secretKey, c.secretKey);
    EXPECT_EQ(s.jobs, c.jobs);
  }
  EXPECT_EQ(profileNames(path), (std::vector<std::string>{"work", "spaced out", "private", "new one"}));

  // Removing one leaves the others and the default profile as they were.
  removeProfile(path, "spaced out");
  EXPECT_EQ(profileNames(path), (std::vector<std::string>{"work", "private", "new one"}));
  EXPECT_EQ(loadSettings().bucket, "photos");
  EXPECT_EQ(loadSettings(std::nullopt, {}, "private").bucket, "holidays");
  try {
    // Removing a profile that is already gone is an error and is not passed over silently.
    removeProfile(path, "spaced out");
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "No profile \"spaced out\" in the settings file " + path);
  }
}

// Making a profile the default: every profile reads as it did, the old default under the
// name given, the profile chosen as the default; comments and other sections stay.
TEST_F(SettingsTest, MakingAProfileTheDefaultKeepsEveryProfileAsItReads) {
  const std::string path = writeConfig("bucketdesk/bucketdesk.ini",
                                       std::string("; the photos account\n") + kProfiles +
                                           "[profile own keyring]\naccess_key = AK-keyring\n# its secret is in the keyring\n");
  struct Reading {
    const char* profile;  // "" for the default
    const char* bucket;
    const char* accessKey;
    const char* secretKey;
    const char* listHost;
    int jobs;
  };
  // Reads a profile from disk and packs the compared fields into a tuple, so two readings can be
  // checked with a single comparison. No keyring callback is given, so a secret kept there reads
  // as empty.
  auto read = [](const char* profile) {
    Settings s = loadSettings(std::nullopt, {}, *profile ? std::optional<std::string>(profile) : std::nullopt);
    return std::make_tuple(s.bucket, s.accessKey, s.secretKey, s.listHost.prefix(), s.uploadHost.prefix(), s.jobs);
  };
  struct Case {
    const char* name;
    const char* profile;
    const char* former;
    // Each profile after, and the profile it read as before.
    std::vector<std::pair<const char*, const char*>> readsAs;
  } cases[] = {
      {"a profile of its own account", "private", "photos account",
       {{"", "private"}, {"photos account", ""}, {"work", "work"}, {"spaced out", "spaced out"},
        {"own keyring", "own keyring"}}},
      {"a profile of the same account", "work", "photos",
       {{"", "work"}, {"photos", ""}, {"private", "private"}, {"spaced out", "spaced out"}}},
      {"a profile whose secret is in the keyring", "own keyring", "before",
       {{"", "own keyring"}, {"before", ""}, {"work", "work"}, {"private", "private"}}},
  };
  // The text is kept once, since makeDefaultProfile rewrites the file and each row has to start
  // from the same content.
  const std::string original = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig("bucketdesk/bucketdesk.ini", original);
    // The call inside decltype is not evaluated; it just yields the tuple type.
    std::map<std::string, decltype(read(""))> before;
    // All readings must be taken before the file changes, as they are the expected values for the
    // loop after it.
    for (const auto& [after, was] : c.readsAs) before[was] = read(was);
    makeDefaultProfile(path, c.profile, c.former);
    for (const auto& [after, was] : c.readsAs) {
      SCOPED_TRACE(std::string("now ") + after + ", before " + was);
      EXPECT_EQ(read(after), before[was]);
    }
    const std::vector<std::string> names = profileNames(path);
    // The promoted profile no longer has a section under its old name, and the former default has
    // exactly one under the new name.
    EXPECT_EQ(std::count(names.begin(), names.end(), c.profile), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), c.former), 1);
    std::ifstream in(path);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    for (const char* kept : {"; the photos account\n", "[profiles]\nbucket = not-a-profile\n", "# its secret is in the keyring\n"})
      EXPECT_NE(text.find(kept), std::string::npos) << kept << " lost from:\n" << text;
  }
}

TEST_F(SettingsTest, MakingAProfileTheDefaultRefusesWhatCannotReadAsBefore) {
  // The linked profile sets a key that the default lacks. As the default its download_url would be
  // inherited by the other profiles, and they would no longer read as before.
  const std::string path = writeConfig("bucketdesk/bucketdesk.ini",
                                       std::string(kProfiles) + "[profile linked]\ndownload_url = http://dl.test/photos\n");
  struct Case {
    const char* name;
    const char* profile;
    const char* former;
    std::string message;
  } cases[] = {
      {"no such profile", "Work", "old", "No profile \"Work\" in the settings file " + path},
      {"the name taken", "work", "private", "The settings file " + path + " has a profile \"private\" already"},
      {"not a name", "work", "old]", "\"old]\" cannot name a profile: a name holds no \"]\", no line break and no blank at its ends"},
      {"a key the default leaves unset", "linked", "old",
       "The profile linked sets download_url, which the default profile of " + path +
           " leaves unset; set it in the default profile first"},
  };
  // All rows share one file, which works because a refused call must leave it unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      makeDefaultProfile(path, c.profile, c.former);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(loadSettings().bucket, "photos");  // the file as it was
  }
}

// A profile is the user's: the system files' sections are never read, their top level
// still gives hosts and timeouts only, below the profile and the default.
TEST_F(SettingsTest, TheSystemFileHasNoProfiles) {
  const std::string site = home.path() + "/site";
  setenv("XDG_CONFIG_DIRS", site.c_str(), 1);
  // The section has the same name as the user's profile and includes manage_host and
  // connect_timeout, keys that would be accepted at the top level. They are ignored here because
  // of the section they stand in.
  writeConfig("site/bucketdesk/bucketdesk.ini",
              "list_host = list.site.test\nupload_host = up.site.test\nstall_timeout = 11\nbucket = site-bucket\n"
              "[profile work]\nbucket = system-work\naccess_key = SYSTEM-AK\nsecret_key = SYSTEM-SK\n"
              "manage_host = manage.site.test\nconnect_timeout = 9\n",
              0644);
  writeConfig("bucketdesk/bucketdesk.ini", "access_key = AK\nupload_host = up.mine.test\n[profile work]\njobs = 3\n");
  // The layers show in the hosts: upload_host comes from the user's default profile and beats the
  // system's, while list_host is set by neither the profile nor the default and so comes from the
  // system file.
  Settings s = loadSettings(std::nullopt, {}, "work");
  EXPECT_EQ(s.bucket, "");
  EXPECT_EQ(s.accessKey, "AK");
  EXPECT_EQ(s.secretKey, "");
  EXPECT_EQ(s.jobs, 3);
  EXPECT_EQ(s.listHost.prefix(), "http://list.site.test");
  EXPECT_EQ(s.uploadHost.prefix(), "http://up.mine.test");
  EXPECT_FALSE(s.manageHost.has_value());
  // The built-in value, not the 9 in the system file's section.
  EXPECT_EQ(s.connectTimeout, 30);
  EXPECT_EQ(s.stallTimeout, 11);
  // A profile only the system file has is unknown.
  try {
    loadSettings(std::nullopt, {}, "site");
    ADD_FAILURE() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(": it has work"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace bucketdesk
