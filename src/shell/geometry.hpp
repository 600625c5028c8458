#pragma once
// The one guard on where a window may go and how large it may grow, in physical pixels. It stops
// only absurd values: past kMaxWindowSide the engine's buffers fail and coordinates overflow on
// the way to the toolkit. A window larger than a screen, or hanging partly off one, is applied as
// asked: the positioner and the placement of auxiliary windows produce such geometry on purpose,
// and fitting it is the window manager's business.
//
// Sizes from outside (a page's, a remembered one) are bounded tighter, by screens_extent: a
// software-rendered view allocates its whole area at once, so a page asking for 16384x16384
// blocks the UI thread for tens of seconds and takes gigabytes.
#include "shell/types.hpp"

#include <optional>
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

// The width and height of the box that holds every monitor (each side kMaxWindowSide at most);
// nullopt without monitors. A window may span several monitors, never more than all of them.
std::optional<PhysicalSize> screens_extent(const std::vector<Monitor>& monitors);

} // namespace shell
