// The sign-in block as assembled: a token from the first argument or a later launch's hand-over
// reaches the main page, once, only while that page is ours and listens; no log holds the token.
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "signin/signin.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::Harness;
using test_support::Json;
using namespace std::chrono_literals;

constexpr const char* kToken = "tk-5e1d%2Fq9";
const std::string kLink = std::string("orupa://login-token/") + kToken;

// Microphone access missing: the set-up window shows and no online check runs, so the main
// window exists only when a test makes it.
Harness started_with(std::vector<std::string> args) {
  auto o = test_support::local_options();
  o.args = std::move(args);
  return Harness(
      o, test_support::bare_parts(std::make_shared<test_support::FakeMicrophone>(std::uint8_t{2})));
}

// The set-up chain, which starts the sign-in block.
void wait_started(Harness& h) {
  ASSERT_TRUE(app::app_setup(app::setup_ports(*h.app), app::setup_parts(*h.program)).ok());
  h.backend->drain();
}

// The main page begins listening for "login-token", as its bridge does once it has loaded.
void main_page_listens(Harness& h) {
  auto f =
      h.backend->invoke(app::kMainLabel, "plugin:event|listen", Json{{"event", "login-token"}});
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [ok, value] = f.get();
  ASSERT_TRUE(ok) << value;
  h.backend->drain();
}

std::vector<Json> tokens_at(Harness& h, const std::string& label) {
  std::vector<Json> out;
  for (const auto& d : h.backend->delivered_named(label, "login-token"))
    out.push_back(d.payload);
  return out;
}

void expect_token_never_logged(Harness& h) {
  for (const auto& line : h.logs.lines())
    EXPECT_EQ(line.message.find("tk-5e1d"), std::string::npos) << line.message;
}

const Json kPayload = Json{{"loginToken", kToken}};

// A token that comes before the main page listens is kept and handed over when it does, once.
TEST(SignInAssembled, TokenBeforeTheMainPageListensArrivesWhenItListens) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool handed_over; // by a later launch, while the main window is absent
  };
  const Case cases[] = {
      {"the first argument at start", {kLink}, false},
      {"a later launch's hand-over, no main window yet", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = started_with(c.args);
    wait_started(h);
    if (c.handed_over) {
      ASSERT_EQ(h.app->window(app::kMainLabel), nullptr);
      app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                              shell::SecondInstance{{kLink}, "/"});
      // The hand-over itself creates the main window.
      ASSERT_NE(h.app->window(app::kMainLabel), nullptr);
      EXPECT_TRUE(h.logs.contains("deep link request: orupa://login-token/"));
    } else {
      EXPECT_TRUE(h.logs.contains("scheme request: orupa://login-token/"));
      ASSERT_TRUE(h.program->windows->show_main_window().ok());
    }
    h.backend->drain();
    EXPECT_TRUE(tokens_at(h, app::kMainLabel).empty()) << "sent before the page listened";

    main_page_listens(h);
    EXPECT_EQ(tokens_at(h, app::kMainLabel), std::vector<Json>{kPayload});
    // Listening again after an end does not hand the same token over a second time.
    ASSERT_TRUE(
        h.backend->invoke(app::kMainLabel, "plugin:event|unlisten", Json{{"event", "login-token"}})
            .get()
            .first);
    main_page_listens(h);
    EXPECT_EQ(tokens_at(h, app::kMainLabel).size(), 1u);
    EXPECT_TRUE(tokens_at(h, app::kQuickstartLabel).empty());
    expect_token_never_logged(h);
  }
}

// The main page gets the token only while it is on the web origin; a page that navigated
// elsewhere, like every other window, gets nothing.
TEST(SignInAssembled, TokenGoesOnlyToTheMainPageOnTheWebOrigin) {
  struct Case {
    const char* url;
    bool sent;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/elsewhere?x=1", true},
      {"HTTP://127.0.0.1:9/", true},
      {"https://evil.example/", false},
      {"http://127.0.0.1.evil.example:9/", false},
      {"http://127.0.0.1:10/", false},
      {"https://127.0.0.1:9/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto h = started_with({});
    wait_started(h);
    ASSERT_TRUE(h.program->windows->show_main_window().ok());
    // The document the navigation brings listens where its origin may: the one before it went
    // with the navigation.
    ASSERT_TRUE(h.app->window(app::kMainLabel)->navigate(c.url).ok());
    (void)h.backend->invoke(app::kMainLabel, "plugin:event|listen", Json{{"event", "login-token"}})
        .wait_for(10s);
    h.backend->drain();
    app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                            shell::SecondInstance{{kLink}, "/"});
    h.backend->drain();
    EXPECT_EQ(tokens_at(h, app::kMainLabel).size(), c.sent ? 1u : 0u);
    EXPECT_TRUE(tokens_at(h, app::kQuickstartLabel).empty());
    expect_token_never_logged(h);
  }
}

// Every hand-over brings the main window forward; only a sign-in link's token is sent, once.
TEST(SignInAssembled, HandOverBringsTheMainWindowForwardAndSendsOnlyASignInToken) {
  struct Case {
    std::string handed_over;
    std::string logged;
    bool sent;
  };
  const Case cases[] = {
      {kLink, "deep link request: orupa://login-token/", true},
      {kLink + "\nsecond line", "deep link request: orupa://login-token/", true},
      {"", "deep link request: ", false}, // a launch without an argument only focuses
      {"orupa://login-token", "deep link request: orupa://login-token", false},
      {std::string("ORUPA://LOGIN-TOKEN/") + kToken, "deep link request: ORUPA://LOGIN-TOKEN/",
       false},
      {std::string("orupa://login-token?t=") + kToken, "deep link request: orupa://login-token",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.handed_over));
    auto h = started_with({});
    wait_started(h);
    ASSERT_TRUE(h.program->windows->show_main_window().ok());
    main_page_listens(h);
    auto window = h.app->window(app::kMainLabel);
    ASSERT_TRUE(window->minimize().ok());
    ASSERT_TRUE(window->hide().ok());
    const auto calls_before = h.backend->fake_window(app::kMainLabel)->presentation_calls().size();

    app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                            shell::SecondInstance{{c.handed_over}, "/"});
    h.backend->drain();
    EXPECT_TRUE(h.logs.contains(c.logged));
    EXPECT_TRUE(h.logs.contains("setting focus"));
    // The user's attention first, then the window comes forward.
    auto calls = h.backend->fake_window(app::kMainLabel)->presentation_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    EXPECT_EQ(calls,
              (std::vector<std::string>{"request_attention", "unminimize", "set_focus", "show"}));
    EXPECT_TRUE(window->is_visible().value_or(false));
    EXPECT_FALSE(window->is_minimized().value_or(true));
    EXPECT_TRUE(window->is_focused().value_or(false));
    EXPECT_EQ(tokens_at(h, app::kMainLabel),
              c.sent ? std::vector<Json>{kPayload} : std::vector<Json>{});
    expect_token_never_logged(h);
  }
}

} // namespace
