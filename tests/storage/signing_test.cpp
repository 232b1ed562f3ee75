/*
 * Checks how upload tokens, access tokens and signed download addresses are built, and the
 * HMAC-SHA1, Base64 and random-text helpers beneath them. Probe classes derived from the storage
 * client open its signing methods and, where exact output is compared, replace its clock, so that
 * a token depends on nothing but bucket, keys and chosen time. An upload token reads access key,
 * signature and Base64 policy, with colons between; the tests cut it at those colons and decode
 * the policy to look at its JSON. An access token has the first two parts only. Trace output
 * passes through a global sink, which a capture object holds while a test runs.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "crypto.h"
#include "storageUtils.h"
#include "timeZone.h"
#include "trace.h"

namespace bucketdesk {
namespace {

// The known-answer tokens below were computed with these two values, so changing either one breaks
// them. The access key must hold no colon, since tests find the signature by the first colon in a
// token.
constexpr const char* kDemoAccessKey = "AKdemo-0123456789_abcdefghijABCDEFGHIJkl";
constexpr const char* kDemoSecretKey = "SKdemo-ZYXWVUTSRQ_zyxwvutsrq9876543210mn";

// Opens the signing operations to the tests; the clock is fixed.
class SigningProbe : public TStorageClient {
 public:
  // With tokenTtl at 0 the deadline equals now, so a test passes the deadline it wants as the
  // clock's time. The clock captures this and reads fixedNow on each call: a test may move the
  // time later, but a copied probe would go on reading the object it was copied from.
  SigningProbe(std::string bucket, std::string accessKey = kDemoAccessKey, std::string secretKey = kDemoSecretKey,
               std::int64_t now = 0)
      : TStorageClient(std::move(bucket), std::move(accessKey), std::move(secretKey)) {
    clock = [this] { return fixedNow; };
    fixedNow = now;
    tokenTtl = 0;
  }
  using TStorageClient::Base64Encode;
  using TStorageClient::EncryptHMACSha1;
  using TStorageClient::GetAccessToken;
  using TStorageClient::GetuploadTokenToken;
  std::int64_t fixedNow;
};

// Captures every trace line while alive.
class TraceCapture {
 public:
  // The sink points at this object, so it must be taken away again before lines is destroyed; the
  // destructor does that. A copy would not receive lines.
  TraceCapture() {
    trace::setSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~TraceCapture() { trace::setSink({}); }
  std::string all() const {
    std::string text;
    // Each line gets a newline here even if it already ends in one, so a search for text plus a
    // newline finds a value that closes a trace line.
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
  std::vector<std::string> lines;
};

// A client with the clock and lifetime it is made with, its token and download address open.
class DefaultClockProbe : public TStorageClient {
 public:
  DefaultClockProbe() : TStorageClient("abc", kDemoAccessKey, kDemoSecretKey) { downloadUrl = "http://127.0.0.1:1/download/abc"; }
  using TStorageClient::GetuploadTokenToken;
  using TStorageClient::signedDownloadUrl;
};

// Standard and URL-safe Base64 have no colon, so the last one in the token marks where the policy
// starts. Text that does not decode comes back as a marker that is neither JSON nor an expected
// policy, so the calling test fails instead of reading an empty optional.
std::string policyOf(const std::string& uploadToken) {
  auto policy = crypto::base64Decode(uploadToken.substr(uploadToken.rfind(':') + 1));
  return policy.value_or("<not base64>");
}

struct TokenCase {
  const char* name;
  const char* bucket;
  std::int64_t deadline;
  const char* token;
};

// The policy stays in the standard alphabet while the signature is URL-safe: for "docs~" the
// policy keeps a "+" and the signature has a "-". The rows also cover each padding length:
// policies of 90, 92 and 76 bytes end in no, one and two "=".
TEST(Signing, UploadTokensMatchKnownAnswers) {
  const TokenCase cases[] = {
      {"bucket abc", "abc", 1448700000,
       "AKdemo-0123456789_abcdefghijABCDEFGHIJkl:ClfZOIFVCizgnOip1JHzVWVp56Y=:"
       "eyJzY29wZSI6ImFiYyIsImRlYWRsaW5lIjoxNDQ4NzAwMDAwLCJyZXR1cm5Cb2R5Ijoie1wibmFtZVwiOiAkKGtleSksXCJzaXplXCI6ICQoZnNp"
       "emUpfSJ9"},
      {"plus in policy, minus in signature", "docs~", 1735689600,
       "AKdemo-0123456789_abcdefghijABCDEFGHIJkl:3gKhDDtzo-6jJD8q82e6q9qr-bA=:"
       "eyJzY29wZSI6ImRvY3N+IiwiZGVhZGxpbmUiOjE3MzU2ODk2MDAsInJldHVybkJvZHkiOiJ7XCJuYW1lXCI6ICQoa2V5KSxcInNpemVcIjogJChm"
       "c2l6ZSl9In0="},
      {"empty bucket leaves scope out", "", 1448700000,
       "AKdemo-0123456789_abcdefghijABCDEFGHIJkl:zVyUfbd6AXN9S3RW-q2H78Fscp0=:"
       "eyJkZWFkbGluZSI6MTQ0ODcwMDAwMCwicmV0dXJuQm9keSI6IntcIm5hbWVcIjogJChrZXkpLFwic2l6ZVwiOiAkKGZzaXplKX0ifQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningProbe probe(c.bucket, kDemoAccessKey, kDemoSecretKey, c.deadline);
    std::string token = probe.GetuploadTokenToken();
    EXPECT_EQ(token, c.token);
    // Some Base64 encoders break lines after 64 or 76 characters. The 90-byte policy encodes to
    // 120, long enough to show such a break.
    EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);
  }
  SigningProbe abc("abc", kDemoAccessKey, kDemoSecretKey, 1448700000);
  std::string policy = policyOf(abc.GetuploadTokenToken());
  EXPECT_EQ(policy, R"({"scope":"abc","deadline":1448700000,"returnBody":"{\"name\": $(key),\"size\": $(fsize)}"})");
  // The size would also reveal added white space or a trailing newline, either of which would
  // change the signature.
  EXPECT_EQ(policy.size(), 90u);
}

// Each row expects one token for three forms of the same request: the bare path, and the path
// behind an http and an https listing host. That holds only if the prefix is cut off before
// signing. The empty secret is a valid HMAC key and must still give a signature.
TEST(Signing, AccessTokensMatchKnownAnswers) {
  struct Case {
    const char* name;
    const char* secret;
    const char* token;
  } cases[] = {
      {"secret key", kDemoSecretKey, "AKdemo-0123456789_abcdefghijABCDEFGHIJkl:66OnCiX5DS63aGRDw0F5THRFRGo="},
      {"empty secret key", "", "AKdemo-0123456789_abcdefghijABCDEFGHIJkl:_8MTwJ8qC9n-cMonW5hH_QiLrrk="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningProbe probe("abc", kDemoAccessKey, c.secret);
    EXPECT_EQ(probe.GetAccessToken("/list?bucket=abc"), c.token);
    // The listing prefix, scheme and host as configured, is removed everywhere.
    probe.listHost = Endpoint::parse("list.example.test:8080");
    EXPECT_EQ(probe.GetAccessToken("http://list.example.test:8080/list?bucket=abc"), c.token);
    probe.listHost = Endpoint::parse("https://secure.example.test");
    EXPECT_EQ(probe.GetAccessToken("https://secure.example.test/list?bucket=abc"), c.token);
  }
}

TEST(Signing, SigningStringIsTracedWithItsTag) {
  TraceCapture capture;
  SigningProbe probe("abc");
  probe.GetAccessToken(probe.listHost.prefix() + "/list?bucket=abc");
  // Asserted, not expected, because the next line reads the first element.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0], "signingStr: /list?bucket=abc\n");
}

// Unix time does not depend on the time zone, so every zone must give the same numbers: 2000000000
// + 3600 = 2000003600. A deadline made by way of local time would be off by the zone's offset.
TEST(Signing, DeadlineIsTrueUnixTimePlusLifetime) {
  for (const char* zone : testing::kTestZones) {
    SCOPED_TRACE(zone);
    testing::ZoneScope scope(zone);
    SigningProbe probe("abc", kDemoAccessKey, kDemoSecretKey, 2000000000);
    probe.tokenTtl = 3600;
    auto first = nlohmann::json::parse(policyOf(probe.GetuploadTokenToken()));
    EXPECT_EQ(first["deadline"].get<std::int64_t>(), 2000003600);
    probe.fixedNow += 1;
    auto second = nlohmann::json::parse(policyOf(probe.GetuploadTokenToken()));
    EXPECT_EQ(second["deadline"].get<std::int64_t>(), 2000003601);

    // Beyond 2038 the deadline does not wrap around.
    probe.fixedNow = 4102444800;  // 2100-01-01
    auto late = nlohmann::json::parse(policyOf(probe.GetuploadTokenToken()));
    // 4102444800 + 3600 is above 2147483647, the largest signed 32-bit value; kept in such a type
    // it would turn negative.
    EXPECT_EQ(late["deadline"].get<std::int64_t>(), 4102448400);
  }
}

TEST(Signing, DefaultClockIsTheSystemClock) {
  for (const char* zone : testing::kTestZones) {
    SCOPED_TRACE(zone);
    testing::ZoneScope scope(zone);
    DefaultClockProbe client;
    // Read before the client's clock, so the client may be slightly later; the tolerance of 2
    // seconds covers a tick between the two readings.
    const auto now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(static_cast<double>(client.clock()), now, 2.0);
    EXPECT_EQ(client.tokenTtl, 3600);
    // The upload token's and the download address's deadlines, with the clock as made.
    auto policy = nlohmann::json::parse(policyOf(client.GetuploadTokenToken()));
    EXPECT_NEAR(static_cast<double>(policy["deadline"].get<std::int64_t>()), now + 3600, 2.0);
    const std::string url = client.signedDownloadUrl("a.txt");
    const std::size_t e = url.find("?e=");
    ASSERT_NE(e, std::string::npos) << url;
    // The digits start 3 characters after e and run to the next "&". With e at 30 and "&" at 43
    // the length is 43 - 30 - 3 = 10. Without an "&" the length becomes huge and substr stops at
    // the end of the address.
    EXPECT_NEAR(std::stod(url.substr(e + 3, url.find('&', e) - e - 3)), now + 3600, 2.0) << url;
  }
}

TEST(Signing, EmptyAccessKeyGivesTokensStartingWithColon) {
  SigningProbe probe("abc", "", kDemoSecretKey, 1448700000);
  EXPECT_EQ(probe.GetuploadTokenToken().substr(0, 1), ":");
  EXPECT_EQ(probe.GetAccessToken("/list?bucket=abc").substr(0, 1), ":");
}

TEST(Signing, BucketNamesNeedingEscapesGiveValidJson) {
  // The control-character literal is written in two pieces because "c" is a hex digit: in one
  // piece, \x01c would be read as a single escape.
  struct Case {
    const char* name;
    std::string bucket;
  } cases[] = {
      {"backslash and control", std::string("a\\b\x01" "c\td")},
      {"quote", "say \"hi\""},
      {"slash and non-ASCII stay as they are", "docs/éà"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningProbe probe(c.bucket, kDemoAccessKey, kDemoSecretKey, 1448700000);
    std::string policy = policyOf(probe.GetuploadTokenToken());
    // The parser throws on invalid JSON, so an unescaped quote or control character fails the test
    // here, before the scope is compared.
    auto parsed = nlohmann::json::parse(policy);
    EXPECT_EQ(parsed["scope"].get<std::string>(), c.bucket);
  }
  SigningProbe plain("docs/éà", kDemoAccessKey, kDemoSecretKey, 1);
  // Looks at the raw text, because a parsed comparison would also pass if the slash or the
  // accented letters had been written as escapes.
  EXPECT_NE(policyOf(plain.GetuploadTokenToken()).find("\"scope\":\"docs/éà\""), std::string::npos);
}

TEST(Signing, NonAsciiIsSignedAsUtf8Bytes) {
  SigningProbe probe("x", kDemoAccessKey, "clé");
  // The two functions take their arguments in opposite order: data then key on the client, key
  // then data in crypto. The last literal is split so that the "e" after \xA9 is not taken into
  // the escape.
  EXPECT_EQ(probe.EncryptHMACSha1("données", "clé"), crypto::hmacSha1("cl\xC3\xA9", "donn\xC3\xA9" "es"));
  // If letters outside ASCII were replaced by "?" before hashing, both digests would be equal.
  EXPECT_NE(probe.EncryptHMACSha1("données", "clé"), probe.EncryptHMACSha1("donn?es", "cl?"));
}

TEST(Signing, TraceHoldsPolicyButNoSecret) {
  TraceCapture capture;
  SigningProbe probe("abc", kDemoAccessKey, kDemoSecretKey, 1448700000);
  std::string uploadToken = probe.GetuploadTokenToken();
  std::string accessToken = probe.GetAccessToken("/list?bucket=abc");
  std::string text = capture.all();

  // In the policy the deadline is followed by a comma, so the newline makes this match a trace
  // line that ends with the number itself.
  EXPECT_NE(text.find("1448700000\n"), std::string::npos);
  EXPECT_NE(text.find(policyOf(uploadToken)), std::string::npos);
  EXPECT_NE(text.find(uploadToken.substr(uploadToken.rfind(':') + 1)), std::string::npos);
  EXPECT_NE(text.find("signingStr: /list?bucket=abc"), std::string::npos);

  // A 20-byte digest takes 28 Base64 characters, which is the signature's length between the two
  // colons. The signatures are searched for on their own because the whole token would not be
  // found if its parts were traced separately.
  std::string uploadSign = uploadToken.substr(uploadToken.find(':') + 1, 28);
  std::string accessSign = accessToken.substr(accessToken.find(':') + 1);
  for (const std::string& secret : {std::string(kDemoSecretKey), uploadSign, accessSign, uploadToken, accessToken}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

// RFC 2202 (HMAC-SHA1) and RFC 4648 (Base64) test vectors.
TEST(Crypto, HmacSha1MatchesRfc2202) {
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Bytes are read as unsigned, since a negative char would give a negative index. 0xb6 becomes
    // digits[11] and digits[6], "b6".
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* digest;
  } cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"case 2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"case 5 (truncation not applied)", std::string(20, '\x0c'), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"case 6 (80-byte key)", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"case 7 (80-byte key, long data)", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  SigningProbe probe("x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table lists the key first, but the method takes the data first. The 80-byte keys exceed
    // SHA-1's 64-byte block, so HMAC hashes them before use.
    EXPECT_EQ(hex(probe.EncryptHMACSha1(c.data, c.key)), c.digest);
  }
}

TEST(Crypto, Base64MatchesRfc4648) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(crypto::base64(plain), encoded);
    // Empty text must decode to an empty string, not to a missing value, which is kept for bad
    // input.
    EXPECT_EQ(crypto::base64Decode(encoded), std::string(plain));
  }
}

TEST(Crypto, UrlSafeAlphabetKeepsPadding) {
  SigningProbe probe("x");
  // 0xfb 0xff encodes to "+/8=" in the standard alphabet.
  EXPECT_EQ(crypto::base64("\xfb\xff"), "+/8=");
  EXPECT_EQ(probe.Base64Encode("\xfb\xff"), "-_8=");
  std::string digest = probe.EncryptHMACSha1("anything", kDemoSecretKey);
  ASSERT_EQ(digest.size(), 20u);
  std::string encoded = probe.Base64Encode(digest);
  // 20 bytes are six groups of 3 and 2 left over: seven groups of 4 characters, the last ending in
  // one "=".
  EXPECT_EQ(encoded.size(), 28u);
  EXPECT_EQ(encoded.back(), '=');
  // The decoder takes the URL-safe alphabet too, with or without padding, but refuses characters
  // outside both alphabets.
  EXPECT_EQ(crypto::base64Decode("-_8="), std::string("\xfb\xff"));
  EXPECT_EQ(crypto::base64Decode("-_8"), std::string("\xfb\xff"));
  EXPECT_FALSE(crypto::base64Decode("not base64!").has_value());
}

// The digest starts with ef fc df, which splits into the 6-bit values 59, 63, 51 and 31: "7/zf" in
// the standard alphabet and "7_zf" here.
TEST(Crypto, SignIsTheUrlSafeBase64OfTheHmac) {
  // RFC 2202's second HMAC-SHA1 case; its digest's Base64 holds a "/".
  EXPECT_EQ(crypto::sign("Jefe", "what do ya want for nothing?"), "7_zfauXrL6LSdBbV8YTfnCWafHk=");
}

// 600 bytes are 200 groups of 3, so 800 characters with no padding; any line break would add to
// the size.
TEST(Crypto, LongInputsEncodeOnOneLine) {
  std::string policy(600, 'p');
  std::string encoded = crypto::base64(policy);
  EXPECT_EQ(encoded.size(), 800u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

TEST(Crypto, RandomTextUsesTheUrlSafeAlphabet) {
  std::string a = crypto::randomUrlSafeText(40), b = crypto::randomUrlSafeText(40);
  EXPECT_EQ(a.size(), 40u);
  EXPECT_NE(a, b);
  // The allowed set leaves out "=", so padding must not appear in the text either.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace bucketdesk
