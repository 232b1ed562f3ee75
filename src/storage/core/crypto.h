#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Thin wrappers over OpenSSL's libcrypto; strings hold bytes.
namespace bucketdesk::crypto {

// The 20-byte HMAC-SHA1 of message under key.
std::string hmacSha1(std::string_view key, std::string_view message);

// Standard Base64 (RFC 4648 section 4) with "=" padding, on one line.
std::string base64(std::string_view bytes);

// base64() with "+" replaced by "-" and "/" by "_"; the padding stays.
std::string base64UrlSafe(std::string_view bytes);

// The URL-safe Base64 of the HMAC-SHA1 of text under key: the signature of a token or request.
std::string sign(std::string_view key, std::string_view text);

// Decodes either alphabet, padded or not; nothing when the text is not Base64.
std::optional<std::string> base64Decode(std::string_view text);

// The 20-byte SHA-1 of bytes.
std::string sha1(std::string_view bytes);

// Compares in time that depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// count characters over the URL-safe Base64 alphabet, from the system's CSPRNG.
std::string randomUrlSafeText(std::size_t count);

// The SHA-1 of bytes fed in pieces, as lower-case hex or raw bytes.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  // A hash that goes on from the bytes fed to this one so far, which is left as it is.
  Sha1 copy() const;
  void update(std::string_view bytes);
  std::string hexDigest();
  // The 20 bytes of the digest of every byte fed since the last digest; the hash then
  // starts over, as does hexDigest()'s.
  std::string digest();

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace bucketdesk::crypto
