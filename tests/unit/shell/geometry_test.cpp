// The window guard: only absurd sizes and positions are refused; a window larger than the
// screens, or hanging partly off them, is applied as asked. Sizes from outside are bounded by the
// box of all monitors.
#include "shell/geometry.hpp"

#include <climits>
#include <gtest/gtest.h>

namespace {

using shell::Monitor;

// Two monitors side by side, the left one higher and at a negative offset, and a third below.
const std::vector<Monitor> kDesk = {
    {"left", {-1920, -200}, {1920, 1080}, 1.0},
    {"main", {0, 0}, {2560, 1440}, 1.0},
    {"below", {0, 1440}, {1280, 1024}, 2.0},
};
// The screen.
const std::vector<Monitor> kLaptop = {{"laptop", {0, 0}, {1280, 800}, 1.0}};

TEST(WindowGeometry, SizesTable) {
  struct Case {
    shell::PhysicalSize size;
    std::optional<std::string> error; // nullopt: applied
  };
  const std::string most = " is too large (at most 16384x16384)";
  const std::vector<Case> cases = {
      {{1060, 700}, std::nullopt},
      {{2000, 200}, std::nullopt},  // wider than a 1280x800 screen: the window manager's to fit
      {{4481, 2665}, std::nullopt}, // past every monitor together
      {{16384, 16384}, std::nullopt},
      {{0, 0}, std::nullopt}, // left to the caller's own check
      {{16385, 100}, "window size 16385x100" + most},
      {{100, 16385}, "window size 100x16385" + most},
      {{65535, 65535}, "window size 65535x65535" + most},
      {{INT_MAX, 1}, "window size 2147483647x1" + most},
  };
  for (const auto& c : cases) {
    auto fits = shell::check_window_size(c.size);
    const std::string name = std::to_string(c.size.width) + "x" + std::to_string(c.size.height);
    if (!c.error) {
      EXPECT_TRUE(fits.ok()) << name << ": " << fits.error();
    } else {
      ASSERT_FALSE(fits.ok()) << name;
      EXPECT_EQ(fits.error(), *c.error);
    }
  }
}

TEST(WindowGeometry, PositionsTable) {
  struct Case {
    const char* name;
    const std::vector<Monitor>* monitors;
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    std::optional<std::string> error; // nullopt: applied
  };
  const std::vector<Monitor> none;
  const std::string far = " is too far off (at most 16384 either way)";
  const std::vector<Case> cases = {
      {"remembered at -30", &kLaptop, {-30, 50}, {1060, 700}, std::nullopt},
      {"remembered at -49", &kLaptop, {-49, 50}, {1060, 700}, std::nullopt},
      {"the caption bar on a 700-wide screen", &kLaptop, {-50, 360}, {800, 220}, std::nullopt},
      {"clamped to a negative x", &kLaptop, {-20, 10}, {1250, 200}, std::nullopt},
      {"larger than the screen", &kLaptop, {0, 0}, {2000, 1000}, std::nullopt},
      {"one pixel on the right edge", &kLaptop, {1279, 799}, {400, 300}, std::nullopt},
      {"one pixel on the left edge", &kLaptop, {-399, -299}, {400, 300}, std::nullopt},
      {"just past the right edge",
       &kLaptop,
       {1280, 0},
       {400, 300},
       "window position 1280,0 puts a 400x300 window off every screen"},
      {"just past the top",
       &kLaptop,
       {0, -300},
       {400, 300},
       "window position 0,-300 puts a 400x300 window off every screen"},
      {"no size yet, at the far corner", &kLaptop, {1279, 799}, {0, 0}, std::nullopt},
      {"no size yet, past it",
       &kLaptop,
       {1280, 799},
       {0, 0},
       "window position 1280,799 puts a 1x1 window off every screen"},
      // In the box of all monitors, yet on none of them: right of "below", under "main".
      {"in the gap between monitors",
       &kDesk,
       {2000, 2000},
       {200, 200},
       "window position 2000,2000 puts a 200x200 window off every screen"},
      {"reaching into the monitor below", &kDesk, {1100, 2000}, {200, 200}, std::nullopt},
      {"on the monitor at a negative offset", &kDesk, {-1920, -200}, {100, 100}, std::nullopt},
      {"the bound itself", &none, {-16384, 16384}, {100, 100}, std::nullopt},
      {"past the bound", &none, {16385, 0}, {100, 100}, "window position 16385,0" + far},
      {"past the bound, monitors known",
       &kLaptop,
       {0, -16385},
       {100, 100},
       "window position 0,-16385" + far},
      {"extremes",
       &kDesk,
       {INT_MIN, INT_MAX},
       {INT_MAX, INT_MAX},
       "window position -2147483648,2147483647" + far},
  };
  for (const auto& c : cases) {
    auto on = shell::check_window_position(c.position, c.size, *c.monitors);
    if (!c.error) {
      EXPECT_TRUE(on.ok()) << c.name << ": " << on.error();
    } else {
      ASSERT_FALSE(on.ok()) << c.name;
      EXPECT_EQ(on.error(), *c.error) << c.name;
    }
  }
}

// The box that holds every monitor, whatever their order and offsets; never past the engine's
// limit.
TEST(WindowGeometry, ScreensExtentTable) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<shell::PhysicalSize> extent;
  };
  const std::vector<Case> cases = {
      {"no monitors", {}, std::nullopt},
      {"one", kLaptop, shell::PhysicalSize{1280, 800}},
      {"one off the origin", {{"m", {100, -50}, {1280, 800}, 1.0}}, shell::PhysicalSize{1280, 800}},
      // From x -1920 to 2560, from y -200 to 1440 + 1024.
      {"three, one at a negative offset", kDesk, shell::PhysicalSize{4480, 2664}},
      {"side by side, the wider one lower",
       {{"a", {0, 0}, {1280, 800}, 1.0}, {"b", {1280, 200}, {1920, 1080}, 1.0}},
       shell::PhysicalSize{3200, 1280}},
      {"past the engine's limit",
       {{"a", {-20000, 0}, {1920, 1080}, 1.0}, {"b", {20000, 0}, {1920, 1080}, 1.0}},
       shell::PhysicalSize{16384, 1080}},
      {"extremes",
       {{"a", {INT_MIN, INT_MIN}, {1, 1}, 1.0}, {"b", {INT_MAX, INT_MAX}, {INT_MAX, INT_MAX}, 1.0}},
       shell::PhysicalSize{16384, 16384}},
      {"a monitor of no size", {{"a", {0, 0}, {-5, 0}, 1.0}}, shell::PhysicalSize{0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::screens_extent(c.monitors), c.extent) << c.name;
  }
}

} // namespace
