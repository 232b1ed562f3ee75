#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace bucketdesk {

// A request body read in pieces as it is sent, so that memory does not grow with it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The Content-Type the body is sent with.
  virtual std::string contentType() const = 0;
  // The body's exact length.
  virtual std::int64_t size() const = 0;
  // Copies the next bytes of the body into buffer; returns 0 at the end. Raises
  // FileError when a file it reads can no longer be read or has shrunk. A body whose
  // bytes are made on another thread returns kNotReady when none are there yet; the
  // request then waits until ready() holds, and the body wakes its loop (RequestLoop::wake)
  // when it does.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
  static constexpr std::size_t kNotReady = static_cast<std::size_t>(-1);
  virtual bool ready() { return true; }
  // Starts the body again from its first byte (a redirect or a retry re-sends it).
  virtual void rewind() = 0;
};

// A body held in memory, such as a urlencoded form.
class TextBody : public RequestBody {
 public:
  TextBody(std::string text, std::string type) : text(std::move(text)), type(std::move(type)) {}
  std::string contentType() const override { return type; }
  std::int64_t size() const override { return static_cast<std::int64_t>(text.size()); }
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, text.size() - offset);
    std::memcpy(buffer, text.data() + offset, n);
    offset += n;
    return n;
  }
  void rewind() override { offset = 0; }

 private:
  std::string text;
  std::string type;
  std::size_t offset = 0;
};

}  // namespace bucketdesk
