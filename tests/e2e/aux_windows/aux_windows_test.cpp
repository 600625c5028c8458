// The auxiliary windows as real windows under a window manager, with the embedded "/aux" pages,
// driven by the main page as the web app drives them; what the pages show, the events the main
// page hears and where the windows are as X records them. The main window's start-up placement
// as X records it, with or without a remembered geometry (ORU_AUX_STORE).
#include "aux_windows/placement.hpp"
#include "positioner/geometry.hpp"
#include "shell/geometry.hpp"
#include "support/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/program_sandbox.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using test_support::Json;
using test_support::PageEvent;
using test_support::shell_output;
using namespace std::chrono_literals;

test_support::DesktopProgram* g_program = nullptr;
test_support::DesktopProgram& program() {
  return *g_program;
}

constexpr auto kBound = 20s;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <class Pred> bool eventually(Pred done, std::chrono::milliseconds bound = kBound) {
  return test_support::eventually(std::move(done), bound, 20ms);
}

using test_support::visible_window;
using test_support::x_geometry;
using test_support::XGeometry;

// The geometry once it is `expected` (the window manager acts on its own time), or the last one
// read.
XGeometry geometry_when(const std::string& title, const XGeometry& expected) {
  XGeometry last;
  eventually([&] {
    const std::string id = visible_window(title);
    if (id.empty()) return false;
    last = x_geometry(id).value_or(XGeometry{});
    return last == expected;
  });
  return last;
}

std::string property(const std::string& title, const std::string& name) {
  return shell_output("xprop -id " + visible_window(title) + " " + name).value_or("");
}

// "Oru 2" for "aux-2", as the pool names its windows.
std::string title_of(const std::string& label) {
  return "Oru " + label.substr(label.find('-') + 1);
}

std::shared_ptr<shell::Window> main_window() {
  return program().app().window("orupa");
}

double scale() {
  return main_window()->scale_factor().value_or(1.0);
}

// The command's rejection text; empty when it was answered.
std::string refusal(const std::string& command, const Json& args) {
  auto answer = program().invoke(command, args);
  return answer.ok() ? "" : answer.error();
}

struct Opened {
  std::string label;
  std::string id;
  std::string text;   // what the page shows
  int scrollbars = 0; // elements whose scroll bars take room
};

PageEvent must_take(const std::function<bool(const PageEvent&)>& match, const std::string& what) {
  auto e = program().take_event(match, kBound);
  if (!e) ADD_FAILURE() << "the main page did not hear " << what;
  return e.value_or(PageEvent{});
}

// What the page of `label` reports once `match` accepts what it shows.
Json report_of(const std::string& label, const std::function<bool(const std::string&)>& match) {
  auto e = must_take(
      [&](const PageEvent& e) {
        return e.name == "probe-aux-view" && e.payload.value("label", "") == label &&
               match(e.payload.value("text", ""));
      },
      "the view of " + label);
  return e.payload.is_object() ? e.payload : Json::object();
}

std::string view_of(const std::string& label,
                    const std::function<bool(const std::string&)>& match) {
  return report_of(label, match).value("text", "");
}

// Opens a window as the web app does and waits until its page shows the view.
Opened open(const std::string& variant, const Json& props, const Json& options) {
  auto answer = program().invoke(
      "open_aux_window", Json{{"variant", variant}, {"props", props}, {"options", options}});
  EXPECT_TRUE(answer.ok() && answer->is_null()) << (answer ? answer->dump() : answer.error());
  auto set = must_take(
      [&](const PageEvent& e) {
        return e.name == "aux_window_set" && e.payload.value("variant", "") == variant;
      },
      "aux_window_set");
  if (!set.payload.is_object()) return {};
  Opened o{set.payload.value("label", ""), set.payload.value("id", ""), ""};
  EXPECT_TRUE(program().forward("aux-window-closed-" + o.id).ok());
  const Json shown = report_of(o.label, [](const std::string& t) { return !t.empty(); });
  o.text = shown.value("text", "");
  o.scrollbars = shown.value("scrollbars", 0);
  return o;
}

// Closes by id and waits for the event the web app hears and the emptied page.
void close(const Opened& o) {
  auto answer = program().invoke("close_aux_window_by_id", Json{{"id", o.id}});
  EXPECT_TRUE(answer.ok() && answer->is_null()) << (answer ? answer->dump() : answer.error());
  auto closed = must_take([&](const PageEvent& e) { return e.name == "aux-window-closed-" + o.id; },
                          "aux-window-closed-" + o.id);
  EXPECT_EQ(closed.payload, Json::object());
  view_of(o.label, [](const std::string& t) { return t.empty(); });
}

class AuxWindows : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("ORU_WINDOW_MANAGER"))
      GTEST_SKIP() << "needs a window manager on a display of its own (with-window-manager)";
    ASSERT_TRUE(main_window());
    program().clear_events();
  }
};

// The window manager has framed the window (EWMH _NET_FRAME_EXTENTS) and its geometry holds
// `expected` over consecutive reads: the first placement is over, so a late one cannot undo it
// after the check. The last geometry read.
XGeometry settled_at(const std::string& title, const XGeometry& expected) {
  const bool framed = eventually([&] {
    const std::string id = visible_window(title);
    return !id.empty() && has(shell_output("xprop -id " + id + " _NET_FRAME_EXTENTS").value_or(""),
                              "_NET_FRAME_EXTENTS(CARDINAL) =");
  });
  EXPECT_TRUE(framed) << title << ": the window manager did not frame it";
  XGeometry last;
  int same = 0;
  eventually([&] {
    const XGeometry now = x_geometry(visible_window(title)).value_or(XGeometry{});
    same = now == expected && now == last ? same + 1 : 0;
    last = now;
    return same >= 5;
  });
  return last;
}

// "780x520+150+60" as written by hand in the registration.
std::optional<XGeometry> written(const char* text) {
  if (!text) return std::nullopt;
  XGeometry g;
  if (std::sscanf(text, "%dx%d%d%d", &g.width, &g.height, &g.x, &g.y) != 4) return std::nullopt;
  return g;
}

// The main window's first showing puts it where the positioner's own reckoning says: the
// remembered geometry when the monitor takes it, else the expanded view's default, each moved
// into the monitor's work area, and where each
// registration says by hand (ORU_AUX_EXPECT). It holds once the window manager has placed the
// window, the store keeps it, and a move of the user's holds too.
TEST_F(AuxWindows, MainWindowStartsWhereThePositionerPutsIt) {
  auto monitor = main_window()->current_monitor();
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  std::optional<positioner::SavedPositionerState> saved;
  if (const char* store = std::getenv("ORU_AUX_STORE")) {
    auto read = positioner::read_saved_positioner_state(Json::parse(store)["positioner_state"]);
    ASSERT_TRUE(read.ok()) << read.error();
    saved = *read;
  }
  auto expected = positioner::expanded_window_state(*monitor, {}, saved, false);
  ASSERT_TRUE(expected.size && expected.position);
  if (saved) {
    ASSERT_EQ(expected, positioner::fit_to_work_area(saved->expanded_view_state, *monitor))
        << "the stored geometry must be taken";
  }
  const XGeometry want{expected.position->x, expected.position->y,
                       static_cast<int>(expected.size->width),
                       static_cast<int>(expected.size->height)};
  if (auto by_hand = written(std::getenv("ORU_AUX_EXPECT"))) {
    EXPECT_EQ(want, *by_hand) << "the positioner's own reckoning";
  }
  EXPECT_EQ(settled_at("Orupa", want), want) << positioner::debug_text(expected);
  // The store, once it holds a view that `match` accepts; the last read when it never does.
  const auto store_file = program().data_dir() / "orupa.store";
  auto store_holds = [&](const std::function<bool(const positioner::WindowState&)>& match) {
    std::optional<positioner::SavedPositionerState> kept;
    const bool held = eventually([&] {
      auto text = shell_output("cat '" + store_file.string() + "'");
      auto json = Json::parse(text.value_or(""), nullptr, false);
      if (!json.is_object() || !json.contains("positioner_state")) return false;
      auto read = positioner::read_saved_positioner_state(json["positioner_state"]);
      if (!read.ok()) return false;
      kept = *read;
      return match(kept->expanded_view_state);
    });
    EXPECT_TRUE(held) << (kept ? positioner::debug_text(kept->expanded_view_state) : "no store");
  };
  // The remembered geometry, as it was taken, stays remembered: the window's reports of where it
  // went are it.
  if (saved) {
    store_holds([&](const positioner::WindowState& v) { return v == expected; });
  }
  // Once placed, the window is the user's: a move holds (the program asks nothing again), and
  // the store follows it.
  const XGeometry moved{want.x + 40, want.y + 20, want.width, want.height};
  ASSERT_TRUE(shell_output("xdotool windowmove --sync " + visible_window("Orupa") + " " +
                           std::to_string(moved.x) + " " + std::to_string(moved.y)));
  EXPECT_EQ(settled_at("Orupa", moved), moved);
  store_holds([&](const positioner::WindowState& v) {
    return v.position == positioner::Position{moved.x, moved.y};
  });
}

// The caption bar's default where the screen is narrower than the bar (ORU_SCREEN 700 wide): it
// hangs 50 px off the left, as the positioner reckons it.
TEST_F(AuxWindows, CaptionBarDefaultOnANarrowScreen) {
  const double s = scale();
  auto monitor = main_window()->current_monitor();
  ASSERT_TRUE(monitor.ok());
  if (monitor->size.width != aux_windows::to_physical(700, s))
    GTEST_SKIP() << "for a screen 700 logical pixels wide";
  ASSERT_TRUE(
      program().invoke("position_cc", Json{{"ccMode", "conversation"}, {"value", true}}).ok());
  const int high = monitor->size.height;
  // By hand: x = (700 - 800) / 2 = -50, y = screen height - 440, 800 x 220.
  const XGeometry want{aux_windows::to_physical(-50, s), high - aux_windows::to_physical(440, s),
                       aux_windows::to_physical(800, s), aux_windows::to_physical(220, s)};
  EXPECT_EQ(settled_at("Orupa", want), want);
  ASSERT_TRUE(program().invoke("position_cc", Json{{"ccMode", "expand"}, {"value", true}}).ok());
}

// A page's size past the box of all monitors (the window's frame included) is refused at once,
// with the bound in the error, and the window stays as it was. Applied, 16384x16384 held every
// window, the tray and the captions for tens of seconds while the engine filled a buffer of that
// size. A refusal is told from an applied size by the answer and by the window's size, as the
// shell and the page see it once the next command has been answered.
TEST_F(AuxWindows, PageSizesPastTheScreensAreRefusedAtOnce) {
  auto w = main_window();
  auto monitors = program().app().backend().available_monitors();
  if (monitors.empty()) monitors.push_back(w->current_monitor().value());
  const auto box = shell::screens_extent(monitors);
  ASSERT_TRUE(box);
  const auto inner = w->inner_size().value(), outer = w->outer_size().value();
  const int most_w = box->width - (outer.width - inner.width);
  const int most_h = box->height - (outer.height - inner.height);
  const std::string screens = std::to_string(box->width) + "x" + std::to_string(box->height);
  auto past = [&](const char* key, int most) {
    return std::string("invalid args `") + key + "` for command `set_size`: expected an integer " +
           "from 0 to " + std::to_string(most) + " (the window with its frame fits the screens, " +
           screens + ")";
  };
  const std::string page_size = "return {width: window.innerWidth, height: window.innerHeight};";
  const auto page_before = program().eval(page_size);
  ASSERT_TRUE(page_before.ok()) << page_before.error();
  struct Case {
    int width, height;
    std::string error;
  };
  // The smallest first: a failure there stops short of the large ones.
  const std::vector<Case> cases = {
      {most_w + 1, std::min(most_h, 600), past("width", most_w)},
      {std::min(most_w, 800), most_h + 1, past("height", most_h)},
      {8192, 8192, past("width", most_w)},
      {16384, 16384, past("width", most_w)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto round =
        program().eval("const args = " + Json{{"width", c.width}, {"height", c.height}}.dump() +
                       ";"
                       "let error = null;"
                       "try { await window.oru.invoke('plugin:window|set_size', args); }"
                       "catch (e) { error = typeof e === 'string' ? e : String(e); }"
                       "await window.oru.invoke('get_version', {});"
                       "return {error};");
    ASSERT_TRUE(round.ok()) << round.error();
    ASSERT_TRUE((*round)["error"].is_string()) << "applied";
    EXPECT_EQ((*round)["error"].get<std::string>(), c.error);
    EXPECT_EQ(w->inner_size().value(), inner);
    EXPECT_EQ(w->outer_size().value(), outer);
    auto page_after = program().eval(page_size);
    ASSERT_TRUE(page_after.ok()) << page_after.error();
    EXPECT_EQ(*page_after, *page_before);
  }
}

// Each row: the main window where the user put it, an opening, and where X shows the auxiliary
// window: the placement's own functions over what the shell reports, and for rows that do not
// depend on the main window, the figure worked out by hand (logical pixels on a 1280x800 screen).
TEST_F(AuxWindows, PlacedBesideTheCallingWindowAsXRecordsIt) {
  const double s = scale();
  // A small main window, so that there is room beside it.
  ASSERT_TRUE(program().invoke("position_cc", Json{{"ccMode", "home"}, {"value", false}}).ok());
  const auto home = positioner::compact_size(positioner::Mode::Home, false);
  ASSERT_TRUE(eventually([&] {
    auto size = main_window()->inner_size();
    return size &&
           static_cast<std::uint32_t>(size->width) == positioner::physical_length(home.width, s);
  }));
  struct Case {
    std::string name;
    aux_windows::LogicalPoint main_at;
    Json options;
    std::optional<aux_windows::LogicalPoint> by_hand;
  } cases[] = {
      {"beside on the right", {100, 300}, {{"size", {300, 200}}, {"position", "AnchorRight"}}, {}},
      {"beside on the left", {700, 300}, {{"size", {300, 200}}, {"position", "AnchorLeft"}}, {}},
      {"above the window, kept on the screen",
       {100, 100},
       {{"size", {250, 150}}, {"position", {{"RelativeToWindow", {{"x", 20}, {"y", -400}}}}}},
       {}},
      {"past the screen's far corner",
       {100, 300},
       {{"size", {300, 200}}, {"position", {{"RelativeToScreen", {1200, 700}}}}},
       aux_windows::LogicalPoint{930, 550}},
      {"before the screen's start",
       {100, 300},
       {{"size", {300, 200}}, {"position", {{"RelativeToScreen", {{"x", -10}, {"y", 5}}}}}},
       aux_windows::LogicalPoint{0, 5}},
      // Wider than the screen less its margin: kept 50 px off the right edge, so past the left.
      {"clamped to a negative x",
       {100, 300},
       {{"size", {1250, 200}}, {"position", {{"RelativeToScreen", {100, 10}}}}},
       aux_windows::LogicalPoint{-20, 10}},
      // As large as the screen (larger is refused): kept 50 px off the far edges.
      {"as large as the screen",
       {100, 300},
       {{"size", {1280, 800}}, {"position", {{"RelativeToScreen", {100, 10}}}}},
       aux_windows::LogicalPoint{-50, -50}},
  };
  const std::string main_id = visible_window("Orupa");
  ASSERT_FALSE(main_id.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const shell::PhysicalPosition main_at{aux_windows::to_physical(c.main_at.x, s),
                                          aux_windows::to_physical(c.main_at.y, s)};
    ASSERT_TRUE(shell_output("xdotool windowmove --sync " + main_id + " " +
                             std::to_string(main_at.x) + " " + std::to_string(main_at.y)));
    ASSERT_TRUE(eventually([&] {
      auto p = main_window()->inner_position();
      return p && p->x == main_at.x && p->y == main_at.y;
    }));

    Json options = c.options;
    options["keepOpenOnLostFocus"] = true; // the main window's moves take the focus
    const Opened o = open("example", Json{{"row", c.name}}, options);
    ASSERT_FALSE(o.label.empty());
    EXPECT_TRUE(has(o.text, c.name)) << o.text;

    auto parsed = aux_windows::parse_aux_window_options_arg(Json{{"options", options}});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto monitor = main_window()->current_monitor();
    ASSERT_TRUE(monitor.ok());
    aux_windows::CallerGeometry caller{main_window()->inner_position().value(),
                                       main_window()->inner_size().value()};
    const auto area = aux_windows::logical_area(*monitor);
    const auto at = aux_windows::clamp_to_area(
        aux_windows::requested_point(parsed->position, caller, s, area), parsed->size, area);
    if (c.by_hand) {
      EXPECT_EQ(at, *c.by_hand);
    }
    const XGeometry want{aux_windows::to_physical(at.x, s), aux_windows::to_physical(at.y, s),
                         aux_windows::to_physical(parsed->size.width, s),
                         aux_windows::to_physical(parsed->size.height, s)};
    EXPECT_EQ(geometry_when(title_of(o.label), want), want);
    // On top of other windows and on every workspace, as the window manager records it.
    EXPECT_TRUE(has(property(title_of(o.label), "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(property(title_of(o.label), "_NET_WM_DESKTOP"),
              "_NET_WM_DESKTOP(CARDINAL) = 4294967295");
    close(o);
    EXPECT_TRUE(eventually([&] { return visible_window(title_of(o.label)).empty(); }));
  }
}

// A life of the pool as the web app leads it: two windows at once, a choice that reaches the main
// page, a focus loss that gives one back while the other asks to stay, closing by id, and opening
// again on a window the pool already holds.
TEST_F(AuxWindows, OpenTwoChooseLoseFocusCloseAndReuse) {
  const Json options = {{"size", {360, 420}}, {"position", "AnchorRight"}};
  Json staying = options;
  staying["keepOpenOnLostFocus"] = true;
  const Opened example = open("example", Json{{"n", 1}}, staying);
  EXPECT_TRUE(has(example.text, "{\"n\":1}")) << example.text;

  const Json settings = Json::parse(R"({
    "optionsText": {
      "fontSize": "Font size",
      "conversationMode": {"title": "Conversation", "public": "Public", "private": "Private"},
      "spokenLanguages": {"title": "Spoken", "languages": ["English", "French"]},
      "translationLanguages": {"title": "Translate", "stopTranslation": "Stop translating",
                               "languages": ["None", "German", "Spanish"]},
      "voices": {"title": "Voice", "voices": ["Ada", "Bob"], "placeHolderText": "Pick a voice"},
      "scribeCorrectionMode": {"title": "Correction", "fast": "Fast", "accruate": "Accurate"},
      "curseWordFilter": "Hide curse words",
      "speakerId": {"title": "Speaker ID", "beta": "Beta"},
      "themes": {"title": "Theme", "themes": ["Ocean", "Night", "Fog", "Coal"]},
      "captionStyle": {"title": "Captions", "options": ["Box", "Floating"]}
    },
    "currentSelections": {
      "fontSize": 20, "conversationMode": "Public", "spokenLanguage": "English",
      "translationLanguage": "", "voicePersonality": "", "scribeCorrectionMode": "Fast",
      "theme": "oceanBlue", "captionStyle": "captionsBox", "isAbleToTranslate": true,
      "isScribeInSession": false, "isPremiumUser": true, "isCurseWordHidden": true,
      "isSpeakerIdEnabled": false
    }
  })");
  const Opened panel = open("conversationSettings", settings, options);
  EXPECT_NE(panel.label, example.label);
  EXPECT_TRUE(has(panel.text, "Settings")) << panel.text;
  EXPECT_TRUE(has(panel.text, "Font size")) << panel.text;
  // Its list scrolls without a bar of its own taking room from the panel.
  EXPECT_EQ(panel.scrollbars, 0);
  EXPECT_EQ(example.scrollbars, 0);
  EXPECT_FALSE(visible_window(title_of(example.label)).empty());
  EXPECT_FALSE(visible_window(title_of(panel.label)).empty());

  // A choice in the panel reaches the web app under the window's id.
  ASSERT_TRUE(program().forward("aux-window-message-" + panel.id).ok());
  ASSERT_TRUE(
      program()
          .eval("await window.oru.emit('probe-aux-click', " +
                Json{{"label", panel.label}, {"selector", "[aria-label=\"larger\"]"}}.dump() + ");")
          .ok());
  auto message = must_take(
      [&](const PageEvent& e) { return e.name == "aux-window-message-" + panel.id; }, "a choice");
  EXPECT_EQ(message.payload, (Json{{"msg", "setFontSize"}, {"value", 21}}));

  // The panel loses the focus to the main window: it goes; the example asked to stay.
  const std::string panel_x = visible_window(title_of(panel.label));
  ASSERT_TRUE(shell_output("xdotool windowactivate --sync " + panel_x));
  auto panel_window = program().app().window(panel.label);
  ASSERT_TRUE(eventually([&] { return panel_window->is_focused().value_or(false); }));
  ASSERT_TRUE(shell_output("xdotool windowfocus --sync " + visible_window("Orupa")));
  must_take([&](const PageEvent& e) { return e.name == "aux-window-closed-" + panel.id; },
            "the panel's closing");
  view_of(panel.label, [](const std::string& t) { return t.empty(); });
  EXPECT_TRUE(eventually([&] { return visible_window(title_of(panel.label)).empty(); }));
  EXPECT_FALSE(visible_window(title_of(example.label)).empty());
  // Its id is gone; the example's is not.
  EXPECT_EQ(refusal("close_aux_window_by_id", Json{{"id", panel.id}}),
            "Window with id " + panel.id + " not found");

  close(example);
  EXPECT_EQ(refusal("close_aux_window_by_id", Json{{"id", example.id}}),
            "Window with id " + example.id + " not found");
  EXPECT_TRUE(eventually([&] { return visible_window(title_of(example.label)).empty(); }));

  // Opening again uses a window the pool holds: a new id, and no new window.
  const auto labels = program().app().window_labels();
  const Opened again = open("oneClickScribe",
                            Json{{"optionsText",
                                  {{"live", "Live"},
                                   {"headerText", "Scribe joined"},
                                   {"report", "Report"},
                                   {"remove", "Remove"},
                                   {"removeUnderText", "Removes the scribe"}}}},
                            options);
  EXPECT_TRUE(has(again.text, "Scribe joined")) << again.text;
  EXPECT_NE(again.id, example.id);
  EXPECT_NE(again.id, panel.id);
  EXPECT_TRUE(again.label == example.label || again.label == panel.label) << again.label;
  EXPECT_FALSE(visible_window(title_of(again.label)).empty());
  EXPECT_EQ(program().app().window_labels(), labels);
  close(again);
}

} // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("ORU_WINDOW_MANAGER")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  test_support::DesktopSettings settings;
  if (const char* store = std::getenv("ORU_AUX_STORE")) settings.store_text = store;
  test_support::DesktopProgram desktop(settings);
  g_program = &desktop;
  return desktop.run(argc, argv, [] {
    if (!program().wait_main_page(90s)) {
      std::fprintf(stderr, "the main page did not load\n");
      return 1;
    }
    for (const char* event : {"aux_window_set", "probe-aux-view"}) {
      if (auto s = program().forward(event); !s.ok()) {
        std::fprintf(stderr, "cannot hear %s: %s\n", event, s.error().c_str());
        return 1;
      }
    }
    return RUN_ALL_TESTS();
  });
}
