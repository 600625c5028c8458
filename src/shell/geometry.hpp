#pragma once
// The one guard on where a window may go and how large it may grow, in physical pixels. It stops
// only absurd values: past kMaxWindowSide the engine's buffers fail and coordinates overflow on
// the way to the toolkit. A window larger than the screens, or hanging partly off them, is
// applied as asked: the positioner and the placement of auxiliary windows produce such geometry
// on purpose, and fitting it is the window manager's business.
#include "shell/types.hpp"

#include <vector>

namespace shell {

// The engine's limit on either side of a window, and on a coordinate either way.
inline constexpr int kMaxWindowSide = 16384;

// An error when either side is past kMaxWindowSide. Sizes of zero or less are left to the
// caller's own check.
Status check_window_size(PhysicalSize size);

// An error when a coordinate is past ±kMaxWindowSide, or when a window of `size` at `position`
// (its top left) would meet none of `monitors`. Without monitors only the bound applies.
Status check_window_position(PhysicalPosition position, PhysicalSize size,
                             const std::vector<Monitor>& monitors);

} // namespace shell
