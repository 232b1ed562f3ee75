/*
 * Checks and rewrites text byte by byte, independent of the locale apart from the system's error
 * messages. UTF-8 checking rests on utf8SequenceLength(), which isUtf8() uses to step from one
 * sequence to the next. The encoders build new strings, and bytes are handled as unsigned so that
 * values from 0x80 up compare and print correctly.
 */
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bucketdesk {

// Reads text[at] unchecked, so at must be below text.size().
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // The length of the sequence, and the range of its second byte, which rules out
  // overlong forms, surrogates and code points past U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by 80 to 9F would spell a value below U+0800, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 would begin the surrogates at U+D800.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 90 would begin at U+110000, past the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past a sequence cut off at the
  // end.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

bool isUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// NUL is itself valid UTF-8, so isUtf8() alone would accept it.
bool isUtf8Text(std::string_view text) { return text.find('\0') == std::string_view::npos && isUtf8(text); }

std::string percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // ASCII ranges, not std::isalnum: under a Latin-1 locale a UTF-8 lead byte is alphanumeric.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit: byte 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percentEncodePath(const std::string& text) {
  // A "." or ".." component is encoded too, so that no URL normalisation removes it.
  auto segment = [](const std::string& part) {
    return part == "." ? "%2E" : part == ".." ? "%2E%2E" : percentEncode(part);
  };
  std::string out;
  std::size_t start = 0;
  // Empty components survive, so "a//../b" becomes "a//%2E%2E/b".
  for (std::size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1)
    out += segment(text.substr(start, slash - start)) + "/";
  return out + segment(text.substr(start));
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string escapedBytes(std::string_view text, bool (*escaped)(unsigned char)) {
  std::string out;
  for (unsigned char c : text) {
    if (!escaped(c)) {
      out += static_cast<char>(c);
      continue;
    }
    // Room for the backslash, the x, two digits and the closing NUL.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out;
}

std::string printableText(const std::string& text) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 letters stay readable.
  return escapedBytes(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string systemReason(int error) { return std::strerror(error); }

// Call it before anything else that may change errno.
std::string systemReason() { return systemReason(errno); }

}  // namespace bucketdesk
