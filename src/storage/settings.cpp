#include "settings.h"

#include <INIReader.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "errors.h"
#include "fileHandle.h"
#include "rateLimit.h"
#include "stateFiles.h"
#include "text.h"

namespace bucketdesk {
namespace {

// An unset variable and an empty one look the same to callers, so an empty variable does not hide
// a file's value.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Text of nothing but blanks gives an empty string.
std::string trimmed(std::string text) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// A section header's text, "profile NAME", gives the profile NAME.
constexpr std::string_view kProfileWord = "profile";

// The profile a section header ("[profile NAME]", the text between the brackets as
// written) holds, or nothing for any other section.
std::optional<std::string> profileOfSection(const std::string& header) {
  const std::string section = trimmed(header);
  if (!section.starts_with(kProfileWord) || section.size() == kProfileWord.size()) return std::nullopt;
  const char after = section[kProfileWord.size()];
  if (after != ' ' && after != '\t') return std::nullopt;
  std::string name = trimmed(section.substr(kProfileWord.size()));
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

// An INI file read whole, with the path that messages name and its profiles' sections.
struct IniFile {
  std::string path;
  INIReader reader;
  // Each profile's name and its section as written, in the order of the file.
  std::vector<std::pair<std::string, std::string>> profiles;
  // The section of the profile read before the default (top level and [General]); none
  // for the default profile.
  std::optional<std::string> profileSection;

  explicit IniFile(const std::string& filePath) : path(filePath), reader(filePath) {
    std::ifstream text(filePath);
    for (std::string line; std::getline(text, line);) {
      const std::string bare = trimmed(line);
      const auto close = bare.find(']');
      if (!bare.starts_with('[') || close == std::string::npos) continue;
      const std::string section = bare.substr(1, close - 1);
      if (auto name = profileOfSection(section);
          name && std::none_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.first == *name; }))
        profiles.emplace_back(*name, section);
    }
  }
  // The key in the chosen profile's section, else at top level, else under [General];
  // empty when none holds it.
  std::string get(const char* key) const { return lookup(key).first; }
  // get() and where the value stands, for messages.
  std::pair<std::string, std::string> lookup(const char* key) const {
    if (profileSection)
      if (std::string value = reader.Get(*profileSection, key, ""); !value.empty())
        return {value, path + " [" + *profileSection + "]"};
    std::string value = reader.Get("", key, "");
    if (value.empty()) value = reader.Get("General", key, "");
    return {value, path};
  }
  // Whether any profile, the default included, sets secret_key.
  bool holdsSecret() const {
    return !reader.Get("", "secret_key", "").empty() || !reader.Get("General", "secret_key", "").empty() ||
           std::any_of(profiles.begin(), profiles.end(),
                       [&](const auto& p) { return !reader.Get(p.second, "secret_key", "").empty(); });
  }
  // Whether the chosen profile's own section sets key.
  bool profileSets(const char* key) const {
    return profileSection && !reader.Get(*profileSection, key, "").empty();
  }
};

// A setting's text and where it came from, for messages.
struct Value {
  std::string text;
  std::string origin;
};

// Where settings are read from, in order: the environment, the user's file, then the
// system files, which give hosts and timeouts only.
struct Source {
  // These pointers are not owned; the files must outlive the Source.
  const IniFile* file = nullptr;
  std::vector<const IniFile*> systemFiles;

  Value get(const char* key, const char* variable, bool system = false) const {
    std::string value = environment(variable);
    if (!value.empty()) return {value, variable};
    if (file) {
      auto [text, origin] = file->lookup(key);
      if (!text.empty()) return {text, origin};
    }
    if (system)
      for (const IniFile* systemFile : systemFiles)
        if (value = systemFile->get(key); !value.empty()) return {value, systemFile->path};
    return {};
  }
};

// A whole number above 0 of unit ("seconds", "bytes").
template <typename Integer>
void readCount(const Source& source, const char* key, const char* variable, const char* unit, Integer& target,
               bool system = false) {
  Value setting = source.get(key, variable, system);
  std::string text = trimmed(setting.text);
  // Blank text leaves target at the value it already had.
  if (text.empty()) return;
  Integer value = 0;
  // Parsing must use up the whole text: "30s" reads 30 but stops at the "s" and is refused. Zero,
  // negative numbers and values too large for Integer are refused as well.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0)
    throw SettingsError(std::string(key) + " must be a whole number of " + unit + " above 0, not \"" + text +
                        "\" (set in " + setting.origin + ")");
  // Assigned after the checks, so a refused setting never changes target.
  target = value;
}

// A yes-or-no setting: true, yes, on or 1; false, no, off or 0 (any case).
void readSwitch(const Source& source, const char* key, const char* variable, bool& target) {
  Value setting = source.get(key, variable);
  std::string text = trimmed(setting.text);
  if (text.empty()) return;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "true" || text == "yes" || text == "on" || text == "1") {
    target = true;
  } else if (text == "false" || text == "no" || text == "off" || text == "0") {
    target = false;
  } else {
    throw SettingsError(std::string(key) + " must be true or false, not \"" + setting.text + "\" (set in " +
                        setting.origin + ")");
  }
}

// A timeout: the system files may set it too.
template <typename Integer>
void readTimeout(const Source& source, const char* key, const char* variable, Integer& target) {
  readCount(source, key, variable, "seconds", target, true);
}

// A host: the system files may set it too.
std::optional<Endpoint> readHost(const Source& source, const char* key, const char* variable) {
  Value setting = source.get(key, variable, true);
  // No host set is reported as nullopt, which lets the caller keep its default.
  if (setting.text.empty()) return std::nullopt;
  try {
    return Endpoint::parse(setting.text);
  } catch (const SettingsError& error) {
    // Endpoint::parse knows only the text, so the key and its origin are added here.
    throw SettingsError(std::string(error.what()) + " (" + key + ", set in " + setting.origin + ")");
  }
}

// Reads path, which must parse; raises SettingsError naming it otherwise.
void checkReadable(const IniFile& file, const char* what) {
  // INIReader reports -1 when the file could not be opened. Callers clear errno beforehand, so a
  // value found here stems from this file; ENOENT stands in when none was left.
  if (file.reader.ParseError() == -1)
    throw SettingsError(std::string("Cannot read the ") + what + " " + file.path + ": " +
                        std::strerror(errno ? errno : ENOENT));
  // A positive result is the number of the first line that did not parse.
  if (file.reader.ParseError() > 0)
    throw SettingsError(std::string("The ") + what + " " + file.path + " has an error on line " +
                        std::to_string(file.reader.ParseError()));
}

bool readableByOthers(const std::string& path) {
  struct stat info {};
  // Any permission bit for group or others counts, not just reading: 0640 gives true, 0600 false.
  // A file that stat cannot reach gives false.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace

// Accepts "files:8080", which keeps Endpoint's default scheme, or the same with http or https in
// front, in either letter case.
Endpoint Endpoint::parse(const std::string& text) {
  std::string value = trimmed(text);
  Endpoint endpoint;
  auto separator = value.find("://");
  if (separator != std::string::npos) {
    std::string scheme = asciiLower(value.substr(0, separator));
    if (scheme != "http" && scheme != "https")
      throw SettingsError("The host \"" + value + "\" must use http:// or https://");
    endpoint.scheme = scheme;
    value = value.substr(separator + 3);
    // One closing slash is forgiven after a scheme; a second one, or a slash on a bare host, is
    // refused below.
    if (value.ends_with('/')) value.pop_back();
  }
  // These characters would start a path, query, fragment or user name, none of which belongs in
  // hostPort.
  if (value.empty() || value.find_first_of("/?#@ ") != std::string::npos)
    throw SettingsError("The host \"" + trimmed(text) + "\" must be host[:port] or a URL without a path");
  endpoint.hostPort = value;
  return endpoint;
}

// Returns the address with a lowercase scheme and no closing slashes. Text without "://" leaves
// scheme and host empty and is therefore refused.
std::string parseDownloadUrl(const std::string& text) {
  std::string value = trimmed(text);
  auto separator = value.find("://");
  std::string scheme = separator == std::string::npos ? "" : asciiLower(value.substr(0, separator));
  std::string rest = separator == std::string::npos ? "" : value.substr(separator + 3);
  std::string host = rest.substr(0, rest.find('/'));
  // An "@" is refused in the host but allowed in the path, while "?", "#" and spaces are refused
  // in both.
  if ((scheme != "http" && scheme != "https") || host.empty() || host.find_first_of("?#@ ") != std::string::npos ||
      rest.find_first_of("?# ") != std::string::npos)
    throw SettingsError("The download address \"" + value +
                        "\" must be http[s]://host[:port]/path without a query (download_url)");
  // The address is signed as written, so its scheme is written one way.
  value = scheme + "://" + rest;
  while (value.ends_with('/')) value.pop_back();
  // The host is known to be non-empty, so removing slashes cannot eat into the scheme's own "://".
  return value;
}

std::string defaultConfigPath() {
  std::string base = environment("XDG_CONFIG_HOME");
  if (base.empty()) base = environment("HOME") + "/.config";
  return base + "/bucketdesk/bucketdesk.ini";
}

std::string configPath() {
  // Must name the same file as loadSettings does when that gets no configFile.
  std::string named = environment("BUCKETDESK_CONFIG");
  return named.empty() ? defaultConfigPath() : named;
}

namespace {

std::string endpointText(const Endpoint& endpoint) {
  // A plain http host is written bare, and Endpoint::parse gives bare text its default scheme when
  // the file is read again.
  return endpoint.scheme == "http" ? endpoint.hostPort : endpoint.prefix();
}

// The key of an INI line "key = value" (blank for any other line).
std::string lineKey(const std::string& line) {
  // Splits at the first "=", so a value may contain more of them. The line must be trimmed
  // already, or an indented comment would pass for a key.
  auto equals = line.find('=');
  if (equals == std::string::npos || line.starts_with(';') || line.starts_with('#')) return "";
  return trimmed(line.substr(0, equals));
}

// Replaces the settings file at path by text, readable by its owner only (its folder too,
// when new), in one rename so that a reader never sees half of it.
void replaceSettingsFile(const std::string& path, const std::string& text) {
  auto fail = [&](const std::string& what) {
    throw SettingsError("Cannot " + what + " the settings file " + path + ": " + std::strerror(errno));
  };
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code ignored;
    const std::filesystem::path folder = path.substr(0, slash);
    if (!std::filesystem::exists(folder, ignored)) {
      std::filesystem::create_directories(folder, ignored);
      ::chmod(folder.c_str(), 0700);
    }
  }
  if (!replaceFile(path, text)) fail("write");
}

}  // namespace

void saveSettings(const Settings& settings, const std::string& path, bool withSecret) {
  std::vector<std::pair<std::string, std::string>> values = {
      {"bucket", settings.bucket},
      {"access_key", settings.accessKey},
      {"list_host", endpointText(settings.listHost)},
      {"upload_host", endpointText(settings.uploadHost)},
  };
  if (withSecret) values.insert(values.begin() + 2, {"secret_key", settings.secretKey});
  if (settings.manageHost) values.emplace_back("manage_host", endpointText(*settings.manageHost));
  if (!settings.downloadUrl.empty()) values.emplace_back("download_url", settings.downloadUrl);
  // No limit is no line, except in a profile whose default profile sets one.
  if (std::string rates = ratesSetting({settings.sendRate, settings.receiveRate}); !rates.empty())
    values.emplace_back("bwlimit", rates);
  else if (!settings.profile.empty() && !IniFile(path).get("bwlimit").empty())
    values.emplace_back("bwlimit", "0");
  std::string block;
  for (const auto& [key, value] : values) block += key + " = " + value + "\n";
  // The other lines of the file stay; the keys written here, and any secret_key, are replaced
  // where the profile's keys are read: the top level and [General] for the default
  // profile, the first line of its own section for another (a new section at the end).
  const std::string& profile = settings.profile;
  std::string text = profile.empty() ? block : "";
  bool placed = profile.empty();
  bool target = profile.empty();  // in a section of the profile's
  std::ifstream old(path);
  for (std::string line; std::getline(old, line);) {
    const std::string bare = trimmed(line);
    if (const auto close = bare.find(']'); bare.starts_with('[') && close != std::string::npos) {
      target = profile.empty() ? bare == "[General]" : profileOfSection(bare.substr(1, close - 1)) == profile;
      text += line + "\n";
      if (target && !placed) text += block;
      placed = placed || target;
      continue;
    }
    const std::string key = lineKey(bare);
    const bool ours = key == "secret_key" || key == "bwlimit" ||
                      std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
    if (target && ours) continue;
    text += line + "\n";
  }
  if (!placed) text += "[profile " + profile + "]\n" + block;
  replaceSettingsFile(path, text);
}

void removeProfile(const std::string& path, const std::string& profile) {
  std::ifstream old(path);
  if (!old) throw SettingsError("Cannot read the settings file " + path + ": " + std::strerror(errno));
  std::string text;
  bool removing = false;  // within a section of the profile
  bool found = false;
  for (std::string line; std::getline(old, line);) {
    const std::string bare = trimmed(line);
    if (const auto close = bare.find(']'); bare.starts_with('[') && close != std::string::npos) {
      removing = profileOfSection(bare.substr(1, close - 1)) == profile;
      found = found || removing;
    }
    if (!removing) text += line + "\n";
  }
  if (!found) throw SettingsError("No profile \"" + profile + "\" in the settings file " + path);
  replaceSettingsFile(path, text);
}

void makeDefaultProfile(const std::string& path, const std::string& profile, const std::string& former) {
  IniFile file(path);
  checkReadable(file, "settings file");
  auto sectionOf = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [each, section] : file.profiles)
      if (each == name) return section;
    return std::nullopt;
  };
  const std::optional<std::string> chosen = sectionOf(profile);
  if (!chosen) throw SettingsError("No profile \"" + profile + "\" in the settings file " + path);
  if (trimmed(former) != former || former.empty() || former.find_first_of("]\n") != std::string::npos)
    throw SettingsError("\"" + former + "\" cannot name a profile: a name holds no \"]\", no line break and no blank at its ends");
  if (sectionOf(former)) throw SettingsError("The settings file " + path + " has a profile \"" + former + "\" already");

  // The default's value of key, as the loader reads it.
  auto defaultValue = [&](const std::string& key) {
    std::string value = file.reader.Get("", key, "");
    return value.empty() ? file.reader.Get("General", key, "") : value;
  };
  // The keys profile sets, in its section's order, with their values; a profile of its own
  // access key never took the default's secret, so the default's secret goes with it.
  std::vector<std::pair<std::string, std::string>> moved;
  auto isMoved = [&](const std::string& key) {
    return std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.first == key; });
  };
  std::vector<std::string> lines;
  {
    std::ifstream old(path);
    for (std::string line; std::getline(old, line);) lines.push_back(line);
  }
  std::optional<std::string> section;  // the section of the line, none at the top level
  for (const std::string& line : lines) {
    const std::string bare = trimmed(line);
    if (const auto close = bare.find(']'); bare.starts_with('[') && close != std::string::npos) {
      section = bare.substr(1, close - 1);
      continue;
    }
    const std::string key = lineKey(bare);
    if (section && profileOfSection(*section) == profile && !key.empty() && !isMoved(key))
      if (std::string value = file.reader.Get(*chosen, key, ""); !value.empty()) moved.emplace_back(key, value);
  }
  if (isMoved("access_key") && !isMoved("secret_key")) moved.emplace_back("secret_key", "");
  std::string unset;
  for (const auto& [key, value] : moved)
    if (key != "secret_key" && defaultValue(key).empty()) unset += (unset.empty() ? "" : ", ") + key;
  if (!unset.empty())
    throw SettingsError("The profile " + profile + " sets " + unset + ", which the default profile of " + path +
                        " leaves unset; set it in the default profile first");

  // The default's old values of the moved keys: all of them for the former default, for
  // another profile's section those it took from the default.
  auto formerLines = [&](const std::optional<std::string>& sectionName) {
    std::string text;
    for (const auto& [key, value] : moved) {
      if (sectionName && !file.reader.Get(*sectionName, key, "").empty()) continue;
      // A profile of its own access key signs with its own secret, not the default's.
      if (sectionName && key == "secret_key" && !file.reader.Get(*sectionName, "access_key", "").empty()) continue;
      if (const std::string old = defaultValue(key); !old.empty()) text += key + " = " + old + "\n";
    }
    return text;
  };
  std::string text;
  std::vector<std::string> placed;  // moved keys already written at the top level or in [General]
  auto placeRest = [&] {
    for (const auto& [key, value] : moved)
      if (!value.empty() && std::find(placed.begin(), placed.end(), key) == placed.end()) {
        text += key + " = " + value + "\n";
        placed.push_back(key);
      }
  };
  section.reset();
  std::vector<std::string> visited;  // profile sections already given the former values
  for (const std::string& line : lines) {
    const std::string bare = trimmed(line);
    if (const auto close = bare.find(']'); bare.starts_with('[') && close != std::string::npos) {
      if (!section) placeRest();
      section = bare.substr(1, close - 1);
      const std::optional<std::string> name = profileOfSection(*section);
      const bool first = name && std::find(visited.begin(), visited.end(), *name) == visited.end();
      if (name) visited.push_back(*name);
      if (name == profile) {
        text += "[profile " + former + "]\n";
        if (first) text += formerLines(std::nullopt);
      } else {
        text += line + "\n";
        if (name && first) text += formerLines(*section);
      }
      continue;
    }
    const std::string key = lineKey(bare);
    const bool inDefault = !section || *section == "General";
    if (!key.empty() && isMoved(key) && (inDefault || profileOfSection(*section) == profile)) {
      // At the default's place of a moved key, the profile's value once.
      if (!inDefault || std::find(placed.begin(), placed.end(), key) != placed.end()) continue;
      placed.push_back(key);
      for (const auto& [name, value] : moved)
        if (name == key && !value.empty()) text += key + " = " + value + "\n";
      continue;
    }
    if (section && profileOfSection(*section) == profile && !key.empty()) continue;  // an empty value: unset
    text += line + "\n";
  }
  replaceSettingsFile(path, text);
}

std::vector<std::string> profileNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& [name, section] : IniFile(path).profiles) names.push_back(name);
  return names;
}

// The order of the folders is kept, and Source takes the first file that holds a key, so earlier
// folders win.
std::vector<std::string> systemConfigPaths() {
  std::string folders = environment("XDG_CONFIG_DIRS");
  if (folders.empty()) folders = "/etc/xdg";
  std::vector<std::string> paths;
  for (std::size_t start = 0; start <= folders.size();) {
    // find gives npos for the last entry, which min turns into the end of the text. With
    // "/etc/xdg:conf", the first entry yields a path and "conf" is skipped.
    std::size_t end = std::min(folders.find(':', start), folders.size());
    // Relative entries are ignored, as the XDG base directory rules ask.
    if (std::string folder = folders.substr(start, end - start); folder.starts_with('/'))
      paths.push_back(folder + "/bucketdesk/bucketdesk.ini");
    start = end + 1;
  }
  return paths;
}

Settings loadSettings(const std::optional<std::string>& configFile, const SecretLookup& secretLookup,
                      const std::optional<std::string>& profile) {
  std::string path = configFile.value_or(environment("BUCKETDESK_CONFIG"));
  bool named = !path.empty();
  if (!named) path = defaultConfigPath();

  std::optional<IniFile> file;
  struct stat info {};
  errno = 0;
  if (::stat(path.c_str(), &info) == 0 || named) {
    file.emplace(path);
    checkReadable(*file, "settings file");
  }
  const std::string chosen = trimmed(profile.value_or(environment("BUCKETDESK_PROFILE")));
  if (!chosen.empty()) {
    const std::string unknown = "No profile \"" + chosen + "\" in the settings file " + path + ": ";
    if (!file) throw SettingsError(unknown + "there is no such file");
    auto found = std::find_if(file->profiles.begin(), file->profiles.end(),
                              [&](const auto& p) { return p.first == chosen; });
    if (found == file->profiles.end()) {
      std::string names;
      for (const auto& [name, section] : file->profiles) names += (names.empty() ? "" : ", ") + name;
      throw SettingsError(unknown + (names.empty() ? "it has none (add a [profile " + chosen + "] section)"
                                                   : "it has " + names));
    }
    file->profileSection = found->second;
  }
  std::vector<IniFile> systemFiles;
  systemFiles.reserve(systemConfigPaths().size());
  for (const std::string& systemPath : systemConfigPaths()) {
    errno = 0;
    if (::stat(systemPath.c_str(), &info) != 0) continue;
    checkReadable(systemFiles.emplace_back(systemPath), "system settings file");
  }

  Settings settings;
  Source source{file ? &*file : nullptr, {}};
  for (const IniFile& systemFile : systemFiles) source.systemFiles.push_back(&systemFile);
  settings.configFile = file ? path : "";
  settings.profile = chosen;
  settings.bucket = source.get("bucket", "BUCKETDESK_BUCKET").text;
  settings.accessKey = trimmed(source.get("access_key", "BUCKETDESK_ACCESS_KEY").text);
  settings.secretKey = trimmed(environment("BUCKETDESK_SECRET_KEY"));
  if (!settings.secretKey.empty()) {
    settings.secretFrom = Settings::SecretFrom::Environment;
  } else if (std::optional<std::string> kept;
             secretLookup && !settings.accessKey.empty() && (kept = secretLookup(settings.accessKey)) && !kept->empty()) {
    settings.secretKey = *kept;
    settings.secretFrom = Settings::SecretFrom::Keyring;
  } else if (file && file->profileSets("access_key") && !file->profileSets("secret_key")) {
    // A profile of its own access key never signs with the default profile's secret.
  } else {
    settings.secretKey = trimmed(source.get("secret_key", "BUCKETDESK_SECRET_KEY").text);
    if (!settings.secretKey.empty()) settings.secretFrom = Settings::SecretFrom::File;
  }
  if (auto host = readHost(source, "list_host", "BUCKETDESK_LIST_HOST")) settings.listHost = *host;
  if (auto host = readHost(source, "upload_host", "BUCKETDESK_UPLOAD_HOST")) settings.uploadHost = *host;
  settings.manageHost = readHost(source, "manage_host", "BUCKETDESK_MANAGE_HOST");
  if (std::string url = source.get("download_url", "BUCKETDESK_DOWNLOAD_URL").text; !url.empty())
    settings.downloadUrl = parseDownloadUrl(url);
  if (std::string upload = source.get("upload_file", "BUCKETDESK_UPLOAD_FILE").text; !upload.empty())
    settings.uploadFile = upload;
  readTimeout(source, "connect_timeout", "BUCKETDESK_CONNECT_TIMEOUT", settings.connectTimeout);
  readTimeout(source, "stall_timeout", "BUCKETDESK_STALL_TIMEOUT", settings.stallTimeout);
  readCount(source, "token_ttl", "BUCKETDESK_TOKEN_TTL", "seconds", settings.tokenTtl);
  readCount(source, "max_list_answer", "BUCKETDESK_MAX_LIST_ANSWER", "bytes", settings.maxListAnswer);
  readCount(source, "max_upload_answer", "BUCKETDESK_MAX_UPLOAD_ANSWER", "bytes", settings.maxUploadAnswer);
  readCount(source, "retries", "BUCKETDESK_RETRIES", "tries", settings.retries);
  readCount(source, "retry_wait", "BUCKETDESK_RETRY_WAIT", "milliseconds", settings.retryWait);
  readCount(source, "block_jobs", "BUCKETDESK_BLOCK_JOBS", "blocks", settings.blockJobs);
  readCount(source, "jobs", "BUCKETDESK_JOBS", "files", settings.jobs);
  readCount(source, "max_connections", "BUCKETDESK_MAX_CONNECTIONS", "connections", settings.maxConnections);
  if (Value rates = source.get("bwlimit", "BUCKETDESK_BWLIMIT"); !trimmed(rates.text).empty()) {
    try {
      std::tie(settings.sendRate, settings.receiveRate) = parseRates(trimmed(rates.text));
    } catch (const std::invalid_argument& wrong) {
      throw SettingsError(std::string("bwlimit: ") + wrong.what() + " (set in " + rates.origin + ")");
    }
  }
  readSwitch(source, "classic_window", "BUCKETDESK_CLASSIC_WINDOW", settings.classicWindow);

  // Like ssh with its keys: a secret that other users can read is not used, whichever
  // profile holds it.
  bool fileHoldsSecret = file && file->holdsSecret();
  if (fileHoldsSecret && readableByOthers(path))
    throw SettingsError("The settings file " + path +
                        " holds the secret key but group or others may read it; run: chmod 600 " + path);
  return settings;
}

void useBucket(Settings& settings, const std::string& bucket) {
  if (bucket == settings.bucket) return;
  // A parsed address is scheme://host[:port][/path] without a trailing "/".
  std::string& url = settings.downloadUrl;
  const auto schemeEnd = url.find("://");
  const auto pathStart = schemeEnd == std::string::npos ? std::string::npos : url.find('/', schemeEnd + 3);
  const auto slash = url.rfind('/');
  const std::string last = pathStart == std::string::npos ? "" : url.substr(slash + 1);
  const bool namesBucket = !last.empty() && (last == settings.bucket || last == percentEncode(settings.bucket));
  url = namesBucket ? url.substr(0, slash + 1) + percentEncode(bucket) : "";
  settings.bucket = bucket;
}

void Settings::requireAccount(bool needsBucket) const {
  struct Required {
    const std::string& value;
    const char* label;
    const char* key;
    const char* variable;
  };
  const Required required[] = {{bucket, "bucket", "bucket", "BUCKETDESK_BUCKET"},
                               {accessKey, "access key", "access_key", "BUCKETDESK_ACCESS_KEY"},
                               {secretKey, "secret key", "secret_key", "BUCKETDESK_SECRET_KEY"}};
  std::string labels, keys, variables;
  for (const auto& r : required) {
    if (!r.value.empty() || (!needsBucket && &r.value == &bucket)) continue;
    auto join = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
    join(labels, r.label);
    join(keys, std::string(r.key) + " = ...");
    join(variables, r.variable);
  }
  if (labels.empty()) return;
  std::string file = configFile.empty() ? defaultConfigPath() : configFile;
  if (!profile.empty()) file = "[profile " + profile + "] of " + file;
  throw SettingsError("Missing settings: " + labels + ". Set " + keys + " in " + file + ", or the environment variables " +
                      variables);
}

}  // namespace bucketdesk
