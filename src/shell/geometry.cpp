#include "shell/geometry.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace shell {

namespace {

std::string text_of(PhysicalSize s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

} // namespace

std::optional<DesktopArea> desktop_area(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  // 64 bits: a monitor's far edge may lie past what an int holds.
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.position.x);
    top = std::min<std::int64_t>(top, m.position.y);
    right = std::max<std::int64_t>(right, std::int64_t{m.position.x} + std::max(m.size.width, 0));
    bottom =
        std::max<std::int64_t>(bottom, std::int64_t{m.position.y} + std::max(m.size.height, 0));
  }
  auto side = [](std::int64_t from, std::int64_t to) {
    return static_cast<int>(std::min<std::int64_t>(to - from, INT32_MAX));
  };
  return DesktopArea{{static_cast<int>(left), static_cast<int>(top)},
                     {side(left, right), side(top, bottom)}};
}

Status check_window_size(PhysicalSize size, const std::vector<Monitor>& monitors) {
  PhysicalSize most{kMaxWindowSide, kMaxWindowSide};
  if (auto area = desktop_area(monitors)) {
    most.width = std::min(most.width, area->size.width);
    most.height = std::min(most.height, area->size.height);
  }
  if (size.width > most.width || size.height > most.height)
    return core::err("window size " + text_of(size) + " does not fit the screens (at most " +
                     text_of(most) + ")");
  return {};
}

Status check_window_position(PhysicalPosition position, const std::vector<Monitor>& monitors) {
  DesktopArea area{{-kMaxWindowSide, -kMaxWindowSide}, {2 * kMaxWindowSide, 2 * kMaxWindowSide}};
  if (auto desktop = desktop_area(monitors)) area = *desktop;
  const std::int64_t x = position.x, y = position.y;
  if (x < area.position.x || y < area.position.y ||
      x >= std::int64_t{area.position.x} + area.size.width ||
      y >= std::int64_t{area.position.y} + area.size.height)
    return core::err("window position " + std::to_string(position.x) + "," +
                     std::to_string(position.y) + " is off the screens (" +
                     std::to_string(area.position.x) + "," + std::to_string(area.position.y) +
                     " to " + std::to_string(std::int64_t{area.position.x} + area.size.width) +
                     "," + std::to_string(std::int64_t{area.position.y} + area.size.height) + ")");
  return {};
}

} // namespace shell
