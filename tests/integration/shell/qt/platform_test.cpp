// Which Qt platform the program runs on: X11 under a Wayland session that offers it, unless the
// user chose one.
#include "shell/qt/qt_backend.hpp"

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

} // namespace
