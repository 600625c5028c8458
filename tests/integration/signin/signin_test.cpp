// The sign-in block as the composition root uses it: a first argument, a hand-over and the
// server all end in one "login-token" for the main page, and no token reaches the log.
#include "signin/link.hpp"
#include "signin/signin.hpp"
#include "support/log_capture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace signin {
namespace {

// What the ports of a test's SignIn write to. They hold it by reference, so each test declares it
// before the SignIn, which is then destroyed first.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> tokens;
  int forward = 0;
};

SignInOptions local_options() {
  SignInOptions o;
  // Port 0 lets the system pick a free port, so tests do not collide on a fixed one; endpoints()
  // tells which port it became.
  o.server.port = 0;
  // One address, so a server that started shows exactly one endpoint.
  o.server.addresses = {"127.0.0.1"};
  o.register_scheme = false;
  return o;
}

Ports ports_of(Recorded& p) {
  return Ports{[&p](const LoginTokenPayload& t) {
                 std::lock_guard lock(p.mutex);
                 p.tokens.push_back(t.login_token);
                 return core::Status{};
               },
               [&p] {
                 std::lock_guard lock(p.mutex);
                 ++p.forward;
               }};
}

TEST(SignIn, KeepsTheStartUpTokenUntilTheMainPageListens) {
  test_support::LogCapture log;
  Recorded p;
  SignIn s(local_options(), ports_of(p));
  // The link comes before any page listens, so the token has to be held. Its %2F must come out as
  // it went in: the token is not percent-decoded.
  s.start("orupa://login-token/SECRET%2Fone");
  EXPECT_TRUE(p.tokens.empty());
  s.on_main_page_listening(true);
  EXPECT_EQ(p.tokens, std::vector<std::string>{"SECRET%2Fone"});
  EXPECT_EQ(log.count("scheme request: orupa://login-token/"), 1u);
  EXPECT_FALSE(log.any_contains("SECRET"));
  EXPECT_EQ(s.endpoints().size(), 1u);
}

TEST(SignIn, AHandOverBringsTheWindowForwardAndPassesASignInLinkOn) {
  // `tokens` is what the main page should get. The slash decides: with nothing after it an empty
  // token is passed on, without it the line is no sign-in link. The scheme is matched by case, so
  // "ORUPA:" gives nothing.
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"orupa://login-token/SECRET", {"SECRET"}},
      {"orupa://login-token/", {""}},
      {"orupa://login-token", {}},
      {"ORUPA://login-token/SECRET", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    Recorded p;
    SignIn s(local_options(), ports_of(p));
    s.start(std::nullopt);
    s.on_main_page_listening(true);
    s.on_deep_link_request(c.line);
    // The window comes forward for every hand-over, even an empty line.
    EXPECT_EQ(p.forward, 1) << c.line;
    EXPECT_EQ(p.tokens, c.tokens) << c.line;
    EXPECT_EQ(log.count("deep link request: "), 1u);
    EXPECT_FALSE(log.any_contains("SECRET")) << c.line;
  }
}

// One token rule for every way in: what the loopback server refuses (control characters, invalid
// UTF-8, more than its byte limit) a link at start or a hand-over does not pass on either.
TEST(SignIn, ALinkPassesOnlyATokenTheServerWouldTake) {
  const std::string link(kLoginLinkPrefix);
  // The limit is inclusive: 4096 bytes pass, 4097 do not. "\xc2\x85" is valid UTF-8 for U+0085, a
  // control character beyond ASCII, while the byte 0xff occurs in no UTF-8 text.
  struct Case {
    std::string token;
    const char* why; // nullptr: passed on
  } cases[] = {
      {"SECRET", nullptr},
      {std::string(kMaxTokenBytes, 's'), nullptr},
      {std::string(kMaxTokenBytes + 1, 's'), "longer than 4096 bytes"},
      {std::string(8192, 's'), "longer than 4096 bytes"},
      {"SECRET\x01", "control characters"},
      {"SECRET\ttab", "control characters"},
      {"SECRET\xc2\x85", "control characters"},
      {"SECRET\xff", "not UTF-8"},
  };
  for (const auto& c : cases) {
    for (bool at_start : {true, false}) {
      SCOPED_TRACE(std::string(at_start ? "start: " : "hand-over: ") + c.token.substr(0, 12));
      test_support::LogCapture log;
      Recorded p;
      SignIn s(local_options(), ports_of(p));
      // The view points into a temporary string that ends with this statement, so start() must
      // copy what it keeps for the page.
      s.start(at_start ? std::optional<std::string_view>(link + c.token) : std::nullopt);
      s.on_main_page_listening(true);
      // By now the page listens, so a hand-over takes the direct way, while the start link above
      // was held first.
      if (!at_start) s.on_deep_link_request(link + c.token);
      EXPECT_EQ(p.tokens, c.why ? std::vector<std::string>{} : std::vector<std::string>{c.token});
      if (c.why) {
        EXPECT_EQ(log.count(std::string("refused a sign-in token of ")), 1u);
        EXPECT_EQ(log.count_containing(c.why), 1u);
      }
      EXPECT_FALSE(log.any_contains("SECRET"));
    }
  }
}

TEST(SignIn, RunsOnWhenThePortIsTaken) {
  Recorded p;
  SignIn first(local_options(), ports_of(p));
  first.start(std::nullopt);
  // Stops the test here on failure, since endpoints()[0] is read next.
  ASSERT_EQ(first.endpoints().size(), 1u);
  auto options = local_options();
  options.server.port = first.endpoints()[0].port;
  // Capturing begins after `first` has started, so the line counted below is from `second`.
  test_support::LogCapture log;
  SignIn second(options, ports_of(p));
  second.start("orupa://login-token/SECRET");
  EXPECT_TRUE(second.endpoints().empty());
  EXPECT_EQ(log.count("Failed to start server: 127.0.0.1 port "), 1u);
  second.on_main_page_listening(true);
  EXPECT_EQ(p.tokens, std::vector<std::string>{"SECRET"}); // the deep link still works
}

} // namespace
} // namespace signin
