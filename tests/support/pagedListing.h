#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testServer.h"

namespace bucketdesk::testing {

// A listing service on a loopback port that answers each POST /list with the next of
// its scripted answers (the last one again once they run out) and keeps the request
// targets and Authorization values it received.
class PagedListingServer {
 public:
  struct Answer {
    int status;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer goes out
  };
  explicit PagedListingServer(std::vector<Answer> script);
  // Stops the server first, so that no request still being answered finds its log gone.
  ~PagedListingServer() { server.stop(); }

  // "127.0.0.1:PORT"
  std::string address() const { return server.address(); }
  std::vector<std::string> targets();
  // "METHOD TARGET VERSION" of each request, the target as received.
  std::vector<std::string> requestLines();
  std::vector<std::string> authorizations();

 private:
  TestServer server;
  std::mutex mutex;
  std::vector<Answer> script;
  std::vector<std::string> sentTargets;
  std::vector<std::string> sentRequestLines;
  std::vector<std::string> sentAuthorizations;
};

// A listing answer with count objects named PREFIX0, PREFIX1, ... (fsize i, putTime
// 2023-11-14 22:13:20 UTC) and the given marker.
std::string listingPage(const std::string& prefix, int count, const std::string& marker);

}  // namespace bucketdesk::testing
