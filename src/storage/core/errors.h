#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace bucketdesk {

// Base of every failure the library raises; the message is meant for the user.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that failed: no connection, a timeout, a cut-off answer, or a status
// outside 200-299. For a status failure the message is the status line as received
// ("HTTP/1.1 401 Unauthorized"), status() is its code and body() the answer's body;
// otherwise status() is 0.
class HttpError : public StorageError {
 public:
  HttpError(const std::string& message, int status = 0, std::string body = {}, std::string reason = {})
      : StorageError(message), status_(status), body_(std::move(body)), reason_(std::move(reason)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // A failure that may pass when the request is made again: a refused, reset or
  // timed-out connection, a stall, an answer cut off, a 5xx or a 429 status.
  bool transient() const { return connectionFault_ || (status_ >= 500 && status_ <= 599) || status_ == 429; }
  // Marks a failure of the connection itself (refused, reset, timed out, cut off).
  HttpError& connectionFault() {
    connectionFault_ = true;
    return *this;
  }
  // The service's own explanation: the "error" text of a JSON error answer, with
  // control characters shown as \xHH; empty when the answer carried none.
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string body_;
  std::string reason_;
  bool connectionFault_ = false;
};

// The failure of a request for a key that the bucket does not hold: "no such object in
// the bucket (STATUS LINE)", with the status and body of failure.
inline HttpError noSuchObject(const HttpError& failure) {
  return HttpError("no such object in the bucket (" + std::string(failure.what()) + ")", failure.status(),
                   failure.body());
}

// The reason phrase of the service's own statuses ("No Such Entry" for 612) and of the
// common HTTP ones; empty for another.
inline std::string_view statusReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 298: return "Partial Success";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 599: return "Service Error";
    case 612: return "No Such Entry";
    case 614: return "File Exists";
    case 631: return "No Such Bucket";
    case 701: return "Invalid Context";
    default: return {};
  }
}

// The status line that a status known only by its code stands for (an op's code in a
// batch answer): "HTTP/1.1 612 No Such Entry", or "HTTP/1.1 N" for an unknown status.
inline std::string statusLine(int status) {
  std::string line = "HTTP/1.1 ";
  line += std::to_string(status);
  if (std::string_view reason = statusReason(status); !reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

// A named upload refused because the key exists in the bucket with other content;
// statusLine is the refusal's as received.
class KeyExistsError : public StorageError {
 public:
  KeyExistsError(const std::string& key, std::string statusLine)
      : StorageError(key + " already exists in the bucket (" + statusLine + ")"), key_(key),
        statusLine_(std::move(statusLine)) {}
  const std::string& key() const { return key_; }
  const std::string& statusLine() const { return statusLine_; }

 private:
  std::string key_;
  std::string statusLine_;
};


// A transfer whose bytes at the far end are not the bytes at this end: the service's
// content hash of the object differs from the one computed here.
class ContentMismatchError : public StorageError {
 public:
  using StorageError::StorageError;
};

// A request stopped on the caller's wish (HttpClient::OnPoll returned false) before it ended.
class TransferCancelled : public StorageError {
 public:
  TransferCancelled() : StorageError("the transfer was stopped") {}
};

// A local file that cannot be opened or read; the message names the path and the reason.
class FileError : public StorageError {
 public:
  using StorageError::StorageError;
};

// A download refused because its file exists; the message names the file.
class FileExistsError : public FileError {
 public:
  using FileError::FileError;
};

// A missing or unusable setting; the message says which and where to set it.
class SettingsError : public StorageError {
 public:
  using StorageError::StorageError;
};

// The failure's message, followed by the service's reason in parentheses when it gave
// one: "HTTP/1.1 401 Unauthorized (the Authorization header names an unknown access key)".
inline std::string messageWithReason(const std::exception& failure) {
  const auto* http = dynamic_cast<const HttpError*>(&failure);
  if (!http || http->reason().empty()) return failure.what();
  return std::string(failure.what()) + " (" + http->reason() + ")";
}

// The HTTP status of the failure failure holds; 0 for none or another failure.
inline int statusOf(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const HttpError& http) {
    return http.status();
  } catch (...) {
  }
  return 0;
}

// The status line of the HttpError failure holds, as received; empty for another failure.
inline std::string statusLineOf(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const HttpError& http) {
    if (http.status() != 0) return http.what();
  } catch (...) {
  }
  return {};
}

// True when failure holds a TransferCancelled.
inline bool isCancel(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const TransferCancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

// messageWithReason() of the failure failure holds.
inline std::string messageOf(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return messageWithReason(error);
  } catch (...) {
    return "an unknown failure";
  }
  return {};
}

}  // namespace bucketdesk
