#pragma once

#include <stdexcept>
#include <string>

namespace bucketdesk::sandbox {

// A request refused with an HTTP status; the message tells the client why.
class RequestError : public std::runtime_error {
 public:
  RequestError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

}  // namespace bucketdesk::sandbox
