#include "aux_windows/pool.hpp"
#include "shell/fake/fake_backend.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

#include <deque>
#include <gtest/gtest.h>

namespace {

shell::WindowEvent event(shell::WindowEvent::Kind kind) {
  shell::WindowEvent e{kind, {}, {}, 1.0};
  return e;
}

using namespace aux_windows;
using shell::PhysicalPosition;
using shell::PhysicalSize;

struct Emitted {
  std::string name;
  std::string text;
  bool operator==(const Emitted&) const = default;
};

// Windows from the shell's fake backend; events recorded; either may be made to fail.
struct TestHost {
  shell::fake::FakeBackend backend;
  std::vector<Emitted> emitted;
  std::string emit_error;
  std::string emit_failing = "aux"; // names that fail while emit_error is set
  bool listening = true;            // whether every page listens for the sets
  std::vector<Emitted> delivered;   // to one page: {"<label> <name>", text}
  bool defer_ui = false;            // UI-thread steps wait in ui_steps until the test runs them
  std::deque<std::function<void()>> ui_steps;

  // The pool's ports over this state, which outlives the pool; tasks start at once.
  Ports ports() {
    return {
        .create_window = [this](std::uint8_t index) -> core::Status {
          ORU_TRY(backend.create_window(window_config(index, "/data")));
          return {};
        },
        .window = [this](const std::string& label) { return backend.window(label); },
        .emit_text = [this](const std::string& name, const std::string& text) -> core::Status {
          emitted.push_back({name, text});
          if (!emit_error.empty() && name.rfind(emit_failing, 0) == 0) return core::err(emit_error);
          return {};
        },
        .page_listens = [this](const std::string&) { return listening; },
        .deliver_text = [this](const std::string& label, const std::string& name,
                               const std::string& text) -> core::Status {
          delivered.push_back({label + " " + name, text});
          return {};
        },
        .on_ui =
            [this](std::function<void()> step) {
              if (defer_ui)
                ui_steps.push_back(std::move(step));
              else
                step();
            },
    };
  }
};

struct Fixture {
  TestHost host;
  int ids = 0;
  std::shared_ptr<AuxPool> pool = std::make_shared<AuxPool>(
      host.ports(), [this] { return "aux_window_" + std::to_string(++ids); });
  std::shared_ptr<shell::Window> caller;

  Fixture() {
    caller = *host.backend.create_window(test_support::main_window_config());
    (void)caller->set_position(PhysicalPosition{100, 300});
    (void)caller->set_size(PhysicalSize{400, 600});
    pool->setup();
  }
  core::Status open(const char* position = R"("AnchorRight")", const char* extra = "") {
    auto options = parse_aux_window_options_arg(nlohmann::json::parse(
        std::string(R"({"options":{"size":[300,200],"position":)") + position + extra + "}}"));
    EXPECT_TRUE(options.ok());
    return answered([&](Answer a) {
      pool->open("example", nlohmann::json{{"n", 1}}, *options, caller, std::move(a));
    });
  }
  core::Status close(const std::string& id) {
    return answered([&](Answer a) { pool->close_by_id(id, std::move(a)); });
  }
  // The host runs every step at once, so the answer is there when the call returns.
  template <class Call> core::Status answered(Call call) {
    std::optional<core::Status> status;
    call([&](core::Status s) { status = std::move(s); });
    EXPECT_TRUE(status.has_value());
    return status.value_or(core::err("not answered"));
  }
  std::shared_ptr<shell::fake::FakeWindow> aux(int n) {
    return host.backend.fake_window("aux-" + std::to_string(n));
  }
  bool visible(int n) { return *aux(n)->is_visible(); }
  std::vector<std::string> created() { return host.backend.created_labels(); }
};

TEST(Pool, FirstOpeningShowsAux1PlacedAndLeavesASpare) {
  Fixture f;
  EXPECT_EQ(f.created(), (std::vector<std::string>{"orupa", "aux-1"}));
  EXPECT_FALSE(f.visible(1));
  const auto& config = f.aux(1)->config();
  EXPECT_EQ(config.title, "Oru 1");
  EXPECT_EQ(config.url, "app://local/aux");
  EXPECT_EQ(config.data_dir, std::filesystem::path("/data/aux-1_webview"));
  EXPECT_FALSE(config.decorations);
  EXPECT_TRUE(config.always_on_top);
  EXPECT_TRUE(config.transparent);
  EXPECT_TRUE(config.all_workspaces);

  ASSERT_TRUE(f.open().ok());
  EXPECT_TRUE(f.visible(1));
  EXPECT_EQ(*f.aux(1)->inner_size(), (PhysicalSize{300, 200}));
  EXPECT_EQ(*f.aux(1)->outer_position(), (PhysicalPosition{500, 130}));
  EXPECT_EQ(f.created(), (std::vector<std::string>{"orupa", "aux-1", "aux-2"}));
  EXPECT_FALSE(f.visible(2));
  EXPECT_EQ(f.host.emitted,
            (std::vector<Emitted>{{"aux_window_set", R"({"id":"aux_window_1","label":"aux-1",)"
                                                     R"("props":{"n":1},"variant":"example"})"}}));
  EXPECT_EQ(f.pool->used().at(1).relative_position, (LogicalPoint{400, -170}));
  EXPECT_EQ(f.pool->ids(), (std::map<std::string, std::uint8_t>{{"aux_window_1", 1}}));
  EXPECT_EQ(f.pool->available(), (std::set<std::uint8_t>{2}));
}

TEST(Pool, AtScaleTwoSizesAndPlacesInPhysicalPixels) {
  Fixture f;
  f.host.backend.monitor = shell::Monitor{"m", {0, 0}, {3840, 2160}, 2};
  (void)f.caller->set_position(PhysicalPosition{200, 600}); // logical (100, 300), 400 wide
  (void)f.caller->set_size(PhysicalSize{800, 1200});
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(*f.aux(1)->inner_size(), (PhysicalSize{600, 400}));
  EXPECT_EQ(*f.aux(1)->outer_position(), (PhysicalPosition{1000, 260}));
}

TEST(Pool, ReleasedWindowsAreUsedAgainWithANewId) {
  Fixture f;
  ASSERT_TRUE(f.open().ok());
  ASSERT_TRUE(f.open().ok()); // two at once: aux-1 and aux-2, aux-3 spare
  EXPECT_TRUE(f.visible(1));
  EXPECT_TRUE(f.visible(2));
  EXPECT_FALSE(f.visible(3));
  f.host.emitted.clear();

  ASSERT_TRUE(f.close("aux_window_1").ok());
  EXPECT_FALSE(f.visible(1));
  EXPECT_EQ(
      f.host.emitted,
      (std::vector<Emitted>{{"aux_window_set", R"({"label":"aux-1","props":{},"variant":"none"})"},
                            {"aux-window-closed-aux_window_1", "{}"}}));
  auto again = f.close("aux_window_1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Window with id aux_window_1 not found");

  ASSERT_TRUE(f.open().ok());
  EXPECT_TRUE(f.visible(1));
  EXPECT_EQ(f.pool->ids(),
            (std::map<std::string, std::uint8_t>{{"aux_window_2", 2}, {"aux_window_3", 1}}));
  EXPECT_EQ(f.created().size(), 4u); // no window made for the reuse
  EXPECT_EQ(f.pool->last_set("aux-1"),
            R"({"id":"aux_window_3","label":"aux-1","props":{"n":1},"variant":"example"})");
}

struct FocusCase {
  const char* extra; // added to the options
  bool stays;
};

TEST(Pool, FocusLossReleasesUnlessTheOptionsKeepTheWindowOpen) {
  const FocusCase cases[] = {
      {"", false},
      {R"(,"keepOpenOnLostFocus":false)", false},
      {R"(,"keepOpenOnLostFocus":null)", false},
      {R"(,"keepOpenOnLostFocus":true)", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.open(R"("AnchorRight")", c.extra).ok());
    f.host.emitted.clear();
    f.pool->on_window_event(1, event(shell::WindowEvent::Kind::Unfocused));
    EXPECT_EQ(f.visible(1), c.stays) << c.extra;
    EXPECT_EQ(f.pool->used().count(1), c.stays ? 1u : 0u) << c.extra;
    EXPECT_EQ(f.host.emitted.size(), c.stays ? 0u : 2u) << c.extra;
    // The focus loss that our own hide causes, and one of a free window, do nothing.
    f.host.emitted.clear();
    f.pool->on_window_event(1, event(shell::WindowEvent::Kind::Unfocused));
    f.pool->on_window_event(2, event(shell::WindowEvent::Kind::Unfocused));
    EXPECT_TRUE(f.host.emitted.empty()) << c.extra;
  }
}

TEST(Pool, ADestroyedWindowIsForgottenWithoutAWord) {
  Fixture f;
  ASSERT_TRUE(f.open().ok());
  f.host.emitted.clear();
  (void)f.aux(1)->close();
  f.pool->on_window_event(1, event(shell::WindowEvent::Kind::Destroyed));
  f.pool->on_window_event(2, event(shell::WindowEvent::Kind::Destroyed)); // the spare, free
  EXPECT_TRUE(f.host.emitted.empty());
  EXPECT_TRUE(f.pool->used().empty());
  EXPECT_TRUE(f.pool->ids().empty());
  EXPECT_TRUE(f.pool->available().empty());
  EXPECT_EQ(f.close("aux_window_1").error(), "Window with id aux_window_1 not found");
  ASSERT_TRUE(f.open().ok()); // a window with the next number
  EXPECT_EQ(f.pool->used().begin()->first, 3);
}

TEST(Pool, AFailedOpeningGivesTheSlotBack) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> break_it;
    std::string error;
    bool page_told;
  };
  const Case cases[] = {
      {"emit", [](Fixture& f) { f.host.emit_error = "no page"; },
       "Error emitting aux_window_set: no page", true},
      {"size", [](Fixture& f) { f.aux(1)->fail_with("refused"); }, "Error setting size: refused",
       true},
      {"monitor", [](Fixture& f) { ASSERT_TRUE(f.caller->close().ok()); },
       "Failed to get current monitor: window closed: orupa", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.break_it(f);
    auto r = f.open();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(f.pool->used().empty()) << c.what;
    EXPECT_TRUE(f.pool->ids().empty()) << c.what;
    EXPECT_EQ(f.pool->available(), (std::set<std::uint8_t>{1})) << c.what;
    EXPECT_EQ(f.pool->last_set("aux-1"), R"({"label":"aux-1","props":{},"variant":"none"})")
        << c.what;
    // Mended, the same window serves the next opening.
    f.host.emit_error.clear();
    f.aux(1)->fail_with("");
    if (std::string(c.what) != "monitor") {
      ASSERT_TRUE(f.open().ok()) << c.what;
      EXPECT_TRUE(f.visible(1)) << c.what;
    }
  }
}

TEST(Pool, AFailedCreationUsesTheNumberUpAndChangesNothingElse) {
  Fixture f;
  ASSERT_TRUE(f.open().ok()); // aux-1 shown, aux-2 spare
  ASSERT_TRUE(f.open().ok()); // aux-2 shown, aux-3 spare
  ASSERT_TRUE(f.open().ok()); // aux-3 shown, aux-4 spare
  f.host.backend.fail_window_creation("no display");
  ASSERT_TRUE(f.open().ok()); // aux-4 shown; no spare
  auto r = f.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error creating window: no display");
  EXPECT_EQ(f.pool->used().size(), 4u);
  f.host.backend.fail_window_creation("");
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.pool->used().rbegin()->first, 7); // 5 and 6 were used up
}

// The cap is a guard against a runaway opener: it bites only far past any real view.
TEST(Pool, AtMost64WindowsAndAClearErrorLoggedAtWarnPastThem) {
  test_support::LogCapture logs;
  Fixture f;
  for (std::size_t i = 0; i < kMaxWindows; ++i)
    ASSERT_TRUE(f.open().ok()) << i;
  EXPECT_EQ(kMaxWindows, 64u);
  EXPECT_EQ(f.created().size(), kMaxWindows + 1); // the caller and aux-1 .. aux-64
  EXPECT_EQ(logs.count("Too many auxiliary windows"), 0u);
  auto r = f.open();
  ASSERT_FALSE(r.ok());
  const std::string text = "Too many auxiliary windows: at most 64 can be on show at once";
  EXPECT_EQ(r.error(), text);
  auto warned = logs.starting(text);
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front().level, logging::Level::Warn);
  EXPECT_EQ(f.pool->used().size(), kMaxWindows);
  ASSERT_TRUE(f.close("aux_window_4").ok());
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.pool->ids().at("aux_window_65"), 4);
}

TEST(Pool, AReleaseWhoseEmitsFailStillFreesTheWindow) {
  Fixture f;
  ASSERT_TRUE(f.open().ok());
  f.host.emit_error = "no page";
  auto closed = f.close("aux_window_1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "Error emitting aux_window_set: no page");
  EXPECT_TRUE(f.pool->used().empty());
  EXPECT_TRUE(f.pool->ids().empty());
  EXPECT_EQ(f.pool->available(), (std::set<std::uint8_t>{1, 2}));
  EXPECT_EQ(f.host.emitted.back().name, "aux-window-closed-aux_window_1");
  // A failed hide is only logged.
  f.host.emit_error.clear();
  ASSERT_TRUE(f.open().ok());
  f.aux(1)->fail_with("gone away");
  ASSERT_TRUE(f.close("aux_window_2").ok());
  EXPECT_EQ(f.host.emitted.back().name, "aux-window-closed-aux_window_2");
}

// A page that listens late gets the last set for its label, and only then is its window shown;
// a free window's page gets the release form and stays hidden.
TEST(Pool, AWindowWhosePageDoesNotListenYetIsShownWhenItListens) {
  Fixture f;
  f.host.listening = false;
  ASSERT_TRUE(f.open().ok());
  ASSERT_TRUE(f.open().ok());
  EXPECT_FALSE(f.visible(1));
  EXPECT_FALSE(f.visible(2));
  ASSERT_TRUE(f.close("aux_window_2").ok());

  f.pool->on_page_listening(1);
  f.pool->on_page_listening(2);
  f.pool->on_page_listening(3); // the spare: never told anything, nothing to deliver
  EXPECT_TRUE(f.visible(1));
  EXPECT_FALSE(f.visible(2));
  EXPECT_FALSE(f.visible(3));
  EXPECT_EQ(f.host.delivered,
            (std::vector<Emitted>{
                {"aux-1 aux_window_set", R"({"id":"aux_window_1","label":"aux-1",)"
                                         R"("props":{"n":1},"variant":"example"})"},
                {"aux-2 aux_window_set", R"({"label":"aux-2","props":{},"variant":"none"})"}}));
}

// Operations asked together run one at a time in the order asked: the next one's step reaches
// the UI thread only once the one before has answered, and nothing runs before its step does.
TEST(Pool, OperationsRunOneAtATimeInTheOrderAsked) {
  Fixture f;
  f.host.defer_ui = true;
  auto options = parse_aux_window_options_arg(
      nlohmann::json::parse(R"({"options":{"size":[300,200],"position":"AnchorRight"}})"));
  ASSERT_TRUE(options.ok());
  std::vector<std::string> answers;
  auto note = [&](std::string what) {
    return
        [&answers, what](core::Status s) { answers.push_back(what + (s ? "" : " " + s.error())); };
  };
  f.pool->open("example", nullptr, *options, f.caller, note("open 1"));
  f.pool->close_by_id("aux_window_1", note("close 1"));
  f.pool->open("example", nullptr, *options, f.caller, note("open 2"));
  EXPECT_EQ(f.pool->pending(), 3u);
  ASSERT_EQ(f.host.ui_steps.size(), 1u);
  EXPECT_TRUE(f.pool->used().empty()); // not before its step
  std::vector<std::size_t> steps_waiting;
  while (!f.host.ui_steps.empty()) {
    auto step = std::move(f.host.ui_steps.front());
    f.host.ui_steps.pop_front();
    step();
    steps_waiting.push_back(f.host.ui_steps.size());
  }
  EXPECT_EQ(steps_waiting, (std::vector<std::size_t>{1, 1, 0}));
  // The close found the first opening's id: it ran after that opening, not beside it.
  EXPECT_EQ(answers, (std::vector<std::string>{"open 1", "close 1", "open 2"}));
  EXPECT_EQ(f.pool->ids(), (std::map<std::string, std::uint8_t>{{"aux_window_2", 1}}));
  EXPECT_EQ(f.pool->pending(), 0u);
}

} // namespace
