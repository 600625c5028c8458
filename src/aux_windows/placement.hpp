#pragma once
// Where an auxiliary window goes: beside the calling window, then kept on the calling window's
// monitor. Pure functions over logical pixels.
#include "aux_windows/records.hpp"

namespace aux_windows {

// The calling window's inner geometry in physical pixels; nullopt where it could not be read.
struct CallerGeometry {
  std::optional<shell::PhysicalPosition> inner_position;
  std::optional<shell::PhysicalSize> inner_size;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The monitor's area in its own logical pixels.
LogicalRect logical_area(const shell::Monitor& monitor);

// The requested point, with `scale` the auxiliary window's own scale factor. A point relative to
// the screen is taken on `screen`, the calling window's monitor.
LogicalPoint requested_point(const AuxWindowPosition& position, const CallerGeometry& caller,
                             double scale, const LogicalRect& screen);

// Per axis: before the area's start it moves to the start; past its end it moves to 50 pixels
// short of it.
LogicalPoint clamp_to_area(LogicalPoint point, LogicalSize size, const LogicalRect& area);

// Logical to physical with a scale factor (positive and normal, else 1.0), rounded with halves
// away from zero and clamped to the shell's integer range.
int to_physical(double logical, double scale);

} // namespace aux_windows
