// Windows as a window manager (openbox, on a display of this test's own) sees them: the
// workspaces, stacking and attention it records on each window, read back with xprop.
#include "integration/shell/qt/harness.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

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
  const auto deadline = std::chrono::steady_clock::now() + harness::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string id = window_id(title);
    if (!id.empty()) {
      last = harness::shell_output("timeout 5 xprop -id " + id + " " + property).value_or("");
      if (!last.empty() && last.back() == '\n') last.pop_back();
      if (done(last)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

std::string property_is(const std::string& title, const std::string& property,
                        const std::string& expected) {
  return property_when(title, property, [&](const std::string& v) { return v == expected; });
}

// Whether `done` comes to hold within the guard.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + harness::kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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

} // namespace
