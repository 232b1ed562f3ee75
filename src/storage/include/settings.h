#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bucketdesk {

// A service endpoint: "host[:port]" (plain http) or "http[s]://host[:port]" without a path.
struct Endpoint {
  std::string scheme = "http";
  std::string hostPort = "127.0.0.1:9400";

  // Raises SettingsError for an unknown scheme, a path or an empty host.
  static Endpoint parse(const std::string& text);
  // scheme "://" hostPort, without a trailing "/".
  std::string prefix() const { return scheme + "://" + hostPort; }
};

// A bucket's download address: "http[s]://host[:port][/path]" without a query, the
// trailing "/" dropped. Raises SettingsError otherwise.
std::string parseDownloadUrl(const std::string& text);

// The default of upload_file: the fixed file the window uploads.
inline constexpr const char* kDefaultUploadFile = "d:\\tt.txt";

// Everything the window, the tool and the benchmarks are configured with.
struct Settings {
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  Endpoint listHost;
  Endpoint uploadHost;
  // The delete endpoint; the listing host when not set.
  std::optional<Endpoint> manageHost;
  // The bucket's download address; empty when not set (downloads then fail saying so).
  std::string downloadUrl;
  std::string uploadFile = kDefaultUploadFile;
  int connectTimeout = 30;  // seconds
  int stallTimeout = 60;    // seconds without a byte moving
  std::int64_t tokenTtl = 3600;  // seconds an upload token stays valid
  std::int64_t maxListAnswer = std::int64_t{64} << 20;   // bytes of a listing page's answer
  std::int64_t maxUploadAnswer = std::int64_t{1} << 20;  // bytes of an upload's or a delete's answer
  int retries = 5;           // tries in all of a transfer that meets transient failures
  int retryWait = 1000;      // milliseconds before the first retry; doubled for each next one
  int blockJobs = 4;         // blocks of a large upload in flight at once
  int jobs = 4;              // files the tool's upload, get and delete transfer at once
  int maxConnections = 16;   // connections a run of transfers opens to the service at once
  // Bytes per second that a run's transfers send and receive together; 0 for no cap.
  std::int64_t sendRate = 0;
  std::int64_t receiveRate = 0;
  bool classicWindow = false;  // the window opens as the classic one of two buttons

  // Where the values were read from, for messages: the INI file, if one was read.
  std::string configFile;
  // The profile read (its [profile NAME] section, each missing key from the default
  // profile); empty for the default profile.
  std::string profile;
  // Where secretKey came from.
  enum class SecretFrom { Nowhere, Environment, Keyring, File };
  SecretFrom secretFrom = SecretFrom::Nowhere;

  // Raises SettingsError naming every missing bucket (unless !needsBucket), access key
  // or secret key and where to set it.
  void requireAccount(bool needsBucket = true) const;
};

// Points settings at another bucket of the same account: the bucket, and the download
// address when its last path component names the old bucket (as the sandbox's do);
// any other download address is dropped, so that a download never reads the old
// bucket's object of the same key.
void useBucket(Settings& settings, const std::string& bucket);

// Finds the secret key of an access key elsewhere than in the environment and the file
// (the desktop keyring); nullopt when it holds none.
using SecretLookup = std::function<std::optional<std::string>(const std::string& accessKey)>;

// Environment variables (BUCKETDESK_*) win over the INI file: configFile when given,
// else $BUCKETDESK_CONFIG, else $XDG_CONFIG_HOME/bucketdesk/bucketdesk.ini (or
// ~/.config/...). A missing default file is not an error; a missing named one is.
// A file holding secret_key that group or others may read is refused.
// After the user's file, the system files (systemConfigPaths(), the first that holds a
// key wins) give the hosts and the timeouts only: an account or a secret there is ignored.
// The secret key comes from the environment, else from secretLookup (when given and an
// access key is set), else from the user's file.
// The profile, when given, else $BUCKETDESK_PROFILE, names a [profile NAME] section of
// the user's file read before its top level (the default profile); an unknown one raises
// SettingsError naming the file and the profiles it has. A profile that sets its own
// access_key takes secret_key from its own section only.
Settings loadSettings(const std::optional<std::string>& configFile = std::nullopt,
                      const SecretLookup& secretLookup = {}, const std::optional<std::string>& profile = std::nullopt);

// The profiles of the INI file at path ([profile NAME] sections), in the file's order;
// none when it cannot be read.
std::vector<std::string> profileNames(const std::string& path);

// bucketdesk/bucketdesk.ini in each folder of $XDG_CONFIG_DIRS (default /etc/xdg), the
// most important first.
std::vector<std::string> systemConfigPaths();

// The INI file loadSettings reads when none is named.
std::string defaultConfigPath();
// $BUCKETDESK_CONFIG when set, else defaultConfigPath(): the file an unnamed load reads.
std::string configPath();

// Writes the account (bucket, keys), the endpoints and the bandwidth limit of settings into the INI file at
// path, created readable by its owner only (its folder too, when new), in one rename so
// that a reader never sees half of it: at the top for the default profile, else into the
// section of settings.profile (a new one at the end). Other lines of an existing file stay. Without
// withSecret, secret_key is left out. Raises SettingsError naming the path and the reason.
void saveSettings(const Settings& settings, const std::string& path, bool withSecret = true);

// Removes the [profile NAME] sections of profile from the INI file at path as
// saveSettings() writes it. Raises SettingsError naming the path and the reason, or a
// profile it does not have.
void removeProfile(const std::string& path, const std::string& profile);

// Makes profile the default profile of the INI file at path, and the default profile so
// far the profile former: the keys profile sets go to the top level (or [General], where
// they stood), the old values of those keys into its section, renamed [profile former],
// and into every other profile that took them from the default; so every profile reads as
// before under its new name. Comments and other keys stay; the keyring is not touched.
// Raises SettingsError naming the path and the reason: no such profile, former taken or
// not a name, or a key that profile sets and the default leaves unset (the former default
// could not be told to leave it unset).
void makeDefaultProfile(const std::string& path, const std::string& profile, const std::string& former);

}  // namespace bucketdesk
