/*
 * These tests cover the judgement of a sign-in request without a socket: a LoginRequest is built
 * by hand, and handle_login_request answers it under a RequestPolicy holding a port and the
 * allowed origins. An accepted request hands its token to the emit callback, whose result decides
 * between "ok" and the error page. The tests therefore check the answer together with the number
 * of emits, so a refusal that still passed the token on would fail. Those on logging also check
 * that the token does not reach the log. The token and peer address checks have tables of their
 * own.
 */
#include "signin/request.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace signin {
namespace {

TEST(TokenRefusal, AcceptsOnlyPlausibleTokens) {
  struct Case {
    std::string token;
    std::optional<std::string> refusal;
  };
  // No value means the token is accepted, which includes the empty one. The limit is inclusive:
  // kMaxTokenBytes passes and one byte more is refused. Control characters are judged by code
  // point, so the two bytes C2 85 (U+0085) are refused although they are valid UTF-8.
  const Case cases[] = {
      {"eyJhbGciOi.J9x-_~", std::nullopt},
      {"", std::nullopt},
      {"caf\xC3\xA9 x", std::nullopt},
      {std::string(kMaxTokenBytes, 'a'), std::nullopt},
      {std::string(kMaxTokenBytes + 1, 'a'), "longer than 4096 bytes"},
      {"a\x01z", "control characters"},
      {std::string("a\0z", 3), "control characters"},
      {"a\x7Fz", "control characters"},
      {"a\xC2\x85z", "control characters"},
      {"a\nz", "control characters"},
      {"a\xFFz", "not UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_refusal(c.token), c.refusal) << c.token.size();
}

TEST(LoopbackPeer, Is127Slash8OrExactlyV6Loopback) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_peer(c.address), c.loopback) << c.address;
}

// The judgement itself; the same table runs over real sockets in the integration test.
TEST(HandleLoginRequest, RefusesForeignPeersHostsAndOriginsBeforeLookingAtThePath) {
  struct Case {
    std::string peer;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
    std::string body;
  };
  // The host must carry the policy's port, so a bare "localhost" is refused, but its case does not
  // matter. A missing Origin passes, while the literal "null" is an origin like any other and is
  // not on the list.
  const Case cases[] = {
      {"198.18.0.2", "localhost:45362", std::nullopt, 403, "only loopback allowed"},
      {"::ffff:127.0.0.1", "localhost:45362", std::nullopt, 403, "only loopback allowed"},
      {"127.0.0.1", "evil.example:45362", std::nullopt, 403, "forbidden host"},
      {"127.0.0.1", "localhost:45363", std::nullopt, 403, "forbidden host"},
      {"127.0.0.1", "localhost", std::nullopt, 403, "forbidden host"},
      {"127.0.0.1", std::nullopt, std::nullopt, 403, "forbidden host"},
      {"127.0.0.1", "localhost:45362", "https://evil.example", 403, "forbidden origin"},
      {"127.0.0.1", "localhost:45362", "null", 403, "forbidden origin"},
      {"127.0.0.1", "localhost:45362", "https://app.example", 200, "ok"},
      {"127.0.0.1", "LocalHost:45362", std::nullopt, 200, "ok"},
      {"127.0.0.1", "127.0.0.1:45362", std::nullopt, 200, "ok"},
      {"::1", "[::1]:45362", std::nullopt, 200, "ok"},
  };
  RequestPolicy policy{45362, {"https://app.example"}};
  for (const auto& c : cases) {
    int emitted = 0;
    // Host and origin start out absent and are set only when the case names them, because an
    // absent header and an empty one are different inputs.
    LoginRequest r{"/oru-velmo/login-token/SECRET", c.peer, std::nullopt, std::nullopt};
    if (c.host) r.host = *c.host;
    if (c.origin) r.origin = *c.origin;
    Answer a = handle_login_request(r, policy, [&](const LoginTokenPayload& p) {
      EXPECT_EQ(p.login_token, "SECRET");
      ++emitted;
      return core::Status{};
    });
    EXPECT_EQ(a.status, c.status) << c.peer << " " << c.host.value_or("-");
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(emitted, c.status == 200 ? 1 : 0);
  }
}

// The sign-in is a top-level navigation; what another site's page can make the browser request
// (an image, a no-cors fetch, a script, a style sheet, a frame) says otherwise in Sec-Fetch-Dest.
TEST(HandleLoginRequest, RefusesEverythingButADocumentWhenTheBrowserNamesTheDestination) {
  struct Case {
    std::optional<std::string> dest;
    int status;
  };
  // An absent header is let through, since not every client sends it. A present one must be
  // exactly "document", in that case.
  const Case cases[] = {
      {std::nullopt, 200}, {"document", 200}, {"image", 403},  {"empty", 403},
      {"script", 403},     {"style", 403},    {"iframe", 403}, {"Document", 403},
  };
  RequestPolicy policy{45362, {"https://app.example"}};
  for (const auto& c : cases) {
    int emitted = 0;
    LoginRequest r{"/oru-velmo/login-token/SECRET", "127.0.0.1", "localhost:45362", std::nullopt};
    if (c.dest) r.fetch_dest = *c.dest;
    Answer a = handle_login_request(r, policy, [&](const LoginTokenPayload&) {
      ++emitted;
      return core::Status{};
    });
    EXPECT_EQ(a.status, c.status) << c.dest.value_or("-");
    EXPECT_EQ(a.body, c.status == 200 ? "ok" : "forbidden destination");
    EXPECT_EQ(emitted, c.status == 200 ? 1 : 0);
  }
}

TEST(HandleLoginRequest, AFailedEmitIsTheInternalErrorPageAndLogsNoToken) {
  test_support::LogCapture log;
  LoginRequest r{"/oru-velmo/login-token/SECRET", "127.0.0.1", "localhost:1", std::nullopt};
  Answer a = handle_login_request(r, RequestPolicy{1, {}}, [](const LoginTokenPayload&) {
    return core::Status(core::err("no main window"));
  });
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(a.body, kInternalErrorBody);
  // The size is pinned as well as the constant, so an edit to kInternalErrorBody itself is
  // noticed.
  EXPECT_EQ(a.body.size(), 82u);
  EXPECT_EQ(log.count("failed to send message through velmo: no main window"), 1u);
  EXPECT_FALSE(log.any_contains("SECRET"));
}

TEST(HandleLoginRequest, LogsAMisplacedTokenByItsLengthOnly) {
  test_support::LogCapture log;
  struct Case {
    std::string target;
    std::string line;
  };
  // A token may land in the wrong segment, so even the command name is printed only if it looks
  // like one: "SECRET.x.y" is given as 10 bytes. In the last case "%01" is decoded before the
  // check, so the token counts 6 + 1 = 7 bytes and is refused for its control character.
  const Case cases[] = {
      {"/oru-velmo/logout/SECRET", "invalid command \"logout\" with arg0 of 6 bytes"},
      {"/oru-velmo//SECRET", "invalid command \"\" with arg0 of 6 bytes"},
      {"/oru-velmo/SECRET.x.y/z", "invalid command of 10 bytes with arg0 of 1 bytes"},
      {"/oru-velmo/login-token/SECRET%01",
       "refused a sign-in token of 7 bytes: control characters"},
  };
  for (const auto& c : cases) {
    // One capture serves all cases; without clearing it, lines of earlier cases would still be
    // there for the checks below.
    log.clear();
    LoginRequest r{c.target, "127.0.0.1", "localhost:1", std::nullopt};
    Answer a = handle_login_request(r, RequestPolicy{1, {}}, [](const LoginTokenPayload&) {
      // None of these targets may reach the callback, so being called is itself the failure.
      ADD_FAILURE() << "emitted";
      return core::Status{};
    });
    EXPECT_NE(a.status, 200) << c.target;
    EXPECT_EQ(log.count(c.line), 1u) << c.target;
    EXPECT_FALSE(log.any_contains("SECRET")) << c.target;
  }
}

} // namespace
} // namespace signin
