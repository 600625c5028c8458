/*
 * Tests how Positioner sizes, places and styles the main window as the UI changes mode, and how it
 * remembers where the user left the window. Fixture connects it to a recording window, an
 * in-memory store and a hand-driven task queue. Modes and the startup placement come out as lines
 * of text in one shared call list, so a test can compare the exact order of window calls and
 * waits. Move and resize reports travel the other way, through a queued task into the store.
 * Reports made before the startup placement are dropped, so the tests of remembering call startup
 * first.
 */
#include "positioner/positioner.hpp"
#include "positioner/remembered.hpp"
#include "support/log_capture.hpp"

#include <deque>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace positioner;
using Calls = std::vector<std::string>;

// Turns each setter into one line of text in the call list it is given. The settle waits go into
// the same list, so their order relative to the window calls can be checked. The two queries are
// not recorded; they return whatever the test has put in monitor and inner.
class FakeWindow final : public MainWindow {
public:
  explicit FakeWindow(Calls& calls) : calls_(calls) {}
  core::Result<std::optional<shell::Monitor>> current_monitor() override { return monitor; }
  core::Result<Size> inner_size() override { return inner; }
  core::Status set_size(Size s) override {
    return note(fmt::format("size {}x{}", s.width, s.height));
  }
  core::Status set_position(Position p) override {
    return note(fmt::format("position {},{}", p.x, p.y));
  }
  core::Status set_always_on_top(bool on) override { return note(fmt::format("on_top {}", on)); }
  core::Status set_visible_on_all_workspaces(bool on) override {
    return note(fmt::format("all_workspaces {}", on));
  }
  core::Status set_shadow(bool on) override { return note(fmt::format("shadow {}", on)); }
  core::Status set_min_size(std::optional<LogicalSize> s) override {
    return note(s ? fmt::format("min {}x{}", s->width, s->height) : "min none");
  }
  core::Status show() override { return note("show"); }

  core::Result<std::optional<shell::Monitor>> monitor =
      std::optional<shell::Monitor>{shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0}};
  // An error by default, so a mode that falls back on the inner size finds none unless the test
  // supplies one.
  core::Result<Size> inner = core::err("no size");
  bool fail_calls = false;

private:
  // Records the call before deciding its result, so a refused call still shows up in the list.
  core::Status note(std::string call) {
    calls_.push_back(std::move(call));
    if (fail_calls) return core::err("refused");
    return {};
  }
  // Refers to the fixture's list, which has to outlive the window.
  Calls& calls_;
};

// A positioner whose tasks run only when the test says so, with a store in memory. The settle
// is noted as "wait 100" and its continuation queued as a task; UI-thread steps run at once.
struct Fixture {
  Calls calls;
  std::deque<std::function<void()>> tasks;
  store::Store store{std::nullopt, [this](const std::string&) {
                       ++changes;
                       return core::Status{};
                     }};
  // Counts the store's change callbacks rather than differences in content: writing back an
  // identical record still adds one.
  int changes = 0;
  bool v2 = false;
  bool closed = false;
  std::vector<shell::Monitor> monitors;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(calls);
  // The ports capture this, so the fixture has to stay where it was constructed. They read v2,
  // monitors and window when called, which lets a test alter those after construction.
  std::shared_ptr<Positioner> positioner = std::make_shared<Positioner>(Ports{
      "orupa",
      [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
      [this](std::chrono::milliseconds d, std::function<void()> then) {
        calls.push_back(fmt::format("wait {}", d.count()));
        tasks.push_back(std::move(then));
      },
      [](std::function<void()> step) { step(); },
      [this] { return v2; },
      [this] { return monitors; },
      [this] { return load_saved_positioner_state(store); },
      [this](const SavedPositionerState& s) { return store_saved_positioner_state(store, s); },
      [this] { return window; },
      [this] { closed = true; },
  });

  // Runs tasks until the queue is empty, including those queued by the tasks themselves, and
  // returns how many ran. A mode with a settle needs this, since its later steps are queued only
  // when its first step has run.
  std::size_t run_tasks() {
    std::size_t n = 0;
    while (!tasks.empty()) {
      // The task is moved out and popped before it runs, because running it may append its own
      // continuation to the queue.
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
      ++n;
    }
    return n;
  }
  // Leaves the list empty, so the next comparison sees just the calls made after this point.
  Calls take_calls() { return std::exchange(calls, {}); }
  // Asks for a mode and carries it through its settles. A failed assertion here returns from this
  // helper only; the calling test goes on.
  void mode(const char* name, bool value = false) {
    ASSERT_TRUE(positioner->position_cc(name, value, window).ok()) << name;
    run_tasks();
  }
  void startup() {
    positioner->position_at_startup(window);
    run_tasks();
  }
  // Reads the record back from the store, not from the positioner's own state, so it shows what a
  // later start would find.
  std::optional<SavedPositionerState> saved() { return load_saved_positioner_state(store); }
  // Sizes are physical pixels: a 1920x1080 logical screen at scale 1.5 is passed as 2880x1620.
  void set_monitor(int w, int h, double s) {
    window->monitor = std::optional<shell::Monitor>{shell::Monitor{"m", {0, 0}, {w, h}, s}};
  }
};

TEST(PositionCc, MonitorFaultsRejectAndStartNothing) {
  Fixture f;
  f.window->monitor = core::err("monitor query failed");
  // The monitor is queried before the mode is looked at, so even an unknown name and "close"
  // report the failure.
  for (const char* mode : {"home", "close", "nonsense"}) {
    auto r = f.positioner->position_cc(mode, false, f.window);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "monitor query failed");
  }
  // A query that succeeds but finds no monitor is a separate case with its own message.
  f.window->monitor = std::optional<shell::Monitor>{};
  for (const char* mode : {"conversation", "close"}) {
    auto r = f.positioner->position_cc(mode, false, f.window);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Current window not found");
  }
  EXPECT_TRUE(f.tasks.empty());
  EXPECT_FALSE(f.closed);
}

TEST(PositionCc, UnknownModesDoNothingAndCloseEndsTheApplication) {
  Fixture f;
  // Names match exactly, with case and trailing spaces counting. A name that does not match is
  // accepted with success and queues nothing.
  for (const char* mode : {"Home", "", "home "})
    EXPECT_TRUE(f.positioner->position_cc(mode, false, f.window).ok());
  EXPECT_TRUE(f.tasks.empty());
  EXPECT_TRUE(f.positioner->position_cc("close", false, f.window).ok());
  EXPECT_TRUE(f.closed);
  // Closing takes effect inside the call itself, without passing through the task queue.
  EXPECT_TRUE(f.tasks.empty());
}

// One row of the mode table: the mode and display settings to apply, and the full list of calls
// expected from a fresh fixture.
struct ModeCase {
  const char* mode;
  double scale;
  bool v2;
  Calls calls;
};

TEST(Modes, EachModeSetsItsStyleAndGeometry) {
  // Sizes and positions are in physical pixels. For the older conversation view, 800x220 at scale
  // 1 becomes 1200x330 at 1.5. It is centred across the screen: (2880 - 1200) / 2 = 840. Both
  // conversation rows settle twice, once after the resize and once after the move, and show the
  // window last.
  const ModeCase cases[] = {
      {"home",
       1.25,
       false,
       {"on_top true", "all_workspaces true", "min none", "size 95x243", "wait 100"}},
      {"home",
       1,
       true,
       {"on_top true", "all_workspaces true", "min none", "size 134x72", "wait 100"}},
      {"home_settings", 1.5, false, {"size 600x600", "wait 100"}},
      {"home_join_conversation",
       2,
       false,
       {"on_top true", "all_workspaces true", "min none", "size 1050x774", "wait 100"}},
      {"rating", 1.75, false, {"on_top true", "all_workspaces true", "size 609x438", "wait 100"}},
      {"rating", 1, true, {"on_top true", "all_workspaces true", "size 400x170", "wait 100"}},
      {"conversation",
       1.5,
       false,
       {"on_top true", "all_workspaces true", "shadow false", "min 300x150", "size 1200x330",
        "wait 100", "position 840,960", "on_top true", "wait 100", "show"}},
      {"conversation",
       1,
       true,
       {"on_top true", "all_workspaces true", "shadow false", "min 480x150", "size 800x360",
        "wait 100", "position 560,640", "on_top true", "wait 100", "show"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.v2 = c.v2;
    // The physical size grows with the scale, so each row sees the same 1920x1080 logical screen,
    // for example 2400x1350 at 1.25.
    f.set_monitor(int(1920 * c.scale), int(1080 * c.scale), c.scale);
    f.mode(c.mode);
    EXPECT_EQ(f.calls, c.calls) << c.mode << " at " << c.scale << " v2 " << c.v2;
  }
}

TEST(Modes, ExpandAndConversationActOnlyOnAChangeOfView) {
  Fixture f;
  f.mode("expand"); // the expanded view is in force at start
  EXPECT_TRUE(f.calls.empty());
  f.mode("conversation");
  f.mode("keyboard", true);
  f.take_calls();
  f.mode("conversation"); // already there: keyboard_open stays
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.positioner->state().keyboard_open);
  // Leaving the conversation undoes its on-top and all-workspaces styles before the expanded size
  // and position are applied.
  f.mode("expand");
  EXPECT_EQ(f.take_calls(), (Calls{"on_top false", "all_workspaces false", "min 300x150",
                                   "size 1060x700", "wait 100", "position 50,50"}));
  EXPECT_EQ(f.positioner->state(),
            (PositionerState{false, false, true, false, {Size{1060, 700}, Position{50, 50}}}));
  f.mode("home");
  f.take_calls();
  f.mode("home"); // a compact mode applies again
  EXPECT_FALSE(f.calls.empty());
}

TEST(Modes, KeyboardGrowsAndShrinksOnlyOnAChange) {
  Fixture f;
  f.set_monitor(2880, 1620, 1.5);
  f.mode("conversation"); // target 1200 x 330
  f.take_calls();
  f.mode("keyboard", true);
  // The keyboard adds 86 logical pixels of height: 86 x 1.5 = 129, and 330 + 129 = 459.
  EXPECT_EQ(f.take_calls(), (Calls{"size 1200x459", "wait 100"}));
  f.mode("keyboard", true);
  EXPECT_TRUE(f.calls.empty());
  f.mode("keyboard", false);
  EXPECT_EQ(f.take_calls(), (Calls{"size 1200x330", "wait 100"}));
  // Closing the keyboard works from the target height, which had grown with it, so 459 - 129 comes
  // back to exactly 330. The position stays unset, although the conversation did place the window.
  EXPECT_EQ(f.positioner->state().target_state, (WindowState{Size{1200, 330}, std::nullopt}));
}

TEST(Modes, KeyboardUsesTheInnerSizeWithoutATargetAndStopsWithoutEither) {
  Fixture f;
  f.mode("keyboard", true); // no target size, no inner size
  EXPECT_TRUE(f.calls.empty());
  // The flag is set even though no size was known and no resize happened. The close below
  // therefore counts as a change and does resize.
  EXPECT_TRUE(f.positioner->state().keyboard_open);
  f.window->inner = Size{800, 50};
  f.mode("keyboard", false); // 50 - 86 saturates
  EXPECT_EQ(f.take_calls(), (Calls{"size 800x0", "wait 100"}));
}

TEST(Modes, FailingWindowCallsAreLoggedAtWarnAndTheModeGoesOn) {
  test_support::LogCapture logs;
  Fixture f;
  // Each setter now records its call and then returns an error, which must neither stop the mode
  // nor keep the state from changing.
  f.window->fail_calls = true;
  f.mode("conversation");
  EXPECT_EQ(f.calls.back(), "show");
  EXPECT_TRUE(f.positioner->state().conversation);
  f.mode("expand");
  f.mode("home");
  std::vector<std::string> warned;
  // Other log lines are left out by level and target, so the comparison covers just the
  // positioner's own warnings, in order.
  for (const auto& line : logs.lines())
    if (line.level == logging::Level::Warn && line.target == "oru-positioner")
      warned.push_back(line.message);
  // Every window call of the three modes, the twelve style calls and the geometry among them.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "failed to set always on top: refused",
                        "failed to set visible on all workspaces: refused",
                        "failed to set shadow: refused",
                        "failed to set min size: refused",
                        "failed to resize: refused",
                        "failed to position: refused",
                        "failed to set always on top: refused",
                        "failed to show: refused",
                        "failed to set always on top: refused",
                        "failed to set visible on all workspaces: refused",
                        "failed to set min size: refused",
                        "failed to resize: refused",
                        "failed to position: refused",
                        "failed to set always on top: refused",
                        "failed to set visible on all workspaces: refused",
                        "failed to set min size: refused",
                        "failed to resize: refused",
                    }));
}

// Mode changes asked while one waits on its settle run after it, in the order asked, and each
// starts only once the one before has made its last call.
TEST(Modes, ModesAskedTogetherApplyOneAfterAnotherInTheOrderAsked) {
  Fixture f;
  for (auto [mode, value] : {std::pair{"conversation", false},
                             {"keyboard", true},
                             {"home_settings", false},
                             {"keyboard", false}})
    ASSERT_TRUE(f.positioner->position_cc(mode, value, f.window).ok());
  // The count includes the mode at the head of the queue, which has not started yet.
  EXPECT_EQ(f.positioner->pending(), 4u);
  f.run_tasks();
  // Each keyboard change works on the size left by the mode before it: 220 + 86 = 306 for the
  // conversation, then 400 - 86 = 314 for the settings view. The second shrinks because the
  // keyboard still counted as open after home_settings.
  EXPECT_EQ(f.calls, (Calls{"on_top true", "all_workspaces true", "shadow false", "min 300x150",
                            "size 800x220", "wait 100", "position 560,640", "on_top true",
                            "wait 100", "show", "size 800x306", "wait 100", "size 400x400",
                            "wait 100", "size 400x314", "wait 100"}));
  EXPECT_EQ(f.positioner->pending(), 0u);
}

// "close" stops the mode waiting for its settle, the ones queued behind it and any asked later.
TEST(Modes, NothingIsAppliedAfterClose) {
  Fixture f;
  ASSERT_TRUE(f.positioner->position_cc("conversation", false, f.window).ok());
  ASSERT_TRUE(f.positioner->position_cc("home", false, f.window).ok());
  // Two modes are pending but only one task exists; the second mode waits inside the positioner
  // for its turn.
  ASSERT_TRUE(f.tasks.size() == 1);
  // The task runs while still in the deque and appends its continuation. Appending keeps
  // references to existing elements valid, so the pop that follows removes just the task that ran.
  f.tasks.front()(); // the conversation's first step, up to its settle
  f.tasks.pop_front();
  Calls before_close = f.calls;
  EXPECT_EQ(before_close.back(), "wait 100");
  ASSERT_TRUE(f.positioner->position_cc("close", false, f.window).ok());
  EXPECT_TRUE(f.closed);
  // Modes asked after closing still return success, although they have no effect.
  ASSERT_TRUE(f.positioner->position_cc("expand", false, f.window).ok());
  f.startup();
  f.run_tasks();
  EXPECT_EQ(f.calls, before_close);
  EXPECT_EQ(f.positioner->pending(), 0u);
}

TEST(Startup, PlacedOnceAtTheFirstShowingThatFindsAMonitor) {
  Fixture f;
  f.window->monitor = std::optional<shell::Monitor>{};
  // With no monitor the attempt makes no calls and does not use up the one placement, so the later
  // startup can still do it.
  f.startup();
  EXPECT_TRUE(f.calls.empty());
  // Reports before the placement are ignored.
  f.positioner->on_moved(Position{5, 5}, 1);
  f.run_tasks();
  EXPECT_EQ(f.changes, 0);

  f.set_monitor(2400, 1350, 1.25);
  f.startup();
  // The default geometry of 1060x700 at 50,50 scaled by 1.25: 1325x875, with 62.5 rounded up to
  // 63.
  EXPECT_EQ(f.take_calls(), (Calls{"size 1325x875", "wait 100", "position 63,63"}));
  EXPECT_TRUE(f.positioner->state().positioned_at_startup);
  f.startup();
  EXPECT_TRUE(f.calls.empty());
}

TEST(Startup, RememberedGeometryOnAnotherMonitorIsRestored) {
  Fixture f;
  // Monitor b lies left of the origin, covering x from -2880 to 0. The saved window starts 75
  // pixels inside it, at -2805.
  f.monitors = {shell::Monitor{"a", {0, 0}, {1920, 1080}, 1},
                shell::Monitor{"b", {-2880, 0}, {2880, 1620}, 1.5}};
  SavedPositionerState saved;
  saved.expanded_view_state = {Size{1590, 1050}, Position{-2805, 75}};
  ASSERT_TRUE(store_saved_positioner_state(f.store, saved).ok());
  f.startup();
  // The saved values are physical pixels and are applied as they stand, not rescaled by the
  // current monitor's scale of 1.
  EXPECT_EQ(f.take_calls(), (Calls{"size 1590x1050", "wait 100", "position -2805,75"}));
}

TEST(Remembering, ReportsGoToTheRecordOfTheViewInForce) {
  Fixture f;
  f.startup();
  f.positioner->on_moved(Position{-1800, 40}, 1);
  f.positioner->on_resized(Size{1100, 720}, 1);
  f.run_tasks();
  EXPECT_EQ(f.saved()->expanded_view_state, (WindowState{Size{1100, 720}, Position{-1800, 40}}));
  EXPECT_EQ(f.positioner->state().target_state, WindowState{});

  f.set_monitor(2880, 1620, 1.5);
  f.mode("conversation");
  f.mode("keyboard", true);
  f.positioner->on_resized(Size{1200, 459}, 1.5);
  f.positioner->on_moved(Position{10, 20}, 1.5);
  f.run_tasks();
  // The keyboard's height is taken off before the size is stored: 459 - 129 = 330. The record thus
  // holds the height without the keyboard.
  EXPECT_EQ(f.saved()->cc_mode_state, (WindowState{Size{1200, 330}, Position{10, 20}}));
  // 120 is below the keyboard's 129 pixels at this scale, so no usable height would remain and the
  // earlier size is kept.
  f.positioner->on_resized(Size{1200, 120}, 1.5); // no taller than the keyboard
  f.run_tasks();
  EXPECT_EQ(f.saved()->cc_mode_state.size, (Size{1200, 330}));

  // A compact mode has no record of its own, so a move made in it must not alter those of the
  // other two views.
  f.mode("home");
  auto before = f.saved();
  int changes = f.changes;
  f.positioner->on_moved(Position{1, 1}, 1.5);
  f.run_tasks();
  EXPECT_EQ(f.saved(), before); // written back unchanged
  EXPECT_EQ(f.changes, changes + 1);
  EXPECT_FALSE(f.positioner->state().target_state.position.has_value());
}

TEST(Remembering, AMoveInACompactModeWithNothingRememberedStoresAnEmptyRecord) {
  Fixture f;
  f.startup();
  f.mode("rating");
  f.positioner->on_moved(Position{1, 1}, 1);
  f.run_tasks();
  // Compares the stored JSON itself: absent sizes and positions are written as explicit nulls, and
  // both views have an entry.
  EXPECT_EQ(f.store.get(kStoreKey)->value().dump(),
            R"({"cc_mode_state":{"position":null,"size":null},)"
            R"("expanded_view_state":{"position":null,"size":null}})");
}

TEST(Remembering, ABurstOfMovesIsOneTaskWithTheLatestPosition) {
  Fixture f;
  f.startup();
  for (int i = 0; i < 50; ++i)
    f.positioner->on_moved(Position{i, i}, 1);
  // The first report queues the task and the later ones only replace the value it will store, so a
  // drag costs a single write.
  EXPECT_EQ(f.tasks.size(), 1u);
  EXPECT_EQ(f.run_tasks(), 1u);
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.saved()->expanded_view_state.position, (Position{49, 49}));
  f.positioner->on_moved(Position{7, 7}, 1); // a later report queues again
  EXPECT_EQ(f.run_tasks(), 1u);
  EXPECT_EQ(f.saved()->expanded_view_state.position, (Position{7, 7}));
}

TEST(Remembering, OnlyTheMainWindowsMovesAndResizesCount) {
  Fixture f;
  f.startup();
  using K = shell::WindowEvent::Kind;
  // Each row holds the window label, the event kind and the number of tasks it should queue. Focus
  // events of the main window queue none.
  const std::tuple<std::string, K, std::size_t> events[] = {
      {"quickstart", K::Moved, 0}, {"aux-1", K::Resized, 0}, {"orupa", K::Focused, 0},
      {"orupa", K::Moved, 1},      {"orupa", K::Resized, 1},
  };
  for (const auto& [label, kind, tasks] : events) {
    // Each event carries both a position and a size, whatever its kind. Only the position of the
    // move and the size of the resize end up in the record.
    shell::RunEvent ev{shell::RunEvent::Kind::Window, label, {kind, {3, 4}, {500, 600}, 1.0}, 0};
    f.positioner->on_run_event(ev);
    EXPECT_EQ(f.run_tasks(), tasks) << label << " " << int(kind);
  }
  EXPECT_EQ(f.saved()->expanded_view_state, (WindowState{Size{500, 600}, Position{3, 4}}));
}

} // namespace
