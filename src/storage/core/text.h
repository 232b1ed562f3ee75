#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers below everything: UTF-8, percent-encoding, escaping, system reasons.
namespace bucketdesk {

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, surrogates
// or values above U+10FFFF) at text[at], 1 to 4, or 0 where none starts.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);
// Well-formed UTF-8 throughout.
bool isUtf8(std::string_view text);
// isUtf8() and no NUL byte: a name that a C string keeps whole.
bool isUtf8Text(std::string_view text);

// Percent-encodes every byte outside RFC 3986's unreserved set.
std::string percentEncode(const std::string& text);
// percentEncode() that keeps "/", for a key in a URL's path; "." and ".." components
// are encoded as well.
std::string percentEncodePath(const std::string& text);

// text with the ASCII letters A-Z lower-cased and every other byte as it is, whatever the locale.
std::string asciiLower(std::string_view text);

// text with every byte that escaped() selects written as \xHH.
std::string escapedBytes(std::string_view text, bool (*escaped)(unsigned char));

// text with every control character written as \xHH, so that it stays one line on a
// terminal or in a log.
std::string printableText(const std::string& text);

// "host[:port]" of an http[s] URL (the whole text up to its path when it names no scheme).
std::string hostOf(const std::string& url);

// The system's text for the error number error ("No such file or directory").
std::string systemReason(int error);
// systemReason() of errno as it stands.
std::string systemReason();

}  // namespace bucketdesk
