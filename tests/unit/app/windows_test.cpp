#include "app/setup.hpp"
#include "app/windows.hpp"
#include "support/app_harness.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
  ASSERT_TRUE(h.program->windows->show_quickstart_window().ok());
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
  EXPECT_TRUE(visible(h, "quickstart"));
  EXPECT_EQ(h.backend->created_labels(), (std::vector<std::string>{"quickstart", "offline"}));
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

// Only a close request of the main window, while it exists, ends the program; a request for a
// main window already gone says so and ends nothing.
TEST(WindowEvents, OnlyTheMainWindowsCloseRequestEnds) {
  using Kind = shell::WindowEvent::Kind;
  struct Case {
    const char* label;
    Kind kind;
    bool main_window;
    int ends;
    bool warns;
  } cases[] = {
      {"orupa", Kind::CloseRequested, true, 1, false},
      {"orupa", Kind::CloseRequested, false, 0, true},
      {"quickstart", Kind::CloseRequested, true, 0, false},
      {"offline", Kind::CloseRequested, false, 0, false},
      {"orupa", Kind::Destroyed, true, 0, false},
      {"orupa", Kind::Moved, false, 0, false},
  };
  test_support::FakeApp fake;
  fake.start();
  auto window = fake.app->create_window(test_support::main_window_config());
  ASSERT_TRUE(window.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.label << " " << static_cast<int>(c.kind) << " " << c.main_window);
    test_support::LogCapture logs;
    int ends = 0;
    const app::WindowEventPorts ports{
        .main_window = [&]() -> std::shared_ptr<shell::Window> {
          return c.main_window ? window.value() : nullptr;
        },
        .close_main_window = [&] { ++ends; },
    };
    app::handle_window_event(ports, c.label, shell::WindowEvent{c.kind});
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(logs.contains("error getting webview window with label: orupa"), c.warns);
  }
}

// The end over recording ports: what it asks of the program, in order, before and after the
// tasks and timers it handed on have run; a second request, either way, adds nothing.
TEST(Ending, AsksInOrderAndOnce) {
  using Call = void (app::Ending::*)();
  constexpr Call kClose = &app::Ending::close_main_window;
  constexpr Call kStop = &app::Ending::stop_from_outside;
  using Calls = std::vector<std::string>;
  const Calls close_now = {"emit request_end_conversation null", "after 500"};
  const Calls close_all = {"emit request_end_conversation null", "after 500", "stop_all_recording",
                           "close_webrtc_connection", "exit 0"};
  const Calls stop_now = {"spawn"};
  const Calls stop_all = {"spawn", "stop_all_recording", "close_webrtc_connection", "after 500",
                          "exit 0"};
  struct Case {
    const char* name;
    std::vector<Call> asked;
    bool parts; // a build with the recorder and the conversation
    Calls now;  // before any task or timer has run
    Calls all;
  } cases[] = {
      {"close", {kClose}, true, close_now, close_all},
      {"close twice", {kClose, kClose}, true, close_now, close_all},
      {"close, then stop", {kClose, kStop}, true, close_now, close_all},
      {"stop", {kStop}, true, stop_now, stop_all},
      {"stop, then close", {kStop, kClose}, true, stop_now, stop_all},
      {"close without the parts",
       {kClose},
       false,
       close_now,
       {"emit request_end_conversation null", "after 500", "exit 0"}},
      {"stop without the parts", {kStop}, false, stop_now, {"spawn", "after 500", "exit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PartsRecorder calls;
    std::deque<std::function<void()>> pending; // tasks and timers, in the order handed on
    app::EndingPorts ports{
        .emit =
            [&](const std::string& name, const Json& payload) {
              calls.record("emit " + name + " " + payload.dump());
              return core::Status{};
            },
        .spawn =
            [&](std::function<void()> task) {
              calls.record("spawn");
              pending.push_back(std::move(task));
            },
        .after =
            [&](std::chrono::milliseconds delay, std::function<void()> task) {
              calls.record("after " + std::to_string(delay.count()));
              pending.push_back(std::move(task));
            },
        .exit = [&](int code) { calls.record("exit " + std::to_string(code)); },
    };
    std::shared_ptr<app::Recorder> recorder;
    std::shared_ptr<app::Conversation> conversation;
    if (c.parts) {
      recorder = std::make_shared<test_support::PartsRecorder::Recorder>(calls);
      conversation = std::make_shared<test_support::PartsRecorder::Conversation>(calls);
    }
    app::Ending ending(std::move(ports), recorder, conversation, 500ms);
    for (auto ask : c.asked)
      (ending.*ask)();
    EXPECT_EQ(calls.snapshot_calls(), c.now);
    while (!pending.empty()) {
      auto next = std::move(pending.front());
      pending.pop_front();
      next();
    }
    EXPECT_EQ(calls.snapshot_calls(), c.all);
  }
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
  app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                          {{"x"}, "/"}); // no main window: the hand-over creates it
  EXPECT_EQ(h.backend->created_labels(), std::vector<std::string>{"orupa"});
  auto w = h.backend->fake_window("orupa");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->hide().ok());
  app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                          {{""}, "/"});
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_TRUE(w->is_focused().value());
}

// A launch that came with a start-up notice is answered after the raise that its hand-off made
// (the raise takes its time, and its feedback ends once the window is up); one without a notice
// is not answered.
TEST(SecondInstance, ALaunchNoticeIsAnsweredAfterTheRaise) {
  struct Case {
    std::string name;
    shell::LaunchNotice launch;
    bool answered;
  } cases[] = {
      {"no notice", {}, false},
      {"a start-up id", {"id_TIME5", ""}, true},
      {"an activation token", {"", "tok"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto made = h.app->create_window(test_support::main_window_config());
    ASSERT_TRUE(made.ok());
    auto w = h.backend->fake_window("orupa");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->hide().ok());
    app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                            {{"orupa://x"}, "/", c.launch});
    const auto calls = w->presentation_calls();
    const std::string answer =
        "answer_launch " + c.launch.startup_id + " " + c.launch.activation_token;
    const auto focus = std::find(calls.begin(), calls.end(), "set_focus");
    const auto answered = std::find(calls.begin(), calls.end(), answer);
    ASSERT_NE(focus, calls.end()) << testing::PrintToString(calls);
    EXPECT_EQ(answered != calls.end(), c.answered) << testing::PrintToString(calls);
    if (c.answered) {
      EXPECT_GT(answered, focus) << testing::PrintToString(calls);
    }
  }
}

// The hand-over's first line goes to the sign-in block when there is one; without it, the main
// window (never made here) is shown and focused.
TEST(SecondInstance, FirstLineToSignInElseTheMainWindowForward) {
  struct Case {
    std::vector<std::string> argv;
    bool sign_in;
    bool main_window;
    std::vector<std::string> handed;
    bool forward;
  } cases[] = {
      {{"orupa://x\r\nmore", "second"}, true, true, {"orupa://x"}, false},
      {{}, true, false, {""}, false},
      {{"x"}, false, true, {}, true},
      {{}, false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(c.argv) << " " << c.sign_in << " " << c.main_window);
    test_support::FakeApp fake;
    fake.start();
    std::shared_ptr<shell::Window> window;
    if (c.main_window) {
      auto made = fake.app->create_window(test_support::main_window_config());
      ASSERT_TRUE(made.ok());
      window = made.value();
      ASSERT_TRUE(window->hide().ok());
    }
    std::vector<std::string> handed;
    app::SecondInstancePorts ports{.main_window = [&] { return window; }};
    if (c.sign_in) ports.deep_link = [&](std::string_view line) { handed.emplace_back(line); };
    app::on_second_instance(ports, shell::SecondInstance{c.argv, "/"});
    EXPECT_EQ(handed, c.handed);
    if (window) {
      EXPECT_EQ(window->is_visible().value_or(false), c.forward);
      EXPECT_EQ(window->is_focused().value_or(false), c.forward);
    }
    EXPECT_EQ(fake.backend->created_labels().size(), c.main_window ? 1u : 0u);
  }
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
    set_up.set_value(app::app_setup(app::setup_ports(*h.app), app::setup_parts(*h.program)));
  });
  ASSERT_TRUE(test_support::eventually([&] { return h.backend->queued() == 0; }));
  std::promise<void> handed;
  std::thread hand_off([&] {
    app::on_second_instance(app::second_instance_ports(*h.app, h.program->sign_in.get()),
                            {{""}, "/"});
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
