#include "multipartForm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "contentHash.h"
#include "crypto.h"
#include "errors.h"
#include "fileHandle.h"
#include "text.h"

namespace bucketdesk {
namespace {


// The path's last component.
std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part's file name: name, with the characters that would break the quoted header
// value percent-encoded as browsers do.
std::string partFileName(const std::string& name) {
  // A name such as a"b becomes a%22b. A '%' already in the name stays as it is.
  std::string out;
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

struct MultipartForm::Segment {
  std::string text;     // literal bytes, when file is not open
  FileHandle file;
  std::string path;     // for messages
  std::int64_t fileSize = 0;
  // The bytes read so far, in order from the first, when the file is hashed.
  std::unique_ptr<ContentHasher> hasher;
  std::string hash;  // once every byte went through the hasher

  // For a file this is the size taken when it was added, so the announced length stays fixed even
  // if the file grows later.
  std::int64_t size() const { return file ? fileSize : static_cast<std::int64_t>(text.size()); }
};

MultipartForm::MultipartForm()
    : boundary("----bucketdesk-" + crypto::randomUrlSafeText(24)), closing(std::make_unique<Segment>()) {
  // The two dashes after the boundary mark the end of the whole body; the delimiter before each
  // part lacks them.
  closing->text = "--" + boundary + "--\r\n";
}
// Defined here because destroying a Segment needs its complete type.
MultipartForm::~MultipartForm() = default;

void MultipartForm::addField(const std::string& name, const std::string& value) {
  Segment part;
  // The empty line ends the part's headers. The line break after value belongs to the next
  // delimiter, not to the value.
  part.text = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  segments.push_back(std::move(part));
}

void MultipartForm::addFile(const std::string& fieldName, const std::string& path, const std::string& fileName,
                            bool hashed) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileError("Cannot open file \"" + path + "\": " + systemReason(errno));
  struct stat info {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that read()
  // will use.
  if (::fstat(file.get(), &info) != 0) throw FileError("Cannot read file \"" + path + "\": " + systemReason(errno));
  if (!S_ISREG(info.st_mode)) throw FileError("Cannot upload \"" + path + "\": it is not a regular file");
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Segment body;
  body.file = std::move(file);
  body.path = path;
  body.fileSize = info.st_size;
  if (hashed) body.hasher = std::make_unique<ContentHasher>();
  // The media type follows the path on disk, even when fileName gives the part another name.
  addFilePart(fieldName, fileName.empty() ? lastComponent(path) : fileName, mediaTypeFor(path), std::move(body));
}

void MultipartForm::addFileContent(const std::string& fieldName, const std::string& fileName, std::string content,
                                   bool hashed) {
  Segment body;
  body.text = std::move(content);
  if (hashed) body.hasher = std::make_unique<ContentHasher>();
  addFilePart(fieldName, fileName, mediaTypeFor(fileName), std::move(body));
}

void MultipartForm::addFilePart(const std::string& fieldName, const std::string& fileName,
                                const std::string& mediaType, Segment body) {
  Segment head;
  head.text = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"; filename=\"" +
              partFileName(fileName) + "\"\r\nContent-Type: " + mediaType + "\r\n\r\n";
  Segment tail;
  tail.text = "\r\n";
  // Three segments keep the contents apart from the header text, so that read() can take them
  // straight from the file.
  segments.push_back(std::move(head));
  segments.push_back(std::move(body));
  segments.push_back(std::move(tail));
}

// The boundary and the closing delimiter stay, so contentType() remains valid for parts added
// afterwards.
void MultipartForm::clear() {
  segments.clear();
  rewind();
}


std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary; }

std::int64_t MultipartForm::size() const {
  // A form without parts is empty, without even a closing delimiter; read() makes the same test so
  // that both agree.
  if (segments.empty()) return 0;
  std::int64_t total = 0;
  for (const auto& segment : segments) total += segment.size();
  return total + closing->size();
}

void MultipartForm::rewind() {
  segmentIndex = 0;
  segmentOffset = 0;
  for (Segment& segment : segments)
    if (segment.hasher) {
      // A partly fed hasher cannot go back, so a new one starts with the first byte of the next
      // pass.
      segment.hasher = std::make_unique<ContentHasher>();
      segment.hash.clear();
    }
}

std::string MultipartForm::fileHash() {
  // Only the first hashed part is reported. The result is empty while its bytes are not all read,
  // or when no part is hashed.
  for (const Segment& segment : segments)
    if (segment.hasher) return segment.hash;
  return {};
}

std::size_t MultipartForm::read(char* buffer, std::size_t capacity) {
  if (segments.empty()) return 0;
  std::size_t filled = 0;
  // An index equal to segments.size() stands for the closing delimiter; one beyond it means the
  // body is finished, and further calls return 0.
  while (filled < capacity && segmentIndex <= segments.size()) {
    std::size_t want = capacity - filled;
    Segment& segment = segmentIndex < segments.size() ? segments[segmentIndex] : *closing;
    std::int64_t left = segment.size() - segmentOffset;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), left));
    if (segment.file) {
      // Reads at an explicit offset, so the descriptor's own position does not matter and rewind()
      // needs no seek.
      ssize_t got = ::pread(segment.file.get(), buffer + filled, n, segmentOffset);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw FileError("Cannot read file \"" + segment.path + "\": " + systemReason(errno));
      }
      // Zero bytes are normal for an empty file, where n is 0. Otherwise the file ended before the
      // size already counted in size(), and the body could not reach that length.
      if (got == 0 && n > 0)
        throw FileError("File \"" + segment.path + "\" became shorter while it was being uploaded");
      // A short read is accepted; the loop asks for the rest from the new offset.
      n = static_cast<std::size_t>(got);
    } else {
      std::memcpy(buffer + filled, segment.text.data() + segmentOffset, n);
    }
    // Hashed while the bytes come in order from the first; a rewind starts the hash again.
    if (segment.hasher && segment.hash.empty() && segment.hasher->size() == segmentOffset) {
      segment.hasher->update(std::string_view(buffer + filled, n));
      // Finishes as soon as the last byte is in. An empty part gets here with 0 equal to 0 and so
      // has a hash too.
      if (segment.hasher->size() == segment.size()) segment.hash = segment.hasher->finish();
    }
    filled += n;
    segmentOffset += static_cast<std::int64_t>(n);
    // With a head of 100 bytes and a capacity of 103, the first call takes the head and 3 bytes of
    // the file, and the next resumes at file offset 3. Empty segments are stepped over here too,
    // without which the loop would not advance.
    if (segmentOffset == segment.size()) {
      ++segmentIndex;
      segmentOffset = 0;
    }
  }
  return filled;
}

std::string mediaTypeFor(const std::string& fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"},        {"text", "text/plain"},       {"log", "text/plain"},
      {"htm", "text/html"},         {"html", "text/html"},        {"css", "text/css"},
      {"csv", "text/csv"},          {"md", "text/markdown"},      {"js", "text/javascript"},
      {"json", "application/json"}, {"xml", "application/xml"},   {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"gz", "application/gzip"},   {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},                      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"bmp", "image/bmp"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},       {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"flac", "audio/flac"},       {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},   {"avi", "video/x-msvideo"},   {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
  };
  std::string name = lastComponent(fileName);
  auto dot = name.find_last_of('.');
  // Only the last extension counts, so "a.tar.gz" is looked up as "gz". A leading dot starts a
  // hidden file's name, not an extension, so ".txt" gets the general type.
  if (dot != std::string::npos && dot > 0) {
    std::string extension = asciiLower(name.substr(dot + 1));
    for (const auto& [ext, type] : kTypes)
      if (extension == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace bucketdesk
