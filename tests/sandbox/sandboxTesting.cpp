/*
 * Builds signed requests for a running sandbox, sends them, and looks at the traces it leaves on
 * disk, in its database and in /proc. Uploads, listings and deletions end in one post helper,
 * which turns HttpClient's result or exception into an Answer. Each signature is made from the
 * very text that is sent, so the signed string and the request must be changed together.
 * RawConnection goes round the HTTP clients and writes bytes straight to a socket, usually those
 * of uploadHead followed by all or part of uploadForm.
 */
#include "sandboxTesting.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sqlite3.h>

#include "crypto.h"
#include "errors.h"
#include "storageUtils.h"

namespace bucketdesk::testing {

nlohmann::json policyFor(const std::string& scope, std::int64_t ttl) {
  return {{"scope", scope}, {"deadline", static_cast<std::int64_t>(std::time(nullptr)) + ttl}};
}

std::string uploadToken(const std::string& accessKey, const std::string& secretKey, const nlohmann::json& policy) {
  std::string encoded = crypto::base64(policy.dump());
  // The signature covers the encoded policy, not its JSON, so the last part must be the same
  // string that was signed.
  return accessKey + ":" + crypto::sign(secretKey, encoded) + ":" + encoded;
}

// An 'A' becomes 'B' and any other character becomes 'A', so the result differs from text in
// exactly one place. The index must lie within text.
std::string alteredAt(std::string text, std::size_t index) {
  text.at(index) = text[index] == 'A' ? 'B' : 'A';
  return text;
}

namespace {

// HttpClient returns only a body on success, so 200 is filled in here and not read from the
// answer. Exceptions other than HttpError go on to the test.
Answer post(HttpClient& client, const std::string& url, MultipartForm& form) {
  try {
    return {200, client.post(url, form)};
  } catch (const HttpError& error) {
    return {error.status(), error.what()};
  }
}

}  // namespace

Answer postForm(const SandboxProcess& sandbox, MultipartForm& form) {
  HttpClient client;
  return post(client, "http://" + sandbox.address() + "/", form);
}

namespace {

}  // namespace

// POST target with an empty body, signed as a management request.
Answer postManagement(const SandboxProcess& sandbox, const std::string& target, const std::string& accessKey,
                      const std::string& secretKey) {
  HttpClient client;
  // The signed text is the target with its query and a line end: "/list?bucket=demo" is signed as
  // "/list?bucket=demo\n".
  client.addHeader("Authorization",
                   "QBox " + accessKey + ":" + crypto::sign(secretKey, target + "\n"));
  client.addHeader("Content-Type", "application/x-www-form-urlencoded");
  MultipartForm empty;
  return post(client, "http://" + sandbox.address() + target, empty);
}

Answer postListing(const SandboxProcess& sandbox, const std::string& query, const std::string& accessKey,
                   const std::string& secretKey) {
  // The query goes unchanged into both the URL and the signature; a caller encodes whatever needs
  // encoding.
  return postManagement(sandbox, "/list?" + query, accessKey, secretKey);
}

Answer postBuckets(const SandboxProcess& sandbox, const std::string& accessKey, const std::string& secretKey) {
  return postManagement(sandbox, "/buckets", accessKey, secretKey);
}

Answer uploadAs(const SandboxProcess& sandbox, const std::string& key, const std::string& bytes,
                const std::string& scope) {
  Settings settings = sandbox.settings();
  // Lives until the return, so the file stays in place while postForm runs.
  TempDir files;
  MultipartForm form;
  form.addField("token", uploadToken(settings.accessKey, settings.secretKey,
                                     policyFor(scope.empty() ? settings.bucket : scope)));
  if (!key.empty()) form.addField("key", key);
  form.addFile("file", files.write("upload.bin", bytes));
  return postForm(sandbox, form);
}

Answer postDelete(const SandboxProcess& sandbox, const std::string& bucket, const std::string& key,
                  const std::string& accessKey, const std::string& secretKey) {
  // The URL-safe alphabet has no '/', so a key with slashes still makes a single path segment.
  return postManagement(sandbox, "/delete/" + crypto::base64UrlSafe(bucket + ":" + key), accessKey, secretKey);
}

std::string downloadTarget(const SandboxProcess& sandbox, const std::string& bucket, const std::string& key,
                           std::int64_t deadline, const std::string& accessKey, const std::string& secretKey) {
  std::string path;
  // Encodes the key segment by segment, so that its slashes stay separators. For "a b/c" the first
  // round takes "a b" and sets at to 4, the second adds "/" and "c" and sets at to 6, past the
  // size of 5. The "<=" gives a key ending in '/' one more, empty segment, which keeps that slash.
  for (std::size_t at = 0; at <= key.size();) {
    auto slash = std::min(key.find('/', at), key.size());
    if (at > 0) path += '/';
    path += percentEncode(key.substr(at, slash - at));
    at = slash + 1;
  }
  std::string signedPart = "/download/" + percentEncode(bucket) + "/" + path + "?e=" + std::to_string(deadline);
  // The signature covers the whole URL with host and deadline, though only the target is returned;
  // the token is appended afterwards and is not part of what is signed.
  std::string sign = crypto::sign(secretKey, "http://" + sandbox.address() + signedPart);
  return signedPart + "&token=" + accessKey + ":" + sign;
}

// The line end before each later delimiter belongs to the delimiter, not to the data, so fileBytes
// arrives unchanged. It must not contain a line end followed by "--" and the boundary, which would
// end the part early.
std::string uploadForm(const std::string& boundary, const std::string& token, const std::string& fileBytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n--" +
         boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"raw.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + fileBytes + "\r\n--" + boundary + "--\r\n";
}

// The length is only declared here; a caller may send fewer bytes to leave the request unfinished.
std::string uploadHead(const SandboxProcess& sandbox, const std::string& contentType, std::size_t length) {
  return "POST / HTTP/1.1\r\nHost: " + sandbox.address() + "\r\nConnection: close\r\nContent-Type: " +
         contentType + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string contentOf(const SandboxProcess& sandbox, const std::string& key, const std::string& range) {
  Settings s = sandbox.settings();
  httplib::Client http("http://" + sandbox.address());
  httplib::Headers headers;
  if (!range.empty()) headers.emplace("Range", range);
  auto result = http.Get(downloadTarget(sandbox, s.bucket, key, 4102444800, s.accessKey, s.secretKey).c_str(), headers);
  // A 206 counts only when a range was asked for. A 200 to a ranged request returns the whole
  // body, which the caller's comparison then tells apart. Status 0 means that no answer came.
  bool good = result && (result->status == 200 || (!range.empty() && result->status == 206));
  return good ? result->body : "(status " + std::to_string(result ? result->status : 0) + ")";
}

Listing listingOf(const SandboxProcess& sandbox) { return parseListing(sandbox.listingAnswer()); }

std::vector<std::string> keysOf(const Listing& listing) {
  std::vector<std::string> keys;
  for (const auto& row : listing.rows) keys.push_back(row.key);
  return keys;
}

// The order is whatever the directory gives, so callers should compare sizes or unordered sets. A
// missing folder throws.
std::vector<std::string> storedFiles(const SandboxProcess& sandbox, const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.dataDir() + "/sandbox/" + folder))
    names.push_back(entry.path().filename().string());
  return names;
}

void executeOn(const SandboxProcess& sandbox, const std::string& sql) {
  sqlite3* db = nullptr;
  int opened = sqlite3_open((sandbox.dataDir() + "/sandbox/sandbox.db").c_str(), &db);
  // SQLite usually hands out a handle even when opening fails, so it is owned before the result is
  // checked.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  if (opened != SQLITE_OK) throw std::runtime_error("cannot open the sandbox's database");
  // Waits up to five seconds for a lock that the running service may hold, instead of failing at
  // once.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied first, because the text is SQLite's memory and is freed on the next line.
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error("sql failed: " + message);
  }
}

std::int64_t memoryOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  while (status >> name) {
    std::int64_t kilobytes = 0;
    if (name == field + ":" && status >> kilobytes) return kilobytes;
    // Skips the rest of the line, so that the next word read is again a field name. A process that
    // has ended has no memory lines, and the search then runs out and throws.
    status.ignore(1 << 20, '\n');
  }
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

void waitBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

std::int64_t connectionsNotYetAccepted(const SandboxProcess& sandbox) {
  const std::string port = sandbox.address().substr(sandbox.address().rfind(':') + 1);
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(INADDR_LOOPBACK), static_cast<unsigned>(std::stoi(port)));
  // "sl local_address rem_address st tx_queue:rx_queue ..."; a listener's rx_queue is
  // the length of its queue of connections waiting to be accepted.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // Accepted connections share the local address, so state 0A (listening) picks the right row.
    // Queues of "00000000:00000003" give 3.
    if (address == local && state == "0A") return std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

RawConnection::RawConnection(const std::string& address, const std::string& source) {
  auto colon = address.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0)
    throw std::runtime_error("cannot resolve " + address);
  fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd >= 0 && !source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      freeaddrinfo(found);
      throw std::runtime_error("cannot bind to " + source);
    }
  }
  // The result is kept because the address used by connect belongs to found, which is freed next
  // on both outcomes.
  bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!connected) throw std::runtime_error("cannot connect to " + address);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

std::string RawConnection::receive(int seconds) { return receiveUntil("", seconds); }

std::string RawConnection::receiveUntil(const std::string& expected, int seconds) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[4096];
  while (true) {
    // Worked out anew each round, so seconds limits the whole wait and not each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Searches all the text so far, so expected is found even when split between two reads; bytes
    // that came after it are returned as well.
    if (!expected.empty() && text.find(expected) != std::string::npos) break;
  }
  return text;
}

bool RawConnection::trySend(const std::string& bytes) {
  // EAGAIN means a full send buffer on a connection that is still open, so it counts as success.
  // The caller does not learn how many bytes went out.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
}

bool RawConnection::closedWithin(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    // With no time left it still looks once, so that closedWithin(0) tells the state now.
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    // Data that arrives before the close is read and dropped, so it cannot hide the close, but a
    // later receive will not see it.
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

void RawConnection::close() {
  if (fd >= 0) ::close(fd);
  // Makes a second call harmless, such as the destructor's after an explicit close, when the
  // number may already belong to another descriptor.
  fd = -1;
}

}  // namespace bucketdesk::testing
