#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contentHash.h"
#include "httpClient.h"
#include "listing.h"
#include "sandboxProcess.h"
#include "waitFor.h"

// Helpers for talking to a running sandbox by hand, for the requests that the storage
// client would never send.
namespace bucketdesk::testing {

// A policy for scope, valid for ttl seconds from now (negative: already expired).
nlohmann::json policyFor(const std::string& scope, std::int64_t ttl = 3600);
// ACCESSKEY:SIGN:POLICY with POLICY the standard Base64 of policy's JSON.
std::string uploadToken(const std::string& accessKey, const std::string& secretKey, const nlohmann::json& policy);

// text with the character at index replaced by another one.
std::string alteredAt(std::string text, std::size_t index);

// An answer as HttpClient gives it: the body on success, the status either way.
struct Answer {
  int status = 0;
  std::string body;
};
Answer postForm(const SandboxProcess& sandbox, MultipartForm& form);
// POST target with an empty body, signed with secretKey under accessKey as a management request.
Answer postManagement(const SandboxProcess& sandbox, const std::string& target, const std::string& accessKey,
                      const std::string& secretKey);
// POST /list?QUERY signed with secretKey under accessKey.
Answer postListing(const SandboxProcess& sandbox, const std::string& query, const std::string& accessKey,
                   const std::string& secretKey);

// POST /buckets signed with secretKey under accessKey.
Answer postBuckets(const SandboxProcess& sandbox, const std::string& accessKey, const std::string& secretKey);

// Uploads bytes under key with a valid token for scope (default: the sandbox's bucket,
// insert only); an empty key sends no key field.
Answer uploadAs(const SandboxProcess& sandbox, const std::string& key, const std::string& bytes,
                const std::string& scope = "");

// POST /delete/ENTRY for bucket:key, signed with secretKey under accessKey.
Answer postDelete(const SandboxProcess& sandbox, const std::string& bucket, const std::string& key,
                  const std::string& accessKey, const std::string& secretKey);

// The request target of a signed download of key from bucket, valid until deadline.
std::string downloadTarget(const SandboxProcess& sandbox, const std::string& bucket, const std::string& key,
                           std::int64_t deadline, const std::string& accessKey, const std::string& secretKey);

// The object's bytes as a signed download of the sandbox's bucket gets them (with range,
// a Range header's value, when given), or "(status N)".
std::string contentOf(const SandboxProcess& sandbox, const std::string& key, const std::string& range = "");

// The sandbox's bucket as the storage client lists it.
Listing listingOf(const SandboxProcess& sandbox);
// The keys of the listing's rows, in order.
std::vector<std::string> keysOf(const Listing& listing);
// The names in one of the data directory's folders ("tmp", "objects").
std::vector<std::string> storedFiles(const SandboxProcess& sandbox, const std::string& folder);

// Runs sql on the sandbox's database (stopped, or between its transactions).
void executeOn(const SandboxProcess& sandbox, const std::string& sql);

// A line of /proc/PID/status, in kB ("VmHWM", "VmRSS").
std::int64_t memoryOf(pid_t pid, const std::string& field);

// A form as the storage client sends it: the token field, then the file part.
std::string uploadForm(const std::string& boundary, const std::string& token, const std::string& fileBytes);
// The head of "POST /" for a body of length bytes, asking the service to close after answering.
std::string uploadHead(const SandboxProcess& sandbox, const std::string& contentType, std::size_t length);

// A plain TCP connection to "HOST:PORT", for requests cut off or paused on purpose.
class RawConnection {
 public:
  // From source, a local address such as "127.0.0.2", when given.
  explicit RawConnection(const std::string& address, const std::string& source = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void send(const std::string& bytes);
  // Sends what the socket takes without waiting; false once the peer has closed.
  bool trySend(const std::string& bytes);
  // True when the peer has closed the connection (or reset it) within seconds; with 0,
  // whether it has closed by now.
  bool closedWithin(int seconds);
  // Everything until the peer closes, or what came within seconds.
  std::string receive(int seconds = 10);
  // What came until it holds expected, the peer closed, or seconds passed.
  std::string receiveUntil(const std::string& expected, int seconds = 10);
  void close();

 private:
  int fd = -1;
};

void waitBriefly();

// How many connections to sandbox wait in its listening socket's queue to be accepted;
// -1 when it does not listen.
std::int64_t connectionsNotYetAccepted(const SandboxProcess& sandbox);

}  // namespace bucketdesk::testing
