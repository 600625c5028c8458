// Which Qt platform the program runs on: X11 under a Wayland session that offers it, unless the
// user chose one; and what a start without a display is told.
#include "shell/qt/qt_backend.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

namespace {

TEST(Platform, X11UnderWaylandUnlessTheUserChose) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> platform;
  };
  const std::vector<Case> cases = {
      {"a Wayland session with XWayland",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       "xcb"},
      {"the session type alone", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, "xcb"},
      {"the user's choice stands",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
       std::nullopt},
      {"no X server to reach", {{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
      {"an X11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, std::nullopt},
      {"empty values count as unset",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = shell::qt::platform_to_use([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(chosen, c.platform) << c.name;
  }
}

// A start with no X server to reach is told so in one line naming DISPLAY; another platform the
// user chose, or a Wayland session without X11, is left to Qt.
TEST(Platform, NoDisplayIsToldInOneLine) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* says; // nullptr: no problem found
  };
  std::vector<Case> cases = {
      {"nothing set", {}, "DISPLAY is not set"},
      {"DISPLAY empty", {{"DISPLAY", ""}}, "DISPLAY is not set"},
      {"no server at the display", {{"DISPLAY", ":987"}}, "cannot open the display \":987\""},
      {"a display name of many lines",
       {{"DISPLAY", ":9\n" + std::string(500, 'x')}},
       "cannot open the display \":9?xxx"},
      {"X11 chosen, no display", {{"QT_QPA_PLATFORM", "xcb"}}, "DISPLAY is not set"},
      {"X11 first of a list", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, "DISPLAY is not set"},
      {"another platform chosen", {{"QT_QPA_PLATFORM", "offscreen"}}, nullptr},
      {"Wayland chosen", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":987"}}, nullptr},
      {"a Wayland session without X11", {{"WAYLAND_DISPLAY", "wayland-0"}}, nullptr},
  };
  // Under the test services an X server runs: its display is no problem.
  if (const char* display = std::getenv("DISPLAY");
      display && *display && std::getenv("ORU_TEST_SERVICES"))
    cases.push_back({"a running X server", {{"DISPLAY", display}}, nullptr});
  for (const auto& c : cases) {
    auto problem = shell::qt::display_problem([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (!c.says) {
      EXPECT_EQ(problem, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(problem) << c.name;
    EXPECT_NE(problem->find(c.says), std::string::npos) << c.name << ": " << *problem;
    EXPECT_NE(problem->find("DISPLAY=:0"), std::string::npos) << c.name << ": " << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos) << c.name;
    EXPECT_LT(problem->size(), 200u) << c.name;
  }
}

} // namespace

// As root the engine refuses to start with its sandbox on: such a start is told what to do, unless
// the sandbox setting or the engine's switch is there; other users are never stopped.
TEST(Platform, RootWithTheSandboxOnIsToldWhatToDo) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    bool root;
    bool told;
  };
  const std::vector<Case> cases = {
      {"root, nothing set", {}, true, true},
      {"root, other engine switches",
       {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"}},
       true,
       true},
      {"root, a switch that only begins like it",
       {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandboxes --x--no-sandbox"}},
       true,
       true},
      {"root, the setting", {{"QTWEBENGINE_DISABLE_SANDBOX", "1"}}, true, false},
      {"root, the switch among others",
       {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu\t--no-sandbox  --x"}},
       true,
       false},
      {"root, the switch alone", {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"}}, true, false},
      {"a normal user, nothing set", {}, false, false},
  };
  for (const auto& c : cases) {
    auto problem = shell::qt::sandbox_problem(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        c.root);
    ASSERT_EQ(problem.has_value(), c.told) << c.name;
    if (!problem) continue;
    EXPECT_NE(problem->find("as a normal user"), std::string::npos) << *problem;
    EXPECT_NE(problem->find("QTWEBENGINE_DISABLE_SANDBOX=1"), std::string::npos) << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos) << *problem;
  }
}
