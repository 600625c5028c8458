/*
 * The tables here treat a sign-in link as plain text at the points it passes: a received line is
 * cut out, the token is taken from the link, and the token is removed from whatever is logged or
 * left in the program's arguments. Taking the token is strict about the prefix, while hiding it is
 * loose about case and shape, so a link that is refused is still cut before logging. The last
 * table covers the origin of a URL, which stands apart from the link functions. Each case is
 * independent, and no state is shared between tests.
 */
#include "signin/link.hpp"

#include <gtest/gtest.h>

namespace signin {
namespace {

TEST(LoginTokenFromUrl, TakesEverythingAfterTheExactPrefix) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"orupa://login-token/abc", "abc"},
      {"orupa://login-token/", ""},
      {"orupa://login-token/a%2Fb%20c", "a%2Fb%20c"}, // passed on undecoded
      {"orupa://login-token/a/b?c#d", "a/b?c#d"},
      {"orupa://login-token/ spaced ", " spaced "},
      {"orupa://login-token", std::nullopt},
      {"orupa://login-token?abc", std::nullopt},
      {"ORUPA://login-token/abc", std::nullopt},
      {"orupa://other/abc", std::nullopt},
      {"--environment=local", std::nullopt},
      {" orupa://login-token/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(login_token_from_url(c.text), c.token) << c.text;
}

TEST(LoggableLink, KeepsOnlyTheSchemeAndTheNameOfAnyOrupaLink) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"orupa://login-token/SECRET", "orupa://login-token/"},
      {"orupa://login-token/", "orupa://login-token/"},
      {"orupa://login-token", "orupa://login-token"},
      {"ORUPA://login-token/SECRET", "ORUPA://login-token/"},
      {"Orupa://Login-Token/SECRET/more", "Orupa://Login-Token/"},
      {"orupa://login-token?token=SECRET", "orupa://login-token"},
      {"orupa://login-token#SECRET", "orupa://login-token"},
      {"orupa:SECRET%20x", "orupa:"},
      {"orupa://SECRET=with=equals/x", "orupa://"},
      {"orupa://averyveryveryverylongnamethatmaybeasecret/x", "orupa://"},
      {"  orupa://login-token/SECRET", "  orupa://login-token/"},
      {"xorupa:SECRET", "xorupa:"},
      {"--environment=local", "--environment=local"},
      {"https://example.com/login-token/x", "https://example.com/login-token/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggable_link(c.text), c.logged) << c.text;
    EXPECT_EQ(loggable_link(c.text).find("SECRET"), std::string::npos) << c.text;
  }
}

// An argument is overwritten in its own bytes: what stays is the loggable form, the rest NULs.
TEST(HideLinkInPlace, LeavesTheLoggableFormAndZeroesTheRest) {
  struct Case {
    std::string arg;
    std::string kept;
  } cases[] = {
      {"orupa://login-token/SECRET", "orupa://login-token/"},
      {"ORUPA://Login-Token/SECRET", "ORUPA://Login-Token/"},
      {"orupa:SECRET", "orupa:"},
      {"--environment", "--environment"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // For "orupa:SECRET" the block is 12 bytes of argument, a NUL and "next". Afterwards bytes 0
    // to 5 are "orupa:", 6 to 11 are NULs, and everything from 12 on is as before.
    std::string block = c.arg + '\0' + "next"; // the arguments lie one after the other
    signin::hide_link_in_place(block.data());
    EXPECT_EQ(block.substr(0, c.kept.size()), c.kept) << c.arg;
    EXPECT_EQ(block.substr(c.kept.size(), c.arg.size() - c.kept.size()),
              std::string(c.arg.size() - c.kept.size(), '\0'))
        << c.arg;
    // The length 5 is needed because the literal starts with a NUL; without it the string would be
    // empty.
    EXPECT_EQ(block.substr(c.arg.size()), std::string("\0next", 5)) << c.arg;
  }
}

TEST(HandOverLine, IsTheFirstLineWithoutItsEnd) {
  struct Case {
    std::string received;
    std::string line;
  };
  // A CR is dropped only where it stands right before the LF; the one inside "a\rb" stays.
  const Case cases[] = {
      {"orupa://login-token/abc\n", "orupa://login-token/abc"},
      {"orupa://login-token/abc", "orupa://login-token/abc"}, // no LF: all of it
      {"orupa://login-token/abc\r\n", "orupa://login-token/abc"},
      {"first\nsecond\n", "first"},
      {"\n", ""},
      {"", ""},
      {"a\rb\n", "a\rb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hand_over_line(c.received), c.line) << c.received;
}

// The main page gets a token only while it is on the web origin: this is what it is compared by.
TEST(UrlOrigin, IsSchemeHostAndPortInLowerCase) {
  struct Case {
    std::string url;
    std::string origin;
  };
  // A port is left out when it is the scheme's default (443 for https, 80 for http) and kept
  // otherwise. User info is skipped, so the host is what follows the "@". URLs without a host give
  // an empty origin.
  const Case cases[] = {
      {"https://app.example.com/conversation?x=1", "https://app.example.com"},
      {"HTTPS://App.Example.COM", "https://app.example.com"},
      {"https://app.example.com:443/x", "https://app.example.com"},
      {"http://localhost:80/", "http://localhost"},
      {"http://localhost:3000/#/a", "http://localhost:3000"},
      {"https://app.example.com:8443/", "https://app.example.com:8443"},
      {"http://[::1]:5173/x", "http://[::1]:5173"},
      {"https://user:pw@evil.example/x", "https://evil.example"},
      {"https://app.example.com.evil.example/", "https://app.example.com.evil.example"},
      {"app://local/offline", "app://local"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"file:///etc/passwd", ""},
      {"/relative/path", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

} // namespace
} // namespace signin
