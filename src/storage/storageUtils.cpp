#include "storageUtils.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "crypto.h"
#include "errors.h"
#include "trace.h"

namespace bucketdesk {
namespace {

// What the service answers an upload with: the object's key and size.
constexpr const char* kReturnBody = "{\"name\": $(key),\"size\": $(fsize)}";
// The status of a delete whose key does not exist.
constexpr int kNoSuchKey = 612;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The status with which an insert-only upload is refused for a key that exists.
constexpr int kKeyExists = 614;

bool isFileExistsAnswer(const std::string& body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  return answer.is_object() && answer.value("error", "") == "file exists";
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or values above U+10FFFF.
bool isUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    std::uint32_t value;
    if (c >= 0xC2 && c <= 0xDF) more = 1, value = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, value = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, value = c & 0x07;
    else return false;
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      value = value << 6 | (*p & 0x3F);
    }
    if ((more == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (more == 3 && (value < 0x10000 || value > 0x10FFFF)))
      return false;
  }
  return true;
}

}  // namespace

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // ASCII ranges, not std::isalnum: under a Latin-1 locale a UTF-8 lead byte is alphanumeric.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percentEncodePath(const std::string& text) {
  // A "." or ".." component is encoded too, so that no URL normalisation removes it.
  auto segment = [](const std::string& part) {
    return part == "." ? "%2E" : part == ".." ? "%2E%2E" : percentEncode(part);
  };
  std::string out;
  std::size_t start = 0;
  for (std::size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1)
    out += segment(text.substr(start, slash - start)) + "/";
  return out + segment(text.substr(start));
}

TStorageClient::TStorageClient(std::string _scope, std::string _AccessKey, std::string _SecretKey)
    : scope(std::move(_scope)),
      AccessKey(std::move(_AccessKey)),
      SecretKey(std::move(_SecretKey)),
      idhttp(std::make_unique<HttpClient>()),
      clock([] { return static_cast<std::int64_t>(std::time(nullptr)); }) {}

TStorageClient::~TStorageClient() = default;

void TStorageClient::configure(const Settings& settings) {
  listHost = settings.listHost;
  uploadHost = settings.uploadHost;
  manageHost = settings.manageHost.value_or(settings.listHost);
  downloadUrl = settings.downloadUrl;
  tokenTtl = settings.tokenTtl;
  idhttp->connectTimeout = std::chrono::seconds(settings.connectTimeout);
  idhttp->stallTimeout = std::chrono::seconds(settings.stallTimeout);
}

std::string TStorageClient::Base64Encode(const std::string& Input) const { return crypto::base64UrlSafe(Input); }

std::string TStorageClient::EncryptHMACSha1(const std::string& Input, const std::string& AKey) const {
  return crypto::hmacSha1(AKey, Input);
}

std::string TStorageClient::GetuploadTokenToken(const std::string& _replaceKey) {
  nlohmann::ordered_json jo = nlohmann::ordered_json::object();
  if (!scope.empty()) jo["scope"] = _replaceKey.empty() ? scope : scope + ":" + _replaceKey;
  // The deadline is true Unix time plus the token's lifetime, whatever the time zone.
  std::int64_t tt = clock() + tokenTtl;
  trace::integer(tt);
  jo["deadline"] = tt;
  jo["returnBody"] = kReturnBody;

  std::string putPolicy;
  try {
    putPolicy = jo.dump();
  } catch (const nlohmann::json::exception&) {
    throw SettingsError("The bucket name is not valid UTF-8");
  }
  trace::message(putPolicy);
  std::string encodedPutPolicy = crypto::base64(putPolicy);
  trace::message(encodedPutPolicy);
  std::string encodeSign = Base64Encode(EncryptHMACSha1(encodedPutPolicy, SecretKey));
  return AccessKey + ":" + encodeSign + ":" + encodedPutPolicy;
}

std::string TStorageClient::GetAccessToken(const std::string& _signStr) { return accessToken(_signStr, listHost); }

std::string TStorageClient::accessToken(const std::string& url, const Endpoint& host) {
  std::string signingStr = replaceAll(url, host.prefix(), "") + "\n";
  trace::message(signingStr, "signingStr");
  std::string encodeSign = Base64Encode(EncryptHMACSha1(signingStr, SecretKey));
  return AccessKey + ":" + encodeSign;
}

std::string TStorageClient::listFiles(const std::string& _bucket) {
  try {
    std::string url = listHost.prefix() + "/list?bucket=" + percentEncode(_bucket);
    std::string Authorization = "QBox " + GetAccessToken(url);
    MultipartForm MutPartForm;
    MutPartForm.clear();
    idhttp->addHeader("Host", listHost.hostPort);
    idhttp->addHeader("Authorization", Authorization);
    idhttp->addHeader("Content-Type", "application/x-www-form-urlencoded");
    std::string entry = idhttp->post(url, MutPartForm);
    trace::message(entry);
    listError.clear();
    return entry;
  } catch (const TransferCancelled&) {
    throw;
  } catch (const std::exception& failure) {
    listError = failure.what();
    return "error";
  }
}

void TStorageClient::deleteFile(const std::string& _bucket, const std::string& _key) {
  std::string url = manageHost.prefix() + "/delete/" + crypto::base64UrlSafe(_bucket + ":" + _key);
  std::string Authorization = "QBox " + accessToken(url, manageHost);
  MultipartForm form;
  idhttp->clearHeaders();
  idhttp->addHeader("Host", manageHost.hostPort);
  idhttp->addHeader("Authorization", Authorization);
  idhttp->addHeader("Content-Type", "application/x-www-form-urlencoded");
  try {
    idhttp->post(url, form);
  } catch (const HttpError& failure) {
    if (failure.status() == kNoSuchKey) throw HttpError("no such file or directory", kNoSuchKey);
    throw;
  }
}

std::string TStorageClient::upload(const std::string& _filename) { return sendUpload(_filename, nullptr, false); }

std::string TStorageClient::uploadAs(const std::string& _filename, const std::string& _key, bool _overwrite) {
  checkKey(_key);
  try {
    return sendUpload(_filename, &_key, _overwrite);
  } catch (const HttpError& failure) {
    if (failure.status() == kKeyExists && isFileExistsAnswer(failure.body())) throw KeyExistsError(_key);
    throw;
  }
}

std::string TStorageClient::sendUpload(const std::string& _filename, const std::string* _key, bool _overwrite) {
  if (FOnWork) idhttp->OnWork = FOnWork;
  if (FOnWorkBegin) idhttp->OnWorkBegin = FOnWorkBegin;
  if (FOnWorkEnd) idhttp->OnWorkEnd = FOnWorkEnd;
  idhttp->handleRedirects = true;
  MultipartForm form;
  std::string uploadTokenToken = GetuploadTokenToken(_key && _overwrite ? *_key : std::string());
  form.addField("token", uploadTokenToken);
  if (_key) form.addField("key", *_key);
  form.addFile("file", _filename);
  return idhttp->post(uploadHost.prefix(), form);
}

std::string keyProblem(const std::string& key) {
  if (key.empty()) return "An object name cannot be empty";
  if (key.size() > kMaxKeyBytes)
    return "The name is " + std::to_string(key.size()) + " bytes long; the service takes at most " +
           std::to_string(kMaxKeyBytes);
  if (!isUtf8(key)) return "The name is not valid UTF-8";
  return {};
}

void checkKey(const std::string& key) {
  std::string problem = keyProblem(key);
  if (!problem.empty()) throw StorageError(problem);
}

}  // namespace bucketdesk
