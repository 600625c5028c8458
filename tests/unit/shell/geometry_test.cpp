// Window sizes and positions against the monitors: the bounding box of all of them, and a hard
// bound on either side.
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
// Wider than the hard bound.
const std::vector<Monitor> kWall = {
    {"a", {0, 0}, {7680, 4320}, 1.0},
    {"b", {7680, 0}, {7680, 4320}, 1.0},
    {"c", {15360, 0}, {7680, 4320}, 1.0},
};

TEST(WindowGeometry, DesktopArea) {
  EXPECT_FALSE(shell::desktop_area({}).has_value());
  auto desk = shell::desktop_area(kDesk);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->position, (shell::PhysicalPosition{-1920, -200}));
  EXPECT_EQ(desk->size, (shell::PhysicalSize{4480, 2664}));
}

TEST(WindowGeometry, SizesTable) {
  struct Case {
    const std::vector<Monitor>* monitors;
    shell::PhysicalSize size;
    std::optional<std::string> error; // nullopt: fits
  };
  const std::vector<Monitor> none;
  const std::vector<Case> cases = {
      {&kDesk, {4480, 2664}, std::nullopt},
      {&kDesk, {4481, 100}, "window size 4481x100 does not fit the screens (at most 4480x2664)"},
      {&kDesk, {100, 2665}, "window size 100x2665 does not fit the screens (at most 4480x2664)"},
      {&kDesk, {0, 0}, std::nullopt}, // left to the caller's own check
      {&kWall, {16384, 4320}, std::nullopt},
      {&kWall,
       {16385, 4320},
       "window size 16385x4320 does not fit the screens (at most 16384x4320)"},
      {&none, {16384, 16384}, std::nullopt},
      {&none,
       {65535, 65535},
       "window size 65535x65535 does not fit the screens (at most 16384x16384)"},
      {&none,
       {INT_MAX, 1},
       "window size 2147483647x1 does not fit the screens (at most 16384x16384)"},
  };
  for (const auto& c : cases) {
    auto fits = shell::check_window_size(c.size, *c.monitors);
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
    const std::vector<Monitor>* monitors;
    shell::PhysicalPosition position;
    std::optional<std::string> error; // nullopt: on the screens
  };
  const std::vector<Monitor> none;
  const std::string desk = " is off the screens (-1920,-200 to 2560,2464)";
  const std::vector<Case> cases = {
      {&kDesk, {0, 0}, std::nullopt},
      {&kDesk, {-1920, -200}, std::nullopt},
      {&kDesk, {2559, 2463}, std::nullopt},
      {&kDesk, {2000, 2000}, std::nullopt}, // within the box, though no monitor shows it
      {&kDesk, {2560, 0}, "window position 2560,0" + desk},
      {&kDesk, {0, 2464}, "window position 0,2464" + desk},
      {&kDesk, {-1921, 0}, "window position -1921,0" + desk},
      {&kDesk, {INT_MIN, INT_MAX}, "window position -2147483648,2147483647" + desk},
      {&none, {-16384, 16383}, std::nullopt},
      {&none,
       {16384, 0},
       "window position 16384,0 is off the screens (-16384,-16384 to 16384,16384)"},
  };
  for (const auto& c : cases) {
    auto on = shell::check_window_position(c.position, *c.monitors);
    const std::string name = std::to_string(c.position.x) + "," + std::to_string(c.position.y);
    if (!c.error) {
      EXPECT_TRUE(on.ok()) << name << ": " << on.error();
    } else {
      ASSERT_FALSE(on.ok()) << name;
      EXPECT_EQ(on.error(), *c.error);
    }
  }
}

} // namespace
