/*
 * Plays a scripted sequence of listing answers over HTTP and logs what each request carried. The
 * handler, run by the server's own threads, and the accessors share one mutex, so a test may read
 * the logs while requests are still coming in.
 */
#include "pagedListing.h"

#include <algorithm>
#include <thread>

namespace bucketdesk::testing {

PagedListingServer::PagedListingServer(std::vector<Answer> answers) : script(std::move(answers)) {
  server.http().Post("/list", [this](const httplib::Request& request, httplib::Response& response) {
    Answer next;
    {
      std::lock_guard lock(mutex);
      sentTargets.push_back(request.target);
      sentRequestLines.push_back(request.method + " " + request.target + " " + request.version);
      sentAuthorizations.push_back(request.get_header_value("Authorization"));
      // The request was logged just above, so the size counts it: with two answers, requests 1, 2
      // and 3 take indexes 0, 1 and 1. The script needs at least one answer, or at() throws.
      next = script.at(std::min(sentTargets.size(), script.size()) - 1);
    }
    // Slept outside the lock, so a slow answer holds up neither other requests nor the accessors.
    std::this_thread::sleep_for(next.delay);
    response.status = next.status;
    response.set_content(next.body, "application/json");
  });
  server.start();
}

std::vector<std::string> PagedListingServer::targets() {
  std::lock_guard lock(mutex);
  return sentTargets;
}

std::vector<std::string> PagedListingServer::requestLines() {
  std::lock_guard lock(mutex);
  return sentRequestLines;
}

std::vector<std::string> PagedListingServer::authorizations() {
  std::lock_guard lock(mutex);
  return sentAuthorizations;
}

// The texts go in unescaped, so prefix and marker must not need JSON escaping. With prefix "a" and
// count 2 the items are a0 with fsize 0 and a1 with fsize 1.
std::string listingPage(const std::string& prefix, int count, const std::string& marker) {
  std::string body = "{\"marker\":\"" + marker + "\",\"items\":[";
  for (int i = 0; i < count; ++i) {
    if (i) body += ',';
    body += "{\"key\":\"";
    body += prefix;
    body += std::to_string(i);
    body += "\",\"fsize\":";
    body += std::to_string(i);
    body += ",\"putTime\":17000000000000000}";
  }
  body += "]}";
  return body;
}

}  // namespace bucketdesk::testing
