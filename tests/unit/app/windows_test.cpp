#include "app/setup.hpp"
#include "app/windows.hpp"
#include "support/app_harness.hpp"
#include "support/eventually.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

namespace {

using test_support::Harness;
using test_support::Json;
using namespace std::chrono_literals;

bool visible(Harness& h, const std::string& label) {
  auto w = h.backend->fake_window(label);
  return w && !w->closed() && w->is_visible().value_or(false);
}

bool closed(Harness& h, const std::string& label) {
  auto w = h.backend->fake_window(label);
  return w && w->closed();
}

// The close runs on a pool task: wait for the window's own state, boundedly.
bool becomes_closed(Harness& h, const std::string& label) {
  return h.backend->wait_closed(label);
}

TEST(DelayedClose, HidesAtOnceAndClosesAfterTheDelay) {
  Harness h;
  ASSERT_TRUE(h.program->windows->show_quickstart_window().ok());
  h.program->windows->close_window_soon("quickstart");
  EXPECT_TRUE(h.logs.contains("hiding quickstart during close_window_soon"));
  EXPECT_FALSE(visible(h, "quickstart"));
  h.clock->advance(2999ms);
  h.backend->drain();
  EXPECT_FALSE(closed(h, "quickstart"));
  h.clock->advance(1ms);
  ASSERT_TRUE(becomes_closed(h, "quickstart"));
  EXPECT_TRUE(h.logs.contains("closing quickstart during close_window_soon"));
}

TEST(DelayedClose, ShowingAgainCancelsIt) {
  struct Case {
    const char* label;
    core::Result<std::shared_ptr<shell::Window>> (app::Windows::*show)();
  } cases[] = {{"quickstart", &app::Windows::show_quickstart_window},
               {"offline", &app::Windows::show_offline_window}};
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE((h.program->windows.get()->*c.show)().ok());
    h.program->windows->close_window_soon(c.label);
    h.clock->advance(1s);
    ASSERT_TRUE((h.program->windows.get()->*c.show)().ok());
    EXPECT_TRUE(visible(h, c.label));
    test_support::fire_timers(h, 5s);
    h.runtime->shutdown(); // every close that fired has now run to its end
    EXPECT_TRUE(visible(h, c.label)) << c.label;
    EXPECT_FALSE(h.logs.contains(std::string("closing ") + c.label + " during close_window_soon"));
  }
}

TEST(DelayedClose, LaterCloseAfterAShowStillCloses) {
  Harness h;
  ASSERT_TRUE(h.program->windows->show_offline_window().ok());
  h.program->windows->close_window_soon("offline");
  ASSERT_TRUE(h.program->windows->show_offline_window().ok());
  h.program->windows->close_window_soon("offline");
  h.clock->advance(3s);
  ASSERT_TRUE(becomes_closed(h, "offline"));
  EXPECT_TRUE(h.logs.contains("closing offline during close_window_soon"));
}

TEST(DelayedClose, NoWindowOrAlreadyClosedLogsNothing) {
  Harness h;
  // Nothing to hide; the window made afterwards is not closed by the earlier request.
  h.program->windows->close_window_soon("quickstart");
  EXPECT_FALSE(h.logs.contains("hiding quickstart during close_window_soon"));
  ASSERT_TRUE(h.program->windows->show_offline_window().ok());
  h.program->windows->close_window_soon("offline");
  h.backend->request_close("offline"); // the user was quicker
  h.backend->drain();
  h.backend->drain(); // the window's destruction is reported on the loop too
  test_support::fire_timers(h, 3s);
  h.runtime->shutdown();
  for (auto& l : h.logs.lines()) {
    EXPECT_EQ(l.message.find("closing"), std::string::npos) << l.message;
    EXPECT_NE(l.level, logging::Level::Warn) << l.message;
  }
}

TEST(FixedWindows, CreatedOnceThenShown) {
  Harness h;
  struct Case {
    const char* label;
    core::Result<std::shared_ptr<shell::Window>> (app::Windows::*show)();
    const char* first;
    const char* again;
    const char* url;
    const char* title;
  } cases[] = {
      {"quickstart", &app::Windows::show_quickstart_window,
       "quickstart window not present, showing it", "quickstart window present, showing it",
       "app://local/", "Setup Orupa"},
      {"offline", &app::Windows::show_offline_window, "offline window not present, creating it",
       "offline window present, showing it", "app://local/offline", "Orupa is offline"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((h.program->windows.get()->*c.show)().ok());
    EXPECT_TRUE(h.logs.contains(c.first));
    ASSERT_TRUE(h.backend->fake_window(c.label)->hide().ok());
    ASSERT_TRUE((h.program->windows.get()->*c.show)().ok());
    EXPECT_TRUE(h.logs.contains(c.again));
    EXPECT_TRUE(visible(h, c.label));
    auto config = h.backend->fake_window(c.label)->config();
    EXPECT_EQ(config.url, c.url);
    EXPECT_EQ(config.title, c.title);
    EXPECT_EQ(config.width, 800);
    EXPECT_EQ(config.height, 600);
    EXPECT_EQ(config.data_dir, h.data_dir() / (std::string(c.label) + "_webview"));
  }
  auto labels = h.backend->created_labels();
  EXPECT_EQ(labels, (std::vector<std::string>{"quickstart", "offline"}));
}

TEST(FixedWindows, MainWindowSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::vector<std::string> origins;
  } cases[] = {
      {{}, "https://prod.example/cc/conversation", {"https://prod.example"}},
      {{"-e", "local"},
       "http://localhost:3001/cc/conversation",
       {"http://localhost:3001", "http://127.0.0.1:3001"}},
  };
  for (const auto& c : cases) {
    auto o = test_support::local_options();
    o.args = c.args;
    o.endpoints.web_bases[0] = "https://prod.example";
    o.endpoints.web_bases[3] = "http://localhost:3001";
    Harness h(o);
    auto config = h.program->windows->main_window_config();
    EXPECT_EQ(config.label, "orupa");
    EXPECT_EQ(config.url, c.url);
    EXPECT_EQ(config.title, "Orupa");
    EXPECT_EQ(config.width, 1000);
    EXPECT_EQ(config.height, 670);
    EXPECT_EQ(config.min_size, (std::pair{100.0, 100.0}));
    EXPECT_FALSE(config.decorations);
    EXPECT_TRUE(config.transparent); // window and page, without a shadow
    EXPECT_TRUE(config.allow_autoplay);
    EXPECT_TRUE(config.reload_keys); // F5 and Ctrl+R
    EXPECT_EQ(config.navigation_origins, c.origins);
    EXPECT_EQ(config.data_dir, h.data_dir() / "orupa_webview");
    // The pages that may invoke commands: ours, and the chosen environment's.
    EXPECT_TRUE(h.app->origin_trusted("app://local"));
    for (auto& origin : c.origins)
      EXPECT_TRUE(h.app->origin_trusted(origin)) << origin;
    EXPECT_EQ(h.app->origin_trusted("http://127.0.0.1:3001"), c.args.size() > 0);
    EXPECT_FALSE(h.app->origin_trusted("https://elsewhere.example"));
  }
}

TEST(FixedWindows, NoDataFolderIsAWarningOnly) {
  auto o = test_support::local_options();
  o.data_dir.reset();
  Harness h(o);
  ASSERT_TRUE(h.program->windows->show_quickstart_window().ok());
  EXPECT_TRUE(h.logs.contains("error getting app_data_dir"));
  EXPECT_FALSE(h.backend->fake_window("quickstart")->config().data_dir.has_value());
}

TEST(FixedWindows, CreationFailureIsReturned) {
  Harness h;
  h.backend->fail_window_creation("no display");
  auto w = h.program->windows->show_main_window();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "no display");
}

// Whether the conversation is live is the conversation's to say (the WebRTC lifecycle tests
// check the program's over a real connection); the window asks it at every show.
TEST(FixedWindows, MainWindowReloadsUnlessAConversationIsLive) {
  struct Case {
    bool live;
    int reloads;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    test_support::PartsRecorder recorder;
    recorder.live = c.live;
    Harness h(test_support::local_options(), recorder.parts(true));
    ASSERT_TRUE(h.program->windows->show_main_window().ok());
    EXPECT_TRUE(h.logs.contains("orupa window not present, creating it"));
    ASSERT_TRUE(h.backend->fake_window("orupa")->hide().ok());
    ASSERT_TRUE(h.program->windows->show_main_window().ok());
    EXPECT_EQ(h.backend->fake_window("orupa")->reloads(), c.reloads) << c.live;
    EXPECT_TRUE(h.logs.contains("showing orupa window"));
    EXPECT_TRUE(visible(h, "orupa"));
    EXPECT_EQ(h.backend->created_labels().size(), 1u);
  }
}

TEST(WindowEvents, ClosingTheMainWindowEndsTheApplication) {
  test_support::PartsRecorder recorder;
  Harness h(test_support::local_options(), recorder.parts());
  ASSERT_TRUE(h.program->windows->show_main_window().ok());
  ASSERT_TRUE(h.program->windows->show_quickstart_window().ok());

  // Other windows just close.
  h.backend->request_close("quickstart");
  h.backend->drain();
  EXPECT_TRUE(h.logs.contains("CloseRequested event for label quickstart"));
  EXPECT_FALSE(h.backend->exit_code().has_value());

  // Moves and resizes say nothing.
  auto before = h.logs.lines().size();
  h.backend->user_moved("orupa", {10, 10});
  h.backend->user_resized("orupa", {500, 400});
  h.backend->drain();
  EXPECT_EQ(h.logs.lines().size(), before);

  h.backend->request_close("orupa");
  h.backend->drain();
  EXPECT_TRUE(h.logs.contains("CloseRequested event for label orupa"));
  // The page hears the end of the conversation before anything stops.
  EXPECT_EQ(h.backend->delivered_named("orupa", "request_end_conversation").size(), 1u);
  EXPECT_FALSE(h.backend->exit_code().has_value());
  EXPECT_TRUE(recorder.snapshot_calls().empty());
  h.clock->advance(500ms);
  EXPECT_EQ(h.backend->wait_exit(), 0);
  EXPECT_EQ(recorder.snapshot_calls(),
            (std::vector<std::string>{"stop_all_recording", "close_webrtc_connection"}));
}

TEST(WindowEvents, CloseRequestForAMissingMainWindowOnlyWarns) {
  Harness h;
  app::handle_window_event(*h.app, *h.program->ending, "orupa",
                           shell::WindowEvent{shell::WindowEvent::Kind::CloseRequested});
  EXPECT_TRUE(h.logs.contains("error getting webview window with label: orupa"));
  test_support::fire_timers(h, 1s);
  h.runtime->shutdown();
  EXPECT_FALSE(h.backend->exit_code().has_value());
}

TEST(WindowEvents, CloseMainWindowCommandAnswersThenExits) {
  Harness h;
  h.open_page();
  auto [ok, answer] = h.invoke("close_main_window", Json::object());
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(h.backend->delivered_named("page", "request_end_conversation").size(), 1u);
  // A second request does not emit again.
  EXPECT_TRUE(h.invoke("close_main_window", Json::object()).first);
  EXPECT_EQ(h.backend->delivered_named("page", "request_end_conversation").size(), 1u);
  h.clock->advance(500ms);
  EXPECT_EQ(h.backend->wait_exit(), 0);
}

TEST(SecondInstance, BringsTheMainWindowForward) {
  Harness h;
  app::on_second_instance(*h.app, h.program->sign_in.get(),
                          {{"x"}, "/"}); // no main window: the hand-over creates it
  EXPECT_EQ(h.backend->created_labels(), std::vector<std::string>{"orupa"});
  auto w = h.backend->fake_window("orupa");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->hide().ok());
  app::on_second_instance(*h.app, h.program->sign_in.get(), {{""}, "/"});
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_TRUE(w->is_focused().value());
}

// A second launch hands over while the set-up, on the UI thread, is about to put up its window.
// The hand-off makes the main window, whose creation waits for the UI thread as it does with the
// real backend; the set-up must not wait in turn for anything the hand-off holds.
TEST(SecondInstance, AHandOffDuringSetUpCompletes) {
  auto options = test_support::local_options();
  // No microphone access: the set-up shows the quickstart window.
  Harness h(options, test_support::bare_parts(
                         std::make_shared<test_support::FakeMicrophone>(std::uint8_t{2})));
  h.backend->create_on_main_thread(true);
  std::latch go(1);
  std::promise<core::Status> set_up;
  h.backend->post([&] {
    go.wait();
    set_up.set_value(app::app_setup(*h.app, *h.program));
  });
  ASSERT_TRUE(test_support::eventually([&] { return h.backend->queued() == 0; }));
  std::promise<void> handed;
  std::thread hand_off([&] {
    app::on_second_instance(*h.app, h.program->sign_in.get(), {{""}, "/"});
    handed.set_value();
  });
  // The hand-off's work waits for the UI thread, which is in the set-up.
  ASSERT_TRUE(test_support::eventually([&] { return h.backend->queued() == 1; }));
  go.count_down();
  auto handed_future = handed.get_future();
  auto set_up_future = set_up.get_future();
  bool completed = handed_future.wait_for(10s) == std::future_status::ready &&
                   set_up_future.wait_for(10s) == std::future_status::ready;
  if (!completed) {
    // Deadlocked threads cannot be joined: end here rather than hang the suite.
    std::fputs("the hand-off during set-up deadlocked\n", stderr);
    std::_Exit(1);
  }
  hand_off.join();
  EXPECT_TRUE(set_up_future.get().ok());
  EXPECT_TRUE(visible(h, "quickstart"));
  EXPECT_TRUE(visible(h, "orupa"));
}

} // namespace
