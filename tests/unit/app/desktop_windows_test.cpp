// The auxiliary windows, the positioner and the geometry store as the composition root wires
// them: through the commands, the pages' listening, the run events and the exit's save.
#include "app/program.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "positioner/geometry.hpp"
#include "positioner/remembered.hpp"
#include "store/store.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using test_support::Harness;
using test_support::Json;
using namespace std::chrono_literals;

std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command +
         " missing required key " + key;
}

// The program with its desktop windows, set up as the loop's first turn does.
struct Desktop {
  Desktop() : harness(options(), parts()) {
    harness.open_page();
    // As the loop's first turn runs it.
    EXPECT_TRUE(
        app::app_setup(app::setup_ports(*harness.app), app::setup_parts(*harness.program)).ok());
  }
  app::Options options() {
    auto o = test_support::local_options();
    o.data_dir = dir;
    o.exit_grace = 1h; // a "close" ends nothing while a test looks on
    return o;
  }
  app::PartsFactory parts() {
    return [make = recorder.parts(/*ready=*/true)](shell::App& app, const app::Options& o) {
      auto parts = make(app, o);
      parts.desktop_windows = app::DesktopWindows::AuxPoolStoreAndPositioner;
      return parts;
    };
  }
  app::Program& ctx() { return *harness.program; }
  std::string file_text() {
    std::ifstream in(dir / store::kFileName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The page of `label` begins to listen for the sets, as its bridge says so.
  void listen(const std::string& label) {
    auto answer = harness.invoke("plugin:event|listen",
                                 Json{{"event", "aux_window_set"}, {"handler", 1}}, label);
    ASSERT_TRUE(answer.first) << answer.second;
  }
  bool visible(const std::string& label) {
    auto w = harness.backend->fake_window(label);
    return w && *w->is_visible();
  }

  test_support::TempDir folder;
  std::filesystem::path dir = folder.path() / "data"; // missing: made at start
  test_support::PartsRecorder recorder;
  Harness harness;
};

struct DesktopWindows : Desktop, testing::Test {};

const Json kOpen = {{"variant", "example"},
                    {"props", {{"n", 1}}},
                    {"options", {{"size", {300, 200}}, {"position", "AnchorRight"}}}};

TEST_F(DesktopWindows, CommandsAnswerAndRefuseBadArguments) {
  ASSERT_TRUE(test_support::eventually([&] { return ctx().positioner != nullptr; }));
  struct Case {
    std::string command;
    std::optional<Json> payload;
    bool ok;
    Json answer;
  } cases[] = {
      {"open_aux_window", kOpen, true, nullptr},
      {"open_aux_window", Json{{"props", 1}, {"options", kOpen["options"]}}, false,
       missing("open_aux_window", "variant")},
      {"open_aux_window", Json{{"variant", "example"}, {"props", 1}}, false,
       "invalid args `options` for command `open_aux_window`: command open_aux_window missing "
       "required key options"},
      {"open_aux_window",
       Json{{"variant", "example"}, {"props", 1}, {"options", {{"position", "AnchorLeft"}}}}, false,
       "invalid args `options` for command `open_aux_window`: missing field `size`"},
      // Past the box of the monitors (the fake's one, 1920x1080): refused before the pool.
      {"open_aux_window",
       Json{{"variant", "example"},
            {"props", 1},
            {"options", {{"size", {1921, 200}}, {"position", "AnchorRight"}}}},
       false,
       "invalid args `options` for command `open_aux_window`: size 1921x200 does not fit the "
       "screens (1920x1080 at most)"},
      {"open_aux_window",
       Json{{"variant", "example"},
            {"props", 1},
            {"options", {{"size", {16384, 16384}}, {"position", "AnchorRight"}}}},
       false,
       "invalid args `options` for command `open_aux_window`: size 16384x16384 does not fit the "
       "screens (1920x1080 at most)"},
      {"close_aux_window_by_id", Json{{"id", "aux_window_none"}}, false,
       "Window with id aux_window_none not found"},
      {"close_aux_window_by_id", Json::object(), false, missing("close_aux_window_by_id", "id")},
      {"position_cc", Json{{"ccMode", "home"}, {"value", true}}, true, nullptr},
      {"position_cc", Json{{"ccMode", "no such mode"}, {"value", false}}, true, nullptr},
      {"position_cc", Json{{"value", true}}, false, missing("position_cc", "ccMode")},
      {"position_cc", Json{{"ccMode", "home"}}, false, missing("position_cc", "value")},
      {"position_cc", Json{{"ccMode", "home"}, {"value", "yes"}}, false,
       "invalid args `value` for command `position_cc`: invalid type: string \"yes\", expected "
       "a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness.invoke(c.command, c.payload), std::make_pair(c.ok, c.answer))
        << c.command << " " << (c.payload ? c.payload->dump() : "bytes");
  // Exactly one window in use, the one the good opening gave; the refusals took none.
  ASSERT_EQ(ctx().aux_pool->ids().size(), 1u);
  auto id = ctx().aux_pool->ids().begin()->first;
  EXPECT_EQ(harness.invoke("close_aux_window_by_id", Json{{"id", id}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(ctx().aux_pool->ids().empty());
  EXPECT_EQ(harness.invoke("close_aux_window_by_id", Json{{"id", id}}),
            std::make_pair(false, Json("Window with id " + id + " not found")));
}

// A fresh window's page listens only once it has loaded: it then gets the set it missed, and
// the window is shown only then. A page that listens already is shown at once.
TEST_F(DesktopWindows, AWindowIsShownWhenItsPageListensWithTheLastSet) {
  ASSERT_TRUE(test_support::eventually([&] { return harness.backend->fake_window("aux-1"); }));
  ASSERT_EQ(harness.invoke("open_aux_window", kOpen), std::make_pair(true, Json(nullptr)));
  EXPECT_FALSE(visible("aux-1"));
  auto id = ctx().aux_pool->ids().begin()->first;
  auto set = ctx().aux_pool->last_set("aux-1");
  ASSERT_TRUE(set);
  EXPECT_NE(set->find(id), std::string::npos);

  listen("aux-1");
  ASSERT_TRUE(test_support::eventually([&] { return visible("aux-1"); }));
  auto delivered = harness.backend->delivered_named("aux-1", "aux_window_set");
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().text, *set);

  // Released and opened again: its page listens, so it shows without waiting.
  ASSERT_EQ(harness.invoke("close_aux_window_by_id", Json{{"id", id}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_FALSE(visible("aux-1"));
  ASSERT_EQ(harness.invoke("open_aux_window", kOpen), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(visible("aux-1"));
}

// The main window's showing places it; its moves are remembered in the store, which the exit's
// save writes out.
TEST_F(DesktopWindows, MainWindowMovesReachTheStoreFile) {
  ASSERT_TRUE(test_support::eventually([&] { return ctx().positioner != nullptr; }));
  ASSERT_TRUE(test_support::eventually([&] { return file_text() == "{}"; }));
  ASSERT_TRUE(harness.program->windows->show_main_window().ok());
  // The placement waits on the run time's clock between its size and its move, holding the
  // positioner's lock that reading its state takes.
  ASSERT_TRUE(test_support::eventually_advancing(
      *harness.clock, 100ms, [&] { return ctx().positioner->state().positioned_at_startup; }));
  harness.backend->user_moved("orupa", {321, 123});
  auto store = ctx().store;
  ASSERT_TRUE(store);
  ASSERT_TRUE(test_support::eventually([&] {
    return store->text().find("\"x\":321") != std::string::npos;
  })) << store->text();
  ASSERT_TRUE(ctx().autosave->stop_and_save().ok());
  EXPECT_EQ(file_text(), store->text());
}

// The main window is made where the start-up placement will put it, on the monitor a new window
// opens on, so the placement finds nothing to change once it is on screen (moving or resizing
// it then would lay the loading page out again). What it cannot foresee it still corrects. The
// geometry it was made with is remembered as the reports of a resize and a move would have it. The
// geometry it was made with is remembered as the reports of a resize and a move would have it.
TEST(MainWindowBirth, MadeWhereTheStartUpPlacementPutsIt) {
  const shell::Monitor primary{"primary", {0, 0}, {1920, 1080}, 1.0};
  const shell::Monitor dense{"dense", {1920, 0}, {3840, 2160}, 2.0};
  using positioner::Position;
  using positioner::Size;
  struct Row {
    const char* what;
    std::vector<shell::Monitor> listed; // by the shell, the primary first
    std::optional<positioner::WindowState> remembered;
    double width, height; // logical, at birth
    std::optional<shell::PhysicalPosition> at;
    std::vector<std::string> placed;  // what the placement then asks of the window
    positioner::WindowState recorded; // the expanded view's record after it
  } rows[] = {
      {"nothing remembered",
       {primary},
       std::nullopt,
       1060,
       700,
       {{50, 50}},
       {"size 1060x700", "position 50,50"},
       {Size{1060, 700}, Position{50, 50}}},
      {"a primary monitor at twice the scale",
       {dense, primary},
       std::nullopt,
       1060,
       700,
       {{2020, 100}},
       {"size 2120x1400", "position 2020,100"},
       {Size{2120, 1400}, Position{2020, 100}}},
      {"a remembered geometry",
       {primary},
       positioner::WindowState{Size{900, 600}, Position{200, 100}},
       900,
       600,
       {{200, 100}},
       {"size 900x600", "position 200,100"},
       {Size{900, 600}, Position{200, 100}}},
      // Resized and moved once on screen: the fake window reports neither, a real one both.
      {"no monitor listed",
       {},
       std::nullopt,
       1000,
       670,
       std::nullopt,
       {"size 1060x700", "position 50,50"},
       {}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Desktop desktop;
    auto& backend = *desktop.harness.backend;
    // The start-up's own window (no web app answers here) reads the monitor as it is made:
    // changed only once that window is there.
    ASSERT_TRUE(
        test_support::eventually([&] { return backend.fake_window("offline") != nullptr; }));
    backend.monitors = row.listed;
    backend.monitor = row.listed.empty() ? primary : row.listed.front();
    if (row.remembered) {
      ASSERT_TRUE(test_support::eventually([&] { return desktop.ctx().store != nullptr; }));
      ASSERT_TRUE(positioner::store_saved_positioner_state(
                      *desktop.ctx().store, {*row.remembered, positioner::WindowState{}})
                      .ok());
    }
    ASSERT_TRUE(desktop.harness.program->windows->show_main_window().ok());
    auto main = backend.fake_window("orupa");
    ASSERT_TRUE(main);
    const auto born = main->config();
    EXPECT_EQ(born.width, row.width);
    EXPECT_EQ(born.height, row.height);
    EXPECT_EQ(born.position.has_value(), row.at.has_value());
    if (born.position && row.at) {
      EXPECT_EQ(born.position->x, row.at->x);
      EXPECT_EQ(born.position->y, row.at->y);
    }
    ASSERT_TRUE(test_support::eventually_advancing(*desktop.harness.clock, 100ms, [&] {
      return desktop.ctx().positioner->state().positioned_at_startup;
    }));
    EXPECT_EQ(main->geometry_calls(), row.placed);
    auto record = positioner::load_saved_positioner_state(*desktop.ctx().store);
    EXPECT_EQ(record.value_or(positioner::SavedPositionerState{}).expanded_view_state,
              row.recorded);
  }
}

using Answered = std::future<std::pair<bool, Json>>;

bool ready(Answered& answer) {
  return answer.wait_for(10s) == std::future_status::ready;
}

// The web app changes mode in bursts: 16 mode changes and a settings panel asked at once hold up
// no other command. Both answers come before the first mode's settle has ended (the clock has
// not moved), the modes are applied one after another in the order asked, and after "close"
// nothing more is applied, not even the move of the mode waiting on its settle.
TEST_F(DesktopWindows, ABurstOfModeChangesHoldsUpNoOtherCommand) {
  ASSERT_TRUE(test_support::eventually([&] { return ctx().positioner != nullptr; }));
  harness.open_page("orupa", "app://local/");
  auto main = harness.backend->fake_window("orupa");
  ASSERT_TRUE(main);
  const char* cycle[] = {"home", "home_settings", "rating", "home_join_conversation"};
  const double scale = harness.backend->monitor.scale_factor;
  std::vector<Answered> modes;
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    const char* mode = cycle[i % 4];
    modes.push_back(
        harness.backend->invoke("orupa", "position_cc", Json{{"ccMode", mode}, {"value", false}}));
    auto size = positioner::compact_size(*positioner::parse_mode(mode), false);
    expected.push_back(fmt::format("size {}x{}", positioner::physical_length(size.width, scale),
                                   positioner::physical_length(size.height, scale)));
  }
  auto panel = harness.backend->invoke("page", "open_aux_window", kOpen);
  auto version = harness.backend->invoke("page", "get_version", Json::object());
  auto devices = harness.backend->invoke("page", "get_input_device_names", Json::object());

  ASSERT_TRUE(ready(version));
  ASSERT_TRUE(ready(devices));
  EXPECT_TRUE(version.get().first);
  EXPECT_TRUE(devices.get().first);
  ASSERT_TRUE(ready(panel));
  EXPECT_TRUE(panel.get().first);
  for (auto& m : modes) {
    ASSERT_TRUE(ready(m));
    EXPECT_TRUE(m.get().first);
  }
  // Only the first mode's size, once its step has run: it waits on its settle, the others
  // behind it, for the clock has not moved.
  ASSERT_TRUE(test_support::eventually([&] { return !main->geometry_calls().empty(); }));
  EXPECT_EQ(main->geometry_calls(), std::vector<std::string>{expected.front()});
  EXPECT_EQ(ctx().positioner->pending(), 16u);

  ASSERT_TRUE(test_support::eventually_advancing(*harness.clock, 100ms,
                                                 [&] { return ctx().positioner->pending() == 0; }));
  EXPECT_EQ(main->geometry_calls(), expected);

  // The conversation bar takes its size, then waits to move; "close" comes meanwhile.
  auto conversation = harness.backend->invoke("orupa", "position_cc",
                                              Json{{"ccMode", "conversation"}, {"value", false}});
  ASSERT_TRUE(ready(conversation));
  ASSERT_TRUE(test_support::eventually([&] { return main->geometry_calls().size() == 17; }));
  auto applied = main->geometry_calls();
  auto close =
      harness.backend->invoke("orupa", "position_cc", Json{{"ccMode", "close"}, {"value", false}});
  ASSERT_TRUE(ready(close));
  auto later =
      harness.backend->invoke("orupa", "position_cc", Json{{"ccMode", "expand"}, {"value", false}});
  ASSERT_TRUE(ready(later));
  EXPECT_TRUE(later.get().first);
  ASSERT_TRUE(test_support::eventually_advancing(*harness.clock, 100ms,
                                                 [&] { return ctx().positioner->pending() == 0; }));
  harness.backend->drain();
  EXPECT_EQ(main->geometry_calls(), applied);
  auto shown = main->presentation_calls();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "show"), 0);
}

} // namespace
