/*
 * Checks window sizes and positions against fixed bounds and the monitors' rectangles, and
 * measures the box around all monitors. The functions keep no state: the caller passes the monitor
 * list in each time. The two checks adjust nothing; they either pass or return an error whose text
 * holds the offending values. screens_extent is the one that caps its result.
 */
#include "shell/geometry.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace shell {

namespace {

std::string text_of(PhysicalSize s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

std::string text_of(PhysicalPosition p) {
  return std::to_string(p.x) + "," + std::to_string(p.y);
}

// Whether [a, a + a_len) and [b, b + b_len) share a pixel; 64 bits, so no edge overflows.
bool overlaps(std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
  // Half-open ranges that only touch do not meet: a window from 100 to 150 beside a monitor
  // starting at 150 fails on 150 < 150.
  return a < b + b_len && b < a + a_len;
}

} // namespace

Status check_window_size(PhysicalSize size) {
  if (size.width > kMaxWindowSide || size.height > kMaxWindowSide)
    return core::err("window size " + text_of(size) + " is too large (at most " +
                     text_of(PhysicalSize{kMaxWindowSide, kMaxWindowSide}) + ")");
  return {};
}

Status check_window_position(PhysicalPosition position, PhysicalSize size,
                             const std::vector<Monitor>& monitors) {
  auto within = [](int v) { return v >= -kMaxWindowSide && v <= kMaxWindowSide; };
  if (!within(position.x) || !within(position.y))
    return core::err("window position " + text_of(position) + " is too far off (at most " +
                     std::to_string(kMaxWindowSide) + " either way)");
  if (monitors.empty()) return {};
  // A window of no area yet still has its top-left pixel to show.
  const std::int64_t width = std::max(size.width, 1), height = std::max(size.height, 1);
  // Meeting one monitor on both axes is enough, so a window hanging partly off a screen passes.
  for (const auto& m : monitors) {
    if (overlaps(position.x, width, m.position.x, std::max(m.size.width, 0)) &&
        overlaps(position.y, height, m.position.y, std::max(m.size.height, 0)))
      return {};
  }
  return core::err("window position " + text_of(position) + " puts a " +
                   text_of(PhysicalSize{static_cast<int>(width), static_cast<int>(height)}) +
                   " window off every screen");
}

std::optional<PhysicalSize> screens_extent(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  // 64 bits: a monitor's far edge may lie past what an int holds.
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.position.x);
    top = std::min<std::int64_t>(top, m.position.y);
    right = std::max(right, std::int64_t{m.position.x} + std::max(m.size.width, 0));
    bottom = std::max(bottom, std::int64_t{m.position.y} + std::max(m.size.height, 0));
  }
  // Monitors at x -1920 (1920 wide) and x 0 (2560 wide) give 2560 - (-1920) = 4480. The clamp
  // comes before the cast, so the int cannot overflow.
  auto side = [](std::int64_t from, std::int64_t to) {
    return static_cast<int>(std::clamp<std::int64_t>(to - from, 0, kMaxWindowSide));
  };
  return PhysicalSize{side(left, right), side(top, bottom)};
}

} // namespace shell
