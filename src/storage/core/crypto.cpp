/*
 * Wraps OpenSSL's HMAC-SHA1, SHA-1, Base64 and random bytes in functions that take and return
 * strings. Digests are raw bytes that may contain NUL, so their size counts, not a terminator.
 * Sha1 takes input in pieces through update(), and digest() both closes the hash and starts a new
 * one, so one object can hash many blocks in turn. Text that is not Base64 gives nothing, while a
 * failed HMAC, digest or random read raises StorageError.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "errors.h"

namespace bucketdesk::crypto {

std::string hmacSha1(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC() rejects a null key pointer even with length 0.
  static const unsigned char kEmpty = 0;
  const void* keyBytes = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha1(), keyBytes, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    throw StorageError("HMAC-SHA1 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: a 20-byte digest gives 4 * (22 / 3) =
  // 28.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock writes one line without line breaks, NUL-terminated.
  std::string buffer(out.size() + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Cuts off the terminating NUL, which the written count leaves out.
  buffer.resize(static_cast<std::size_t>(written));
  return buffer;
}

std::string base64UrlSafe(std::string_view bytes) {
  std::string text = base64(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::string sign(std::string_view key, std::string_view text) { return base64UrlSafe(hmacSha1(key, text)); }

// Accepts the standard and the URL-safe alphabet, even mixed, with or without padding. Other
// characters, line breaks and spaces included, give nothing.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  }
  std::size_t padding = 0;
  while (!standard.empty() && standard.back() == '=') {
    standard.pop_back();
    ++padding;
  }
  // The trailing "=" are gone by now, so one still found stands in the middle of the text.
  if (padding > 2 || standard.find('=') != std::string::npos) return std::nullopt;
  // A single leftover character carries six bits, too few for a byte.
  if (standard.size() % 4 == 1) return std::nullopt;
  // Noted before padding is put back to the multiple of four that EVP_DecodeBlock needs. For 27
  // characters the decoder yields 21 bytes, and the true length is 6 * 3 + 2 = 20.
  std::size_t unpadded = standard.size();
  while (standard.size() % 4 != 0) standard.push_back('=');

  std::string out(standard.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; the true length follows from the text.
  out.resize(unpadded / 4 * 3 + (unpadded % 4 == 0 ? 0 : unpadded % 4 - 1));
  return out;
}

// The time taken does not depend on where the contents differ, though a difference in length
// returns at once.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomUrlSafeText(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw StorageError("the system's random source failed");
  std::string text(count, '\0');
  // 64 symbols: the low six bits of each byte are uniform.
  for (std::size_t i = 0; i < count; ++i) text[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) & 63];
  return text;
}

// The deleter frees the context even when the constructor below throws after allocating it.
struct Sha1::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha1::Sha1() : state(std::make_unique<State>()) {
  if (!state->context || EVP_DigestInit_ex(state->context.get(), EVP_sha1(), nullptr) != 1)
    throw StorageError("SHA-1 initialisation failed");
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

// Carries over the bytes hashed so far; afterwards both objects can be fed and finished
// independently.
Sha1 Sha1::copy() const {
  Sha1 copied;
  if (EVP_MD_CTX_copy_ex(copied.state->context.get(), state->context.get()) != 1) throw StorageError("SHA-1 failed");
  return copied;
}

void Sha1::update(std::string_view bytes) {
  EVP_DigestUpdate(state->context.get(), bytes.data(), bytes.size());
}

std::string Sha1::digest() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The context is initialised again right after the digest is taken; ContentHasher relies on this
  // to reuse one Sha1 for block after block.
  if (EVP_DigestFinal_ex(state->context.get(), bytes, &length) != 1 ||
      EVP_DigestInit_ex(state->context.get(), EVP_sha1(), nullptr) != 1)
    throw StorageError("SHA-1 failed");
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string Sha1::hexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Goes through digest(), so this too starts a new hash. The high four bits come first: byte 0x1f
  // becomes "1f".
  for (unsigned char c : digest()) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

std::string sha1(std::string_view bytes) {
  Sha1 hash;
  hash.update(bytes);
  return hash.digest();
}

}  // namespace bucketdesk::crypto
