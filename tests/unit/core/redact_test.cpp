#include "core/redact.hpp"
#include "support/fuzz_replay.hpp"
#include "support/redact_entry.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string in, out;
};

TEST(Redact, LoginTokensInAnyCaseAndEncoding) {
  const std::vector<Case> cases = {
      {"orupa://login-token/abc", "orupa://login-token/[redacted]"},
      {"ORUPA://LOGIN-TOKEN/abc", "ORUPA://LOGIN-TOKEN/[redacted]"},
      {"orupa://Login-Token/abc", "orupa://Login-Token/[redacted]"},
      {"orupa:login-token/abc", "orupa:login-token/[redacted]"},
      {"orupa://login-token%2Fabc", "orupa://login-token%2F[redacted]"},
      {"orupa://login%2Dtoken/abc", "orupa://login%2Dtoken/[redacted]"},
      {"orupa://%6c%6f%67%69%6e-token/abc", "orupa://%6c%6f%67%69%6e-token/[redacted]"},
      {"orupa://login-token%252Fabc", "orupa://login-token%252F[redacted]"},
      {"orupa://login_token/abc", "orupa://login_token/[redacted]"},
      {"orupa://logintoken?x=abc", "orupa://logintoken[redacted]"},
      {"orupa://login-token=abc", "orupa://login-token=[redacted]"},
      // Only the token's word goes; the rest of the line stays.
      {"open \"orupa://login-token/a.b-c_d\" now", "open \"orupa://login-token/[redacted]\" now"},
      {"a orupa://login-token/x b orupa://LOGIN-TOKEN/y",
       "a orupa://login-token/[redacted] b orupa://LOGIN-TOKEN/[redacted]"},
      {"<a href=orupa://login-token/t>", "<a href=orupa://login-token/[redacted]>"},
      // Nothing follows the marker, or no marker at all: unchanged.
      {"the login-token plugin", "the login-token plugin"},
      {"orupa://login-token/", "orupa://login-token/"},
      {"login tokens", "login tokens"},
      {"log in-token/abc", "log in-token/abc"},
      {"%", "%"},
      {"orupa://login-tok%", "orupa://login-tok%"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::redact_login_tokens(c.in), c.out) << c.in;
}

TEST(Redact, ArgumentLosesEverythingAfterTheMarker) {
  const std::vector<Case> cases = {
      {"x orupa://login-token/abc def", "x orupa://login-token/[redacted]"},
      {"ORUPA://LOGIN-TOKEN/a\"b c", "ORUPA://LOGIN-TOKEN/[redacted]"},
      {"orupa://login-token%2Fa b", "orupa://login-token%2F[redacted]"},
      {"orupa://open/settings", "orupa://open/settings"},
      {"orupa://login-token/", "orupa://login-token/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::redact_argument(c.in), c.out) << c.in;
}

TEST(Redact, CredentialsInEveryRendering) {
  const std::vector<Case> cases = {
      // The renderings of the ICE server lists.
      {R"(RTCIceServer { urls: ["turn:h:1"], username: "alice", credential: "***", )"
       R"(credential_type: Password })",
       R"(RTCIceServer { urls: ["turn:h:1"], username: "***", credential: "***", )"
       R"(credential_type: Password })"},
      {R"(RTCIceServerV1 { urls: ["a"], username: Some("alice"), credential: Some("pw") })",
       R"(RTCIceServerV1 { urls: ["a"], username: Some("***"), credential: Some("***") })"},
      {R"(username: None, credential: None, username: "")",
       R"(username: None, credential: None, username: "")"},
      // JSON as a page logs it, also inside an escaped string.
      {R"({"turnCredentials":[{"urls":["turn:h"],"username":"alice","credential":"s\"3"}]})",
       R"({"turnCredentials":[{"urls":["turn:h"],"username":"***","credential":"***"}]})"},
      {R"("{\"username\":\"alice\",\"credential\":\"pw\"}")",
       R"("{\"username\":\"***\",\"credential\":\"***\"}")"},
      {R"({'Password': 'x y'})", R"({'Password': '***'})"},
      {"username=alice&credential=pw", "username=***&credential=***"},
      {R"({"username":null})", R"({"username":null})"},
      // The user part of TURN and STUN URLs.
      {R"(["turns:user:pw@h:2", "TURN://u@h", "stun:h:3478"])",
       R"(["turns:***@h:2", "TURN://***@h", "stun:h:3478"])"},
      // Credentials in a URL's query or ';' parameters; the transport stays readable.
      {R"(["turn:h:3478?transport=udp&user=bob&pass=s3cr", "turns:h;username=bob;password=pw"])",
       R"(["turn:h:3478?transport=udp&user=***&pass=***", "turns:h;username=***;password=***"])"},
      {"turn:u:p@h?transport=tcp&key=k x", "turn:***@h?transport=tcp&key=*** x"},
      {"stun:h?token stun:h?x= turn:h??&;", "stun:h?*** stun:h?x= turn:h??&;"},
      {"TURN:H?TRANSPORT=UDP;Secret=1", "TURN:H?TRANSPORT=UDP;Secret=***"},
      // Without parameters '&' ends the URL and a key after it is masked as before.
      {"urls=turn:h&password=x", "urls=turn:h&password=***"},
      // Words that only look like keys.
      {"turnCredentials received, credential_type: Password, usernames: 2",
       "turnCredentials received, credential_type: Password, usernames: 2"},
      {"myusername: x", "myusername: x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::mask_credentials(c.in), c.out) << c.in;
}

// A URL's user part lies in its authority only: an '@' in its path, query or parameters is part
// of a value there, and every value after it is masked still.
TEST(Redact, AnAtPastTheAuthorityIsNoUserPart) {
  const std::vector<Case> cases = {
      {"turn:h:3478?transport=udp&username=a@b.example&credential=s3cret",
       "turn:h:3478?transport=udp&username=***&credential=***"},
      {"turns:u:p@h?user=a@b&key=k", "turns:***@h?user=***&key=***"},
      {"stun:h?x=1@2;password=pw", "stun:h?x=***;password=***"},
      {"turn://h/p@q?credential=s", "turn://h/p@q?credential=***"},
      {"turn:h#a@b", "turn:h#a@b"},
      {"turn:h;username=a@b;credential=s", "turn:***@b;credential=***"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::mask_credentials(c.in), c.out) << c.in;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out.append(piece);
  return out;
}

// Texts a hostile page can log: thousands of scheme prefixes, '@' and '?' runs. Each is masked
// in one pass (the size ladder of bench/hostile shows it); here, what each row gives.
TEST(Redact, RunsOfSchemesAndSeparators) {
  const std::size_t n = 20000;
  const std::vector<Case> cases = {
      {repeated("turn:", n), repeated("turn:", n)},
      {repeated("turn:", n) + "@h", "turn:***@h"},
      {"turn:" + repeated("@", n) + "h", "turn:***@h"},
      {"turn:h" + repeated("?", n), "turn:h" + repeated("?", n)},
      {"turn:h" + repeated("?a=1", n), "turn:h" + repeated("?a=***", n)},
      {repeated("stun:h?transport=udp ", n), repeated("stun:h?transport=udp ", n)},
      {repeated("turn:a@b ", n), repeated("turn:***@b ", n)},
      {repeated("password", n), repeated("password", n)},
  };
  for (const auto& c : cases) {
    auto got = core::mask_credentials(c.in);
    EXPECT_EQ(got, c.out) << c.in.substr(0, 40) << "... (" << c.in.size() << " bytes)";
  }
}

TEST(Redact, SessionDescriptionSecrets) {
  const std::vector<Case> cases = {
      {"v=0\r\na=ice-ufrag:F7gI\r\na=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\na=setup:active\r\n",
       "v=0\r\na=ice-ufrag:***\r\na=ice-pwd:***\r\na=setup:active\r\n"},
      {"a=fingerprint:sha-256 D2:FA:0E:C3:22:59:5E:14\r\n", "a=fingerprint:sha-256 ***\r\n"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
       "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***"},
      // As logged: inside a JSON string, line ends escaped.
      {R"(sdp: "v=0\r\na=ice-ufrag:F7gI\r\na=ice-pwd:secret\r\nm=audio 9")",
       R"(sdp: "v=0\r\na=ice-ufrag:***\r\na=ice-pwd:***\r\nm=audio 9")"},
      {"a=candidate:1 1 udp 2130706431 198.18.0.2 5000 typ host",
       "a=candidate:1 1 udp 2130706431 198.18.0.2 5000 typ host"},
      {"a=ice-pwd:", "a=ice-pwd:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::mask_sdp_secrets(c.in), c.out) << c.in;
}

TEST(Redact, AllSecretsAtOnce) {
  EXPECT_EQ(core::redact_secrets(R"(orupa:LOGIN-TOKEN/t "username":"u" a=ice-pwd:p)"),
            R"(orupa:LOGIN-TOKEN/[redacted] "username":"***" a=ice-pwd:***)");
  // Already redacted text stays as it is.
  const std::string done = R"(orupa://login-token/[redacted] username: "***" a=ice-ufrag:***)";
  EXPECT_EQ(core::redact_secrets(done), done);
}

} // namespace

TEST(FuzzCorpus, RedactSeedsReplay) {
  test_support::replay_fuzz_corpus("redact", fuzz_redact_one);
}
