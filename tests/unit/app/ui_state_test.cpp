// The shared UI state, its tray and the analytics client as the composition root wires them:
// "redux_state_update" from a page, the tray menu that follows, its items, and the messages at a
// loopback stand-in of the analytics API.
#include "analytics/client.hpp"
#include "app/program.hpp"
#include "app/setup.hpp"
#include "support/analytics_api.hpp"
#include "support/app_harness.hpp"
#include "ui_state/shared.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using namespace std::chrono_literals;
using test_support::Harness;
using test_support::Json;

const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
const std::string kPrefix = "invalid args `state` for command `redux_state_update`: ";

struct UiState : testing::Test {
  explicit UiState(bool tray_icon = true)
      : tray_icon_(tray_icon), harness(test_support::local_options(), parts()) {
    server.hold_path("/v1/identify");
    harness.open_page();
    // On the UI thread, as the loop's first turn runs it.
    core::Status setup;
    EXPECT_TRUE(harness.app
                    ->run_on_main([&] {
                      setup = app::app_setup(app::setup_ports(*harness.app),
                                             app::setup_parts(*harness.program));
                    })
                    .ok());
    EXPECT_TRUE(setup.ok());
  }
  app::PartsFactory parts() {
    recorder.microphone = std::make_shared<test_support::FakeMicrophone>(std::uint8_t{2});
    return [this, make = recorder.parts(/*ready=*/true)](shell::App& app, const app::Options& o) {
      auto parts = make(app, o);
      parts.ui_state = std::make_shared<ui_state::SharedUiState>();
      if (tray_icon_) parts.tray_icon = kPng;
      parts.analytics = std::make_shared<analytics::Client>(analytics::ClientOptions{
          .destination =
              [base = server.base()] {
                return analytics::Destination{base, "KEY"};
              },
          .user_id = [state = parts.ui_state] { return ui_state::user_id(state->current()); },
      });
      return parts;
    };
  }
  std::pair<bool, Json> push(const char* state) {
    return harness.invoke("redux_state_update", Json{{"state", Json::parse(state)}});
  }
  std::vector<std::string> menu_ids() {
    harness.backend->drain();
    std::vector<std::string> ids;
    for (const auto& item : harness.backend->tray_menu())
      ids.push_back(item.id);
    return ids;
  }

  bool tray_icon_;
  test_support::AnalyticsApi server; // outlives the client, which the harness holds
  test_support::PartsRecorder recorder;
  Harness harness;
};

const char* kSignedIn = R"({"conversation":{"isInConversation":false},
                           "userProfile":{"parse":{"oruId":"user-42"}}})";

TEST_F(UiState, CommandAnswersNullOrTheArgumentError) {
  struct Case {
    std::optional<Json> payload;
    bool ok;
    Json answer;
  };
  const std::vector<Case> cases = {
      {Json{{"state",
             {{"conversation", {{"isInConversation", true}}}, {"userProfile", Json::object()}}}},
       true, nullptr},
      {Json::object(), false, kPrefix + "command redux_state_update missing required key state"},
      {std::nullopt, false,
       kPrefix + "command redux_state_update expected a value for key state but the IPC call used "
                 "a bytes payload"},
      {Json{{"state", {{"conversation", {{"isInConversation", false}}}, {"userProfile", nullptr}}}},
       false, kPrefix + "invalid type: null, expected struct UserProfileState"},
      {Json{{"state", Json::array({Json::array({true})})}}, false,
       kPrefix + "invalid length 1, expected struct ReduxState with 2 elements"},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = harness.invoke("redux_state_update", c.payload);
    EXPECT_EQ(ok, c.ok) << (c.payload ? c.payload->dump() : "bytes");
    EXPECT_EQ(answer, c.answer) << (c.payload ? c.payload->dump() : "bytes");
  }
  // The refused pushes changed nothing: still the first one's conversation.
  EXPECT_EQ(harness.program->parts.ui_state->current().conversation.is_in_conversation, true);
}

// The identify waits at the service while the push is answered, the state read and the menu
// rebuilt; it still reaches the service before the first event that carries the new id.
TEST_F(UiState, SignInIsIdentifiedWithoutWaitingForTheService) {
  auto [ok, answer] = push(kSignedIn);
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer, Json(nullptr));
  server.wait_for("/v1/identify"); // held there
  EXPECT_EQ(ui_state::user_id(harness.program->parts.ui_state->current()), "user-42");
  EXPECT_EQ(menu_ids(), (std::vector<std::string>{"show", "sign_out", "start_captions", "quit"}));
  EXPECT_TRUE(push(kSignedIn).first); // equal: no second identify
  harness.program->parts.analytics->track_event("Velmo Online", Json::object());
  server.release();
  auto received = server.wait_for("/v1/track", "Velmo Online");
  std::vector<std::string> order;
  for (const auto& r : received) {
    const auto& path = r.path;
    const Json body = r.json();
    order.push_back(path == "/v1/identify" ? "identify" : body.value("event", ""));
    if (path == "/v1/identify") {
      EXPECT_EQ(body["userId"], "user-42");
    }
    if (body.value("event", "") == "Velmo Online") {
      EXPECT_EQ(body["userId"], "user-42");
    }
    if (body.value("event", "") == "Velmo Setup Begins") {
      EXPECT_FALSE(body.contains("userId"));
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"Velmo Segment Plugin Initiated", "Velmo Setup Begins",
                                      "Velmo Permissions Missing", "identify", "Velmo Online"}));
}

// The log says what changed, but not who signed in. A push equal to the state held is no change.
TEST_F(UiState, ChangesAreLoggedWithoutTheUserId) {
  auto changes = std::make_shared<std::atomic<int>>(0);
  harness.program->parts.ui_state->add_change_hook([changes] { ++*changes; });
  ASSERT_TRUE(push(R"({"conversation":{"isInConversation":false},"userProfile":{}})").first);
  EXPECT_EQ(changes->load(), 0);
  EXPECT_FALSE(harness.logs.contains(
      "Updating redux state: ReduxState { conversation: ConversationState { is_in_conversation: "
      "false }, user_profile: UserProfileState { parse: None, features: None } }"));
  ASSERT_TRUE(push(kSignedIn).first);
  EXPECT_EQ(changes->load(), 1);
  const std::string line =
      "Updating redux state: ReduxState { conversation: ConversationState { is_in_conversation: "
      "false }, user_profile: UserProfileState { parse: Some(ParseState { oru_id: Some(<7 "
      "characters>) }), features: None } }";
  EXPECT_EQ(harness.logs.count_exact(line), 1u);
  for (const auto& message : harness.logs.messages())
    EXPECT_EQ(message.find("user-42"), std::string::npos) << message;
}

TEST_F(UiState, FlagReachesThePositionersReader) {
  EXPECT_FALSE(ui_state::desktop_v2(harness.program->parts.ui_state->current()));
  ASSERT_TRUE(push(R"([[false],[null,{"desktop-v2":true}]])").first);
  EXPECT_TRUE(ui_state::desktop_v2(harness.program->parts.ui_state->current()));
  ASSERT_TRUE(push(R"([[false],[null,{"desktop-v2":false}]])").first);
  EXPECT_FALSE(ui_state::desktop_v2(harness.program->parts.ui_state->current()));
}

// "Open" and "Sign in" bring the main window forward; while it does not exist they run the start
// routine, which here finds the service away again: no main window, nothing requested.
TEST_F(UiState, OpenShowsAndFocusesTheMainWindow) {
  EXPECT_EQ(menu_ids(), (std::vector<std::string>{"show", "sign_in", "quit"}));
  for (const char* item : {"show", "sign_in"})
    harness.backend->click_tray(item);
  harness.backend->drain();    // the clicks have reached the tray
  harness.runtime->shutdown(); // and their tasks have run
  EXPECT_TRUE(harness.logs.contains("Show clicked"));
  EXPECT_TRUE(harness.logs.contains("Sign In clicked"));
  EXPECT_EQ(harness.app->window("orupa"), nullptr);
  EXPECT_TRUE(harness.backend->delivered_named("page", "request_start_conversation").empty());
}

TEST_F(UiState, OpenBringsAnExistingMainWindowForward) {
  ASSERT_TRUE(harness.app->create_window({.label = "orupa", .url = "app://local/"}).ok());
  auto main = harness.backend->fake_window("orupa");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->hide().ok());
  harness.backend->click_tray("show");
  ASSERT_TRUE(harness.backend->wait_delivered("orupa", "request_start_conversation"));
  ASSERT_TRUE(test_support::eventually([&] { return *main->is_focused(); }));
  EXPECT_TRUE(*main->is_visible());
  harness.backend->click_tray("quit");
  harness.backend->wait_exit();
  EXPECT_EQ(harness.backend->exit_code(), 0);
}

struct NoTrayIcon : UiState {
  NoTrayIcon() : UiState(false) {}
};

TEST_F(NoTrayIcon, PushesAreStillTaken) {
  EXPECT_TRUE(harness.logs.contains("Error setting up tray icon: Tray icon not configured"));
  ASSERT_TRUE(push(kSignedIn).first);
  EXPECT_EQ(ui_state::user_id(harness.program->parts.ui_state->current()), "user-42");
  EXPECT_TRUE(harness.backend->tray_menu().empty());
}

} // namespace
