#pragma once
// How large a window may grow and where it may go: within the monitors, in physical pixels. A
// view's buffers grow with its area, so a size past the screens only costs memory, and at the
// extreme the renderer fails; coordinates far off the screens overflow on the way to the toolkit.
#include "shell/types.hpp"

#include <optional>
#include <vector>

namespace shell {

// A bound on either side even when the monitors are larger still or not known.
inline constexpr int kMaxWindowSide = 16384;

struct DesktopArea {
  PhysicalPosition position; // top left
  PhysicalSize size;
};

// The bounding box of every monitor; nullopt without monitors.
std::optional<DesktopArea> desktop_area(const std::vector<Monitor>& monitors);

// An error unless `size` fits the bounding box of the monitors and kMaxWindowSide. Sizes of zero
// or less are left to the caller's own check.
Status check_window_size(PhysicalSize size, const std::vector<Monitor>& monitors);

// An error unless `position` lies within the bounding box of the monitors (without monitors,
// within kMaxWindowSide of the origin).
Status check_window_position(PhysicalPosition position, const std::vector<Monitor>& monitors);

} // namespace shell
