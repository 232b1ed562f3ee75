#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors.h"
#include "objectStore.h"

// The sandbox's HTTP front:
//   POST /list?bucket=NAME[&marker=M][&limit=N][&prefix=P]  (Authorization: QBox AK:SIGN)
//   POST /  multipart/form-data with "token", "file" and an optional "key"
// Every failure is answered with {"error":"..."}: 401 for a missing, malformed, unknown,
// wrongly signed or expired credential; 400 for a malformed form, token policy or query;
// 404 for a bucket the credential's account does not own (whether or not it exists);
// 413 above the size limit; 405 for any other method or path; 500 for a fault of ours.
namespace bucketdesk::sandbox {

// The listening address cannot be used; the message says why.
class ListenError : public StorageError {
 public:
  using StorageError::StorageError;
};

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 9400;  // 0 picks a free port
  // A client may pause between its headers and its body (a person closing a dialog).
  std::chrono::seconds readTimeout{600};
  std::int64_t maxSize = std::int64_t{8} << 30;  // bytes of one object
};

class Service {
 public:
  // store must outlive the service.
  Service(ObjectStore& store, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening socket and returns its port; raises ListenError.
  int bind();
  // Serves until stop(); one line per request goes to standard error.
  void run();
  // Stops accepting; run() returns once the requests in progress are done. Any thread.
  void stop();

 private:
  struct Server;
  std::unique_ptr<Server> server;
};

}  // namespace bucketdesk::sandbox
