/*
 * Checks that a peer's certificate is compared correctly with the a=fingerprint lines of its
 * session description. The tests go from the parts to the whole: reading one fingerprint value,
 * computing a certificate's digest under a named hash, then choosing the lines that count in a
 * full description and matching the certificate against them. One fixed certificate and its known
 * digests serve throughout, and the descriptions are put together from small text helpers.
 * Whatever cannot be verified has to end in an error, never in a pass.
 */
#include "webrtc/fingerprint.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace webrtc;

namespace {

// A self-signed P-256 certificate, and its fingerprints as `openssl x509 -fingerprint` gives them.
const char* kPem = "-----BEGIN CERTIFICATE-----\n"
                   "MIIBjDCCATGgAwIBAgIUV+HV692LSNWsenRShY4Vn09KnYYwCgYIKoZIzj0EAwIw\n"
                   "GzEZMBcGA1UEAwwQZmluZ2VycHJpbnQtdGVzdDAeFw0yNjEyMTgwMDQxMTRaFw0z\n"
                   "NjEyMTUwMDQxMTRaMBsxGTAXBgNVBAMMEGZpbmdlcnByaW50LXRlc3QwWTATBgcq\n"
                   "hkjOPQIBBggqhkjOPQMBBwNCAASk+yJhkl0zLnsPDc0MQAxIzhrLBLSM1tuPByST\n"
                   "HeP2ardbXPOIBlruO76sxxL2qDzeboQd4rVFt33aQemYrXy7o1MwUTAdBgNVHQ4E\n"
                   "FgQUKr2zsqGNceWJctXQDQo+wNKiC20wHwYDVR0jBBgwFoAUKr2zsqGNceWJctXQ\n"
                   "DQo+wNKiC20wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAw4oW\n"
                   "rsR3HS26z8jIRaoQLXCYU9th8G+Nb6r3hIb0opYCIQCfXxUlOCugQmPymgAmQMqm\n"
                   "32eTypjrbBCVvCQEgDPMng==\n"
                   "-----END CERTIFICATE-----\n";
// These digests are written as upper-case pairs with colons, the form in which computed digests
// are compared below. A change of the certificate above means replacing every one of them.
const std::string kSha1 = "B3:3E:B8:1D:D3:48:FE:E2:8D:D9:73:E7:37:F7:CC:CD:B6:41:F9:DF";
const std::string kSha224 =
    "95:4F:71:9E:80:64:CE:98:AE:F3:AE:53:BB:36:94:E1:B4:38:AC:37:C0:4C:1B:76:F9:B7:46:D0";
const std::string kSha256 = "E9:FD:3F:42:80:1A:03:02:F1:6B:9C:E8:5D:D5:C1:95:58:86:A2:7F:61:5D:"
                            "84:48:12:E9:31:6F:65:58:E2:C9";
const std::string kSha384 = "F8:66:99:36:46:48:C8:55:90:28:2E:3E:C0:EB:C7:6B:9B:E4:01:D7:37:7E:"
                            "0D:DB:07:CB:9B:ED:4C:A5:11:EB:0B:8B:3E:F2:26:87:49:91:D1:C4:C3:6F:"
                            "8A:E8:38:31";
const std::string kSha512 = "E7:88:24:6A:65:FA:9A:7D:2C:E5:38:18:4F:6D:42:49:80:9E:62:BC:A5:0D:"
                            "2B:23:EB:27:44:7C:18:BC:2F:95:D3:59:1B:BE:54:6C:B5:EE:C1:3A:CE:74:"
                            "51:D4:27:3B:C6:C2:45:57:13:70:C1:69:A7:9F:35:DE:9F:0E:AD:78";
// The correct MD5 digest, needed to show that even a matching one is not accepted.
const std::string kMd5 = "D8:AD:22:CF:79:D3:A1:A8:A7:19:4B:7E:A5:DE:FF:DB";
// Another certificate's: the right length, the wrong bytes.
const std::string kOtherSha256 = "00:FD:3F:42:80:1A:03:02:F1:6B:9C:E8:5D:D5:C1:95:58:86:A2:7F:61:"
                                 "5D:84:48:12:E9:31:6F:65:58:E2:C9";
// Differs from the real digest in its first byte alone, so a comparison that skips any leading
// part would let it through.
const std::string kOtherSha1 = "00:3E:B8:1D:D3:48:FE:E2:8D:D9:73:E7:37:F7:CC:CD:B6:41:F9:DF";

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can have.
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A description of two bundled audio sections with the given attribute lines at session level
// and in each section.
std::string description(const std::string& session, const std::string& first,
                        const std::string& second = "",
                        const std::string& group = "a=group:BUNDLE 0 1\r\n") {
  // Position decides the level: lines before the first "m=" belong to the session, those after an
  // "a=mid" to that section. The pieces are joined as they are, so each one passed in must end
  // with its own CRLF. An empty group leaves the bundle line out.
  return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + group + session +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n" + first +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n" + second;
}
std::string fp(const std::string& hash, const std::string& digest) {
  return "a=fingerprint:" + hash + " " + digest + "\r\n";
}

} // namespace

// The hash name comes back in lower case, hex digits are read in either case, and blanks around
// the value are dropped. A name nobody knows still reads; whether it can be used is decided later.
TEST(Fingerprint, ReadsHashAndDigest) {
  struct Case {
    const char* value;
    std::string hash;
    std::vector<std::uint8_t> digest;
  } cases[] = {
      {"sha-256 AB:cd:01", "sha-256", {0xab, 0xcd, 0x01}},
      {"SHA-1 ff", "sha-1", {0xff}},
      {"  sha-512 00:7F  ", "sha-512", {0x00, 0x7f}},
      {"x-new-hash 12:34", "x-new-hash", {0x12, 0x34}},
  };
  for (const auto& c : cases) {
    auto f = read_fingerprint(c.value);
    ASSERT_TRUE(f.ok()) << c.value << ": " << f.error();
    EXPECT_EQ(f->hash, c.hash) << c.value;
    EXPECT_EQ(f->digest, c.digest) << c.value;
  }
}

// Blanks at the ends do not count as the separator, so " AB:CD" and "sha-256 " each have just one
// part. The last case is 195 digits long, more than the 64 bytes of a SHA-512 digest would need,
// and is reported as too long although it lacks colons as well.
TEST(Fingerprint, RefusesMalformedValues) {
  struct Case {
    std::string value, error;
  } cases[] = {
      {"", "no hash name and digest separated by a blank"},
      {"sha-256", "no hash name and digest separated by a blank"},
      {" AB:CD", "no hash name and digest separated by a blank"},
      {"sha-256 ", "no hash name and digest separated by a blank"},
      {"sha-256 ABCD", "the digest's pairs are not separated by colons"},
      {"sha-256 AB:C", "the digest is not pairs of hex digits"},
      {"sha-256 AB:", "the digest is not pairs of hex digits"},
      {"sha-256 AB::CD", "the digest is not pairs of hex digits"},
      {"sha-256 G0:00", "the digest is not pairs of hex digits"},
      {"sha-256 " + std::string(65 * 3, 'A'), "the digest is too long"},
  };
  for (const auto& c : cases) {
    auto f = read_fingerprint(c.value);
    ASSERT_FALSE(f.ok()) << c.value;
    EXPECT_EQ(f.error(), c.error) << c.value;
  }
}

TEST(Fingerprint, DigestOfEachHash) {
  // "SHA-256" appears beside "sha-256" because the name is matched without regard to case.
  struct Case {
    const char* hash;
    std::string digest;
  } cases[] = {
      {"sha-1", kSha1},     {"sha-224", kSha224}, {"sha-256", kSha256},
      {"sha-384", kSha384}, {"sha-512", kSha512}, {"SHA-256", kSha256},
  };
  for (const auto& c : cases) {
    auto d = certificate_digest(c.hash, kPem);
    ASSERT_TRUE(d.ok()) << c.hash << ": " << d.error();
    EXPECT_EQ(fingerprint_text(*d), c.digest) << c.hash;
  }
  // The weak hashes are refused by name, with a message other than that for an unknown hash. The
  // overlong text is no certificate either, but it has to be turned away for its size, before an
  // attempt to read it.
  struct Refused {
    const char* hash;
    std::string pem, error;
  } refused[] = {
      {"md5", kPem, "md5 is too weak to name a certificate and is not accepted"},
      {"md2", kPem, "md2 is too weak to name a certificate and is not accepted"},
      {"sha-3", kPem, "the hash \"sha-3\" is unknown"},
      {"sha-256", "", "the peer presented no certificate"},
      {"sha-256", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "the peer's certificate does not read"},
      {"sha-256", std::string(70000, 'A'), "the peer's certificate is too large"},
  };
  for (const auto& c : refused) {
    auto d = certificate_digest(c.hash, c.pem);
    ASSERT_FALSE(d.ok()) << c.hash;
    EXPECT_EQ(d.error(), c.error) << c.hash;
  }
}

// Which fingerprints name the transport's certificate, and the check of the certificate against
// them: every hash that can name a certificate, where the lines stand, and what is refused.
TEST(Fingerprint, PeerCertificateAgainstDescription) {
  // The part of the message shared by the plain mismatches; cases that need to show more give
  // their own text.
  const std::string mismatch = "is not the one its description's a=fingerprint names";
  // Fingerprints in the section replace those of the session, whether that helps or harms. Among
  // the lines left, the strongest usable hash decides: with a right sha-1 and a wrong sha-256,
  // only the sha-256 is compared and the check fails, while the reverse passes. Of several lines
  // with that hash, one match is enough. MD5 and unknown hashes are passed over beside a usable
  // one, but lead to an error when they stand alone.
  struct Case {
    const char* what;
    std::string sdp;
    std::string error; // empty: the certificate passes; else a part of the error
  } cases[] = {
      {"session level, sha-256", description(fp("sha-256", kSha256), ""), ""},
      {"media level, sha-1, upper-case name and lower-case digits",
       description("", fp("SHA-1", lower(kSha1))), ""},
      {"sha-224", description("", fp("sha-224", kSha224)), ""},
      {"sha-384", description("", fp("sha-384", kSha384)), ""},
      {"sha-512", description("", fp("sha-512", kSha512)), ""},
      {"session level, wrong", description(fp("sha-256", kOtherSha256), ""), mismatch},
      {"media level wrong overrides a right session level",
       description(fp("sha-256", kSha256), fp("sha-256", kOtherSha256)), mismatch},
      {"media level right overrides a wrong session level",
       description(fp("sha-256", kOtherSha256), fp("sha-1", kSha1)), ""},
      {"the strongest hash decides: a right sha-1 beside a wrong sha-256",
       description("", fp("sha-1", kSha1) + fp("sha-256", kOtherSha256)), "sha-256 " + kSha256},
      {"a wrong sha-1 beside a right sha-256",
       description("", fp("sha-1", kOtherSha1) + fp("sha-256", kSha256)), ""},
      {"one of two certificates' fingerprints",
       description("", fp("sha-256", kOtherSha256) + fp("sha-256", kSha256)), ""},
      {"an unknown hash beside a right sha-1",
       description("", fp("x-new-hash", "01:02") + fp("sha-1", kSha1)), ""},
      {"md5 alone, right", description("", fp("md5", kMd5)), "md5, which is too weak"},
      {"md5 right beside a wrong sha-1", description("", fp("md5", kMd5) + fp("sha-1", kOtherSha1)),
       mismatch},
      {"an unknown hash alone", description("", fp("x-new-hash", "01:02")), "\"x-new-hash\""},
      {"no fingerprint", description("", ""), "carries no a=fingerprint"},
      {"only the other section has one", description("", "", fp("sha-256", kSha256)),
       "carries no a=fingerprint"},
      {"a malformed digest", description("", fp("sha-256", "E9FD3F")), "does not read"},
      {"a sha-256 of 20 bytes", description("", fp("sha-256", kSha1)),
       "sha-256 digest has 20 bytes, not 32"},
      {"the bundle's transport is the group's first mid",
       description("", fp("sha-256", kOtherSha256), fp("sha-256", kSha256),
                   "a=group:BUNDLE 1 0\r\n"),
       ""},
      {"the group's first mid, wrong",
       description("", fp("sha-256", kSha256), fp("sha-256", kOtherSha256),
                   "a=group:BUNDLE 1 0\r\n"),
       mismatch},
      {"no group: the first section",
       description("", fp("sha-256", kSha256), fp("sha-256", kOtherSha256), ""), ""},
      {"a group naming no section: the first section",
       description("", fp("sha-256", kSha256), fp("sha-256", kOtherSha256), "a=group:BUNDLE x\r\n"),
       ""},
  };
  // The section that counts is the one whose mid comes first in the bundle group. With "BUNDLE 1
  // 0" that is the second section, so its right digest passes although the first section holds a
  // wrong one. Without a group, or with one naming no existing section, the first section in the
  // text is taken. A fingerprint found only in the other section does not help.
  for (const auto& c : cases) {
    // The same certificate is presented in every case, so the outcome depends on the description
    // alone.
    auto s = check_peer_certificate(c.sdp, kPem);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      // Only a part is searched for, since the full message also holds details such as the digest
      // the certificate really has. The case with a right sha-1 beside a wrong sha-256 looks for
      // that digest, which proves that sha-256 was the hash compared.
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.what << ": " << s.error();
    }
  }
  // Without a certificate nothing passes.
  auto none = check_peer_certificate(description(fp("sha-256", kSha256), ""), "");
  // The description here is one that passes with the certificate, so the refusal comes from the
  // empty certificate and nothing else.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "the peer presented no certificate");
}
