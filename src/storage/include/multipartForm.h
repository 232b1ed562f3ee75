#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "requestBody.h"

namespace bucketdesk {

// A multipart/form-data body (RFC 7578), parts in the order added. Files are opened
// when added and streamed from disk when sent, so memory does not grow with them.
class MultipartForm : public RequestBody {
 public:
  MultipartForm();
  ~MultipartForm() override;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  void addField(const std::string& name, const std::string& value);
  // Opens path at once; raises FileError naming the path and the reason. The part's
  // file name is fileName, or the path's last component when fileName is empty. With
  // hashed, the file's content hash is computed from the bytes as they are read for sending.
  void addFile(const std::string& fieldName, const std::string& path, const std::string& fileName = {},
               bool hashed = false);
  // A file part whose bytes are content, held in memory, under fileName; hashed as addFile().
  void addFileContent(const std::string& fieldName, const std::string& fileName, std::string content,
                      bool hashed = false);
  // The content hash of the hashed file once the body has been read to its end; "" before.
  std::string fileHash();
  // Removes every part (and closes their files).
  void clear();

  // "multipart/form-data; boundary=..."
  std::string contentType() const override;
  // The body's exact length; 0 for a form without parts.
  std::int64_t size() const override;

  // Copies the next bytes of the body into buffer; returns 0 at the end.
  // Raises FileError when a file can no longer be read or has shrunk.
  std::size_t read(char* buffer, std::size_t capacity) override;
  // Starts the body again from its first byte (a redirect re-sends it).
  void rewind() override;

 private:
  // The body is a run of segments: literal text, or the bytes of an open file.
  struct Segment;
  // The part's head, body, then its line break.
  void addFilePart(const std::string& fieldName, const std::string& fileName, const std::string& mediaType,
                   Segment body);
  std::string boundary;
  std::vector<Segment> segments;
  // The delimiter after the last part: one more segment, read after the others.
  std::unique_ptr<Segment> closing;
  std::size_t segmentIndex = 0;
  std::int64_t segmentOffset = 0;
};

// Media type for a file name, by its extension; "application/octet-stream" when unknown.
std::string mediaTypeFor(const std::string& fileName);

}  // namespace bucketdesk
