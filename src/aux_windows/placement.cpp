/*
 * Converts between physical and logical pixels and works out where an auxiliary window goes. The
 * caller's geometry is divided by the auxiliary window's scale, the monitor's area by the
 * monitor's own. The requested point is then clamped to that area before it is turned back into
 * physical pixels.
 */
#include "aux_windows/placement.hpp"

#include <cmath>
#include <limits>

namespace aux_windows {

namespace {

// Zero, negative, subnormal, infinite and NaN scales count as 1.0, so a division by the result
// stays defined.
double usable(double scale) {
  return std::isnormal(scale) && scale > 0 ? scale : 1.0;
}

} // namespace

int to_physical(double logical, double scale) {
  double v = std::round(logical * usable(scale));
  if (std::isnan(v)) return 0;
  // Clamped before the cast, since converting an out-of-range double to int is undefined.
  if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

LogicalRect logical_area(const shell::Monitor& m) {
  double s = usable(m.scale_factor);
  return LogicalRect{m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
}

LogicalPoint requested_point(const AuxWindowPosition& position, const CallerGeometry& caller,
                             double scale, const LogicalRect& screen) {
  double s = usable(scale);
  std::optional<LogicalPoint> p;
  if (caller.inner_position)
    p = LogicalPoint{std::round(caller.inner_position->x / s),
                     std::round(caller.inner_position->y / s)};
  std::optional<double> width;
  if (caller.inner_size) width = caller.inner_size->width / s;
  constexpr double kAboveTop = 170;
  return std::visit(
      [&](const auto& pos) -> LogicalPoint {
        using P = std::decay_t<decltype(pos)>;
        if constexpr (std::is_same_v<P, RelativeToScreen>) {
          return {screen.x + pos.point.x, screen.y + pos.point.y};
        } else if constexpr (std::is_same_v<P, RelativeToWindow>) {
          // Without the caller's position the offset itself is the point; the anchored kinds below
          // fall back to the screen's corner.
          if (!p) return pos.offset;
          return {p->x + pos.offset.x, p->y + pos.offset.y};
        } else {
          if (!p || !width) return {screen.x, screen.y};
          if constexpr (std::is_same_v<P, AnchorRight>)
            return {p->x + *width, p->y - kAboveTop};
          else
            return {p->x - *width, p->y - kAboveTop};
        }
      },
      position);
}

LogicalPoint clamp_to_area(LogicalPoint point, LogicalSize size, const LogicalRect& area) {
  auto axis = [](double v, double length, double start, double extent) {
    if (v < start) return start;
    // On an area from 0 to 1920, a window 400 wide at 1800 moves to 1470; at 1500 it ends at 1900
    // and stays.
    if (v + length > start + extent) return start + extent - length - 50;
    return v;
  };
  return {axis(point.x, size.width, area.x, area.width),
          axis(point.y, size.height, area.y, area.height)};
}

} // namespace aux_windows
