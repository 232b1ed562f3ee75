#pragma once

#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multipartForm.h"
#include "requestBody.h"

namespace bucketdesk {

// Direction of a body transfer: Write for the request body, Read for the answer's.
enum class WorkMode { Read, Write };

class HttpClient;

class RequestLoop;

// Transfer events, called synchronously on the thread that called post(). Per direction:
// begin once before the first body byte (total: the body's length, 0 when an answer does
// not state it), progress after every 32768 bytes and after the last one with the count
// so far, end once, also when the direction fails.
// The request body's count is what the peer has acknowledged (bytes written to the socket
// minus those still in its send queue; bytes written where the system cannot tell). It is
// looked at between the steps of the transfer, and every block boundary it passed since
// the last look is reported then, one event each, in order. The body's end is reported
// once every byte is acknowledged or when the answer's status line arrives, whichever
// comes first.
using WorkBeginEvent = std::function<void(HttpClient* sender, WorkMode mode, std::int64_t total)>;
using WorkEvent = std::function<void(HttpClient* sender, WorkMode mode, std::int64_t count)>;
using WorkEndEvent = std::function<void(HttpClient* sender, WorkMode mode)>;

// The status line and headers of the answers to one request, read one header line at a
// time as received (the line end may be included). Interim 1xx answers are skipped;
// each final answer's status line starts its state afresh. A BodySink is handed a 2xx
// answer's before its body.
struct AnswerHead {
  int status = 0;
  std::string statusLine;           // of the last final answer, as received
  std::int64_t contentLength = -1;  // -1 when not stated
  bool lengthConflict = false;      // Content-Length stated twice with different values, or not a number
  std::string contentRange;         // the Content-Range value; empty when absent
  bool chunked = false;             // the body carries its own end (Transfer-Encoding: chunked)
  std::string contentType;
  std::string location;             // the answer's first Location header
  std::string etag;                 // the ETag value as received (quotes included); empty when absent
  bool interim = false;             // inside a 1xx answer, which does not count
  bool headersComplete = false;     // the blank line after a final answer's headers arrived
  // The reason a sink's handler gave HttpClient::endAnswer(); empty when the answer was
  // read to its end.
  std::string ended;

  // Takes the next line; returns true when it is the status line of a final answer.
  bool readHeaderLine(std::string_view line);
};

// The message that refuses to follow a redirect of the upload at url to location, or ""
// when location (relative, or absolute) keeps url's scheme, host and port.
std::string redirectRefusal(const std::string& url, const std::string& location);

// Receives a 2xx answer's body as it arrives: head once before the first byte and before
// the body's work events (also for an empty body), then data with each piece. A failure raised by either ends the request
// with that failure; HttpClient::endAnswer() called by either ends it without one.
// Error answers' bodies never reach the sink.
struct BodySink {
  std::function<void(const AnswerHead& head)> head;
  std::function<void(const char* data, std::size_t length)> data;
};

// A small HTTP client over libcurl: one easy handle, one request at a time, run either
// synchronously (post, get) or on a RequestLoop beside other clients' requests.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sent with every later request, in the order added. A "Host" or "Content-Type"
  // given here replaces the default one.
  void addHeader(const std::string& name, const std::string& value);
  // Forgets every header added so far.
  void clearHeaders() { headers.clear(); }

  // Posts body to url and returns the answer's body as UTF-8, decoded by the charset
  // the answer declares. Raises HttpError on a failed connection, a timeout, an answer
  // cut off before its headers, an incomplete upload, or a status outside 200-299.
  std::string post(const std::string& url, RequestBody& body);

  // GETs url and hands a 2xx answer's body to sink as it arrives, so that memory does not
  // grow with it; returns the answer's head. Raises HttpError as post() does, also when the
  // body ends before the length the answer stated.
  AnswerHead get(const std::string& url, const BodySink& sink);

  // The same requests started on loop, which runs them with others; done is called inside
  // loop.run() with the answer, or with the failure that post() or get() would raise
  // (then the answer is empty). body and sink must stay alive until done is called. The
  // loop's OnPoll, not this client's, governs them. One request at a time per client;
  // done may start the next one.
  using PostDone = std::function<void(std::string answer, std::exception_ptr failure)>;
  using GetDone = std::function<void(const AnswerHead& head, std::exception_ptr failure)>;
  void startPost(RequestLoop& loop, const std::string& url, RequestBody& body, PostDone done);
  void startGet(RequestLoop& loop, const std::string& url, const BodySink& sink, GetDone done);
  // Called from a sink's head or data handler: the answer ends there, no byte more of it
  // is read (a body's read events do not begin when its head ends it), and the request
  // ends without a failure, its head's ended holding reason. A connection with some of
  // the body unread is closed; one whose answer was read whole is kept for the next request.
  void endAnswer(std::string reason);
  // True while a request of this client runs.
  bool busy() const;
  // Takes the running request, if any, off its loop without calling its handler; its
  // connection is reset.
  void abandon();
  // This client's own loop, on which post() and get() run, which keeps its connections.
  // Never run it from inside one of its own handlers.
  RequestLoop& ownLoop();

  // Waits for duration with OnPoll called as during a request (a retry's backoff);
  // raises TransferCancelled when OnPoll stops it.
  void wait(std::chrono::milliseconds duration);

  // Off by default: a 3xx answer then fails with its status line. When on, at most
  // ten redirects are followed, each only within the URL's scheme, host and port.
  bool handleRedirects = false;
  // Most bytes of an answer's body held in memory; a longer answer fails the request.
  std::int64_t maxAnswerSize = std::int64_t{64} << 20;
  // Traces the service's reason given in an error answer.
  bool traceFailures = true;
  std::chrono::seconds connectTimeout{30};
  // Longest time in which no byte may move; time spent inside event handlers is excluded.
  std::chrono::seconds stallTimeout{60};

  WorkBeginEvent OnWorkBegin;
  WorkEvent OnWork;
  WorkEndEvent OnWorkEnd;
  // Drops the three work handlers: the next requests are none of a transfer's bytes.
  void quietWork() {
    OnWorkBegin = nullptr;
    OnWork = nullptr;
    OnWorkEnd = nullptr;
  }
  // Called on the calling thread at least every 50 ms while a request runs (connecting,
  // sending and waiting for the answer included); returning false stops the request at
  // once, its connection is closed and post() or get() raises TransferCancelled.
  std::function<bool()> OnPoll;

 private:
  struct Transfer;
  struct CurlHandle;
  // Makes the request's state for the handle, reset for a new request.
  Transfer& prepare(RequestLoop& loop, RequestBody* body, const std::string& url);
  // The handle's options and header lines that a post and a get share.
  void configure(Transfer& t, const std::string& url, bool withBody);
  // Raises the failure that libcurl's result and the answer make of the request, if any.
  void raiseFailure(Transfer& t, int result, const std::string& url);
  std::unique_ptr<CurlHandle> curl;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace bucketdesk
