// Windows as a window manager (openbox, on a display of this test's own) sees them: the
// workspaces, stacking and attention it records on each window, read back with xprop, and their
// see-through pixels as compositing managers come and go.
#include "integration/shell/qt/harness.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

using harness::h;
using namespace std::chrono_literals;

class WindowManager : public ::testing::Test {
protected:
  void SetUp() override {
    if (!h().desktop || !std::getenv("ORU_WINDOW_MANAGER"))
      GTEST_SKIP() << "needs a window manager on a display of its own (with-window-manager)";
  }
};

constexpr const char* kAllDesktops = "_NET_WM_DESKTOP(CARDINAL) = 4294967295";
constexpr const char* kFirstDesktop = "_NET_WM_DESKTOP(CARDINAL) = 0";

shell::WindowConfig hidden_window(const std::string& label) {
  shell::WindowConfig config;
  config.label = label;
  config.url = std::string(shell::kLocalOrigin) + "/none";
  config.title = "wm " + label;
  config.visible = false;
  config.decorations = false;
  config.transparent = true;
  return config;
}

// The X window of that title; re-read after each change that may re-create the native window.
std::string window_id(const std::string& title) {
  auto id = harness::shell_output("timeout 15 xdotool search --sync --onlyvisible --name '^" +
                                  title + "$' | head -1");
  if (!id || id->size() < 2) return "";
  id->pop_back(); // the newline
  return *id;
}

// What xprop prints for the property once `done` holds for it (the window manager answers
// asynchronously), or its last reading when it never does within the guard.
std::string property_when(const std::string& title, const std::string& property,
                          const std::function<bool(const std::string&)>& done) {
  std::string last;
  test_support::eventually(
      [&] {
        const std::string id = window_id(title);
        if (id.empty()) return false;
        last = harness::shell_output("timeout 5 xprop -id " + id + " " + property).value_or("");
        if (!last.empty() && last.back() == '\n') last.pop_back();
        return done(last);
      },
      harness::kWait, 50ms);
  return last;
}

std::string property_is(const std::string& title, const std::string& property,
                        const std::string& expected) {
  return property_when(title, property, [&](const std::string& v) { return v == expected; });
}

// Whether `done` comes to hold within the guard.
bool eventually(const std::function<bool()>& done) {
  return test_support::eventually(done, harness::kWait, 50ms);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each step's settings, read back from the window manager after it, on one window; a step that
// re-creates the native window (a changed flag) must keep the workspaces asked for before.
TEST_F(WindowManager, WorkspacesAndStackingAsTheWindowManagerRecordsThem) {
  struct Step {
    std::string what;
    std::function<core::Status(shell::Window&)> apply;
    const char* desktop;
    bool above;
  };
  struct Case {
    std::string label;
    bool all_workspaces; // as created
    bool always_on_top;
    std::vector<Step> steps;
  } cases[] = {
      {"aux-like",
       true,
       true,
       {
           {"shown", [](shell::Window& w) { return w.show(); }, kAllDesktops, true},
           {"hidden and shown again",
            [](shell::Window& w) -> core::Status {
              ORU_TRY(w.hide());
              return w.show();
            },
            kAllDesktops, true},
           {"no longer on top", [](shell::Window& w) { return w.set_always_on_top(false); },
            kAllDesktops, false},
           {"shadow changed", [](shell::Window& w) { return w.set_shadow(true); }, kAllDesktops,
            false},
           {"back on one workspace",
            [](shell::Window& w) { return w.set_visible_on_all_workspaces(false); }, kFirstDesktop,
            false},
       }},
      {"main-like",
       false,
       false,
       {
           {"shown", [](shell::Window& w) { return w.show(); }, kFirstDesktop, false},
           {"on every workspace while mapped",
            [](shell::Window& w) { return w.set_visible_on_all_workspaces(true); }, kAllDesktops,
            false},
           {"on top", [](shell::Window& w) { return w.set_always_on_top(true); }, kAllDesktops,
            true},
           {"hidden, then on one workspace, then shown",
            [](shell::Window& w) -> core::Status {
              ORU_TRY(w.hide());
              ORU_TRY(w.set_visible_on_all_workspaces(false));
              return w.show();
            },
            kFirstDesktop, true},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = hidden_window(c.label);
    config.all_workspaces = c.all_workspaces;
    config.always_on_top = c.always_on_top;
    auto window = h().app->create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      ASSERT_TRUE(step.apply(**window).ok());
      EXPECT_EQ(property_is(config.title, "_NET_WM_DESKTOP", step.desktop), step.desktop);
      const std::string state =
          property_when(config.title, "_NET_WM_STATE", [&](const std::string& v) {
            return has(v, "_NET_WM_STATE_ABOVE") == step.above;
          });
      EXPECT_EQ(has(state, "_NET_WM_STATE_ABOVE"), step.above) << state;
    }
    harness::close_window(c.label);
  }
}

// An attention request marks a window the user is not on until the user turns to it.
TEST_F(WindowManager, AttentionRequestMarksTheWindowUntilItIsActivated) {
  auto asking = h().app->create_window(hidden_window("asking"));
  auto other = h().app->create_window(hidden_window("other"));
  ASSERT_TRUE(asking.ok() && other.ok());
  ASSERT_TRUE((*asking)->show().ok());
  ASSERT_TRUE((*other)->show().ok());
  const std::string other_id = window_id("wm other");
  ASSERT_FALSE(other_id.empty());
  ASSERT_TRUE(harness::shell_output("timeout 5 xdotool windowactivate --sync " + other_id));
  ASSERT_TRUE(eventually([&] { return (*other)->is_focused().value_or(false); }));

  ASSERT_TRUE((*asking)->request_attention().ok());
  const char* kAttention = "_NET_WM_STATE_DEMANDS_ATTENTION";
  auto marked = property_when("wm asking", "_NET_WM_STATE",
                              [&](const std::string& v) { return has(v, kAttention); });
  EXPECT_TRUE(has(marked, kAttention)) << marked;

  ASSERT_TRUE((*asking)->set_focus().ok());
  auto cleared = property_when("wm asking", "_NET_WM_STATE",
                               [&](const std::string& v) { return !has(v, kAttention); });
  EXPECT_FALSE(has(cleared, kAttention)) << cleared;
  harness::close_window("asking");
  harness::close_window("other");
}

// F5 and Ctrl+R typed on the keyboard (XTEST, into the active window) reload the page of a window
// that asks for them, and the new document gets the keys typed next; a window that does not ask
// hands them to its page like any other key.
TEST_F(WindowManager, ReloadKeysReloadThePageOfAWindowThatAsksForThem) {
  // A modifier's own key is not reported: the page hears a combination as one key.
  h().local("/keys",
            harness::page("addEventListener('keydown', (e) => {\n"
                          "  if (e.key === 'Control') return;\n"
                          "  report({stage: 'key', key: (e.ctrlKey ? 'ctrl+' : '') + e.key});\n"
                          "});\n"
                          "report({stage: 'ready'});"));
  auto type = [](const std::string& keys) {
    return harness::shell_output("timeout 5 xdotool key " + keys).has_value();
  };
  struct Case {
    std::string label;
    bool reload_keys;
  } cases[] = {{"reloading", true}, {"plain", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = hidden_window(c.label);
    config.url = std::string(shell::kLocalOrigin) + "/keys";
    config.visible = true;
    config.reload_keys = c.reload_keys;
    h().reports.clear();
    auto opened = harness::open_page(config);
    ASSERT_TRUE(opened);
    std::string doc = opened.ready.payload.value("doc", "");
    const std::string id = window_id(config.title);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(harness::shell_output("timeout 5 xdotool windowactivate --sync " + id));
    ASSERT_TRUE(opened.window->set_focus().ok());
    // The page has the keyboard once it hears a key.
    ASSERT_TRUE(eventually([&] {
      return type("x") && h().reports.until(
                              [&](const harness::Report& r) {
                                return r.label == c.label && r.payload.value("key", "") == "x";
                              },
                              1s);
    }));
    for (const char* keys : {"F5", "ctrl+r"}) {
      SCOPED_TRACE(keys);
      ASSERT_TRUE(type(keys));
      if (c.reload_keys) {
        auto ready = harness::wait_report(c.label, "ready");
        ASSERT_TRUE(ready) << "no new document after " << keys;
        EXPECT_NE(ready->payload.value("doc", ""), doc);
        doc = ready->payload.value("doc", "");
      }
      // Typed after the key: the page of now hears it, and before it whatever the key gave it.
      ASSERT_TRUE(type("y"));
      std::vector<std::string> keys_heard;
      auto last = h().reports.until([&](const harness::Report& r) {
        if (r.label != c.label) return false;
        if (r.payload.value("stage", "") == "ready") keys_heard.push_back("(reloaded)");
        if (r.payload.value("stage", "") == "key") keys_heard.push_back(r.payload.value("key", ""));
        return r.payload.value("key", "") == "y";
      });
      ASSERT_TRUE(last) << "the page did not hear the key typed next";
      EXPECT_EQ(last->payload.value("doc", ""), doc);
      if (c.reload_keys)
        EXPECT_EQ(keys_heard, std::vector<std::string>{"y"});
      else
        EXPECT_EQ(keys_heard, (std::vector<std::string>{keys, "y"}));
    }
    harness::close_window(c.label);
  }
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

// A pixel of the window's contents as the X server holds them, 0xRRGGBB.
std::optional<std::uint32_t> pixel_of(xcb_connection_t* c, xcb_window_t window, int x, int y) {
  auto* reply = xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                                                  static_cast<std::int16_t>(x),
                                                  static_cast<std::int16_t>(y), 1, 1, ~0u),
                                    nullptr);
  std::optional<std::uint32_t> pixel;
  if (reply && xcb_get_image_data_length(reply) >= 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(reply), 4); // 24 or 32 bits a pixel, the server's order
    pixel = v & 0xffffffu;
  }
  std::free(reply);
  return pixel;
}

// A stand-in compositing manager: it takes the screen's compositing selection and announces
// itself as ICCCM managers do; it goes when its window does.
class StandInCompositor {
public:
  explicit StandInCompositor(xcb_connection_t* c) : c_(c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selection = atom(c_, "_NET_WM_CM_S0");
    xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = screen->root;
    m.type = atom(c_, "MANAGER");
    m.data.data32[0] = XCB_CURRENT_TIME;
    m.data.data32[1] = selection;
    m.data.data32[2] = window_;
    xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }
  ~StandInCompositor() {
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
  }
  StandInCompositor(const StandInCompositor&) = delete;
  StandInCompositor& operator=(const StandInCompositor&) = delete;

private:
  xcb_connection_t* c_;
  xcb_window_t window_;
};

// A compositing manager from the distribution, started after the window: it takes the screen's
// selection without announcing itself. Its end (a signal) is its client's end.
class RealCompositor {
public:
  explicit RealCompositor(std::vector<std::string> argv)
      : process_(std::move(argv), e2e::current_env(), log()) {}
  ~RealCompositor() { process_.kill_group(SIGTERM); }
  RealCompositor(const RealCompositor&) = delete;
  RealCompositor& operator=(const RealCompositor&) = delete;
  bool running() { return process_.running(); }
  static std::filesystem::path log() {
    return std::filesystem::temp_directory_path() / "oru-compositor.log";
  }

private:
  e2e::Process process_;
};

bool on_path(const std::string& name) {
  return harness::shell_output("command -v " + name + " >/dev/null && echo yes").value_or("") ==
         "yes\n";
}

// Without a compositing manager (openbox composites nothing) a see-through window's clear pixels
// would show black: it is opaque with the page's background instead, and clear again while a
// compositing manager owns the screen's selection, whichever way it took it: the stand-in
// announces itself as ICCCM managers do, the distribution's compositors say nothing.
TEST_F(WindowManager, SeeThroughWindowsAreOpaqueWithoutACompositingManager) {
  h().local("/clear", harness::page("report({stage: 'ready'});"));
  auto config = hidden_window("clear");
  config.url = std::string(shell::kLocalOrigin) + "/clear";
  config.width = 300;
  config.height = 200;
  auto window = h().app->create_window(config);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_TRUE((*window)->show().ok());
  const std::string id = window_id(config.title);
  ASSERT_FALSE(id.empty());
  const auto x_id = static_cast<xcb_window_t>(std::stoul(id, nullptr, 0));

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  test_support::LogCapture log;
  // What a failure needs to tell the watch's fault from the painting's: the program's last word on
  // compositing, the selection's owner as the server has it, and the pixel the screen shows there.
  auto situation = [&] {
    std::string said = "nothing";
    for (const auto& line : log.lines())
      if (line.message.find("compositing manager") != std::string::npos) said = line.message;
    auto* owner = xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, atom(c, "_NET_WM_CM_S0")), nullptr);
    const std::uint32_t owner_id = owner ? owner->owner : 0;
    std::free(owner);
    std::optional<std::uint32_t> on_screen;
    auto* at = xcb_translate_coordinates_reply(
        c,
        xcb_translate_coordinates(c, x_id, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                                  150, 100),
        nullptr);
    if (at)
      on_screen =
          pixel_of(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, at->dst_x, at->dst_y);
    std::free(at);
    return fmt::format("; the program said \"{}\"; selection owner {:#x}; the screen shows {:#x}",
                       said, owner_id, on_screen.value_or(1));
  };
  std::optional<std::uint32_t> seen;
  auto shows = [&](std::uint32_t rgb) {
    return eventually([&] {
      seen = pixel_of(c, x_id, 150, 100);
      return seen == rgb;
    });
  };
  EXPECT_TRUE(shows(0xffffff)) << "no compositing manager: " << std::hex << seen.value_or(1);
  struct Case {
    std::string name;
    std::vector<std::string> argv; // empty: the stand-in
  } cases[] = {
      {"stand-in", {}},
      {"xcompmgr", {"xcompmgr"}},
      {"picom", {"picom", "--backend", "xrender", "--config", "/dev/null"}},
  };
  for (const auto& compositor : cases) {
    SCOPED_TRACE(compositor.name);
    if (!compositor.argv.empty() && !on_path(compositor.argv.front())) {
      ADD_FAILURE() << compositor.name << " is not installed (scripts/install-deps)";
      continue;
    }
    {
      std::optional<StandInCompositor> stand_in;
      std::optional<RealCompositor> real;
      if (compositor.argv.empty())
        stand_in.emplace(c);
      else
        real.emplace(compositor.argv);
      EXPECT_TRUE(shows(0x000000)) << "composited: " << std::hex << seen.value_or(1) << situation();
      if (real) {
        EXPECT_TRUE(real->running())
            << harness::shell_output("cat " + RealCompositor::log().string()).value_or("");
      }
    }
    EXPECT_TRUE(shows(0xffffff)) << "the manager gone: " << std::hex << seen.value_or(1)
                                 << situation();
  }
  xcb_disconnect(c);
  harness::close_window("clear");
}

} // namespace
