/*
 * Works out window sizes and positions from remembered geometry, a monitor and fixed logical
 * layouts. Remembered and returned geometry is in physical desktop pixels, while limits and
 * layouts are in logical pixels relative to one monitor's origin, so values cross over through
 * that monitor's scale. A saved state is read from JSON and tested against the monitors in turn;
 * if none takes it, a default is built on the current monitor. The expanded view is also fitted
 * into the work area, the conversation view is not. The keyboard functions convert a size to
 * logical pixels, change its height and convert it back.
 */
#include "positioner/geometry.hpp"

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "shell/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace positioner {

namespace {

constexpr const char* kTarget = "oru-positioner";

// Rounds halves away from zero and clamps into [lo, hi]; NaN gives 0.
template <class T> T round_clamped(double v) {
  // For the 32-bit types used here both limits are exact as doubles. Comparing before the cast
  // matters because casting an out-of-range double is undefined: as an unsigned value -3.2 gives
  // 0, and 5e9 gives 4294967295.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= lo) return std::numeric_limits<T>::min();
  if (r >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

// physical / scale rounded, when it fits a signed 32-bit value.
std::optional<std::int64_t> logical_fit(double physical, double scale) {
  double r = std::round(physical / usable_scale(scale));
  // Too large a value is refused, not clamped, so that a window is never judged by a size it does
  // not have. The negated form refuses NaN too.
  if (!(r >= std::numeric_limits<std::int32_t>::min() &&
        r <= std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::int32_t clamp_i32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::string size_text(const Size& s) {
  return fmt::format("PhysicalSize {{ width: {}, height: {} }}", s.width, s.height);
}
std::string position_text(const Position& p) {
  return fmt::format("PhysicalPosition {{ x: {}, y: {} }}", p.x, p.y);
}

// Absent and null both mean that no size is remembered and are not errors; validate_window_state()
// later refuses a state that lacks either half.
core::Result<std::optional<Size>> read_size(const Json* v) {
  if (!v || v->is_null()) return std::optional<Size>{};
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(*v, "PhysicalSize", 2));
  ORU_TRY_ASSIGN(auto w, fields.require(0, "width"));
  ORU_TRY_ASSIGN(auto h, fields.require(1, "height"));
  ORU_TRY_ASSIGN(auto width, core::json::read_u32(*w));
  ORU_TRY_ASSIGN(auto height, core::json::read_u32(*h));
  return std::optional<Size>{Size{width, height}};
}

// Signed, unlike the size, because a window on a monitor left of or above the desktop origin has
// negative coordinates.
core::Result<std::optional<Position>> read_position(const Json* v) {
  if (!v || v->is_null()) return std::optional<Position>{};
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(*v, "PhysicalPosition", 2));
  ORU_TRY_ASSIGN(auto xv, fields.require(0, "x"));
  ORU_TRY_ASSIGN(auto yv, fields.require(1, "y"));
  ORU_TRY_ASSIGN(auto x, core::json::read_i32(*xv));
  ORU_TRY_ASSIGN(auto y, core::json::read_i32(*yv));
  return std::optional<Position>{Position{x, y}};
}

// A monitor reported without an area is passed over before its limits are worked out.
bool monitor_usable(const shell::Monitor& m) {
  return m.size.width > 0 && m.size.height > 0;
}

// A monitor's limits in logical pixels: 2880x1800 at scale 2 becomes 1440x900. The sides are held
// in 64 bits so that sums with window coordinates cannot overflow.
struct Screen {
  double scale;
  std::int64_t width; // logical
  std::int64_t height;
};

Screen screen_of(const shell::Monitor& m) {
  double s = usable_scale(m.scale_factor);
  return Screen{s, logical_i32(m.size.width, s), logical_i32(m.size.height, s)};
}

// A logical point of `m` (relative to its origin) as a physical desktop position.
Position desktop_position(const shell::Monitor& m, double lx, double ly, double s) {
  // Only the offset is scaled, as the origin is already physical: origin 1920 with lx 50 at scale
  // 1.5 gives 1920 + 75 = 1995. The sum is made in 64 bits and clamped afterwards.
  return Position{clamp_i32(std::int64_t{m.position.x} + physical_coordinate(lx, s)),
                  clamp_i32(std::int64_t{m.position.y} + physical_coordinate(ly, s))};
}

// Puts the current monitor in place of an empty list. The result may refer to `scratch`, so the
// caller must keep that alive for as long as it uses the list or a pointer into it.
const std::vector<shell::Monitor>& or_current(const std::vector<shell::Monitor>& monitors,
                                              const shell::Monitor& current,
                                              std::vector<shell::Monitor>& scratch) {
  if (!monitors.empty()) return monitors;
  scratch = {current};
  return scratch;
}

} // namespace

// The conversions divide by this result, so it has to be finite and above zero; 0, negative,
// subnormal, infinite and NaN scales all become 1.
double usable_scale(double scale) {
  return std::isnormal(scale) && scale > 0 ? scale : 1.0;
}

// Lengths are unsigned, so a negative one becomes 0, while coordinates keep their sign. 1060 at
// scale 1.25 gives 1325.
std::uint32_t physical_length(double logical, double scale) {
  return round_clamped<std::uint32_t>(logical * usable_scale(scale));
}
std::int32_t physical_coordinate(double logical, double scale) {
  return round_clamped<std::int32_t>(logical * usable_scale(scale));
}
std::int32_t logical_i32(double physical, double scale) {
  return round_clamped<std::int32_t>(physical / usable_scale(scale));
}
std::uint32_t logical_u32(double physical, double scale) {
  return round_clamped<std::uint32_t>(physical / usable_scale(scale));
}

Json to_json(const WindowState& state) {
  // A missing half is written as null, which the readers below take back as missing.
  Json size = nullptr;
  if (state.size) size = Json{{"height", state.size->height}, {"width", state.size->width}};
  Json position = nullptr;
  if (state.position) position = Json{{"x", state.position->x}, {"y", state.position->y}};
  return Json{{"position", position}, {"size", size}};
}

Json to_json(const SavedPositionerState& state) {
  return Json{{"cc_mode_state", to_json(state.cc_mode_state)},
              {"expanded_view_state", to_json(state.expanded_view_state)}};
}

core::Result<WindowState> read_window_state(const Json& value) {
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(value, "WindowState", 2));
  WindowState out;
  ORU_TRY_ASSIGN(out.size, read_size(fields.get(0, "size")));
  ORU_TRY_ASSIGN(out.position, read_position(fields.get(1, "position")));
  return out;
}

core::Result<SavedPositionerState> read_saved_positioner_state(const Json& value) {
  ORU_TRY_ASSIGN(auto fields, core::json::FieldReader::open(value, "SavedPositionerState", 2));
  ORU_TRY_ASSIGN(auto expanded, fields.require(0, "expanded_view_state"));
  ORU_TRY_ASSIGN(auto cc, fields.require(1, "cc_mode_state"));
  SavedPositionerState out;
  ORU_TRY_ASSIGN(out.expanded_view_state, read_window_state(*expanded));
  ORU_TRY_ASSIGN(out.cc_mode_state, read_window_state(*cc));
  return out;
}

std::string debug_text(const WindowState& state) {
  return fmt::format("WindowState {{ size: {}, position: {} }}",
                     state.size ? "Some(" + size_text(*state.size) + ")" : "None",
                     state.position ? "Some(" + position_text(*state.position) + ")" : "None");
}

// Judges a state in logical pixels relative to the monitor's origin. All four tests must pass, and
// each outcome is logged to show which one refused it.
bool validate_window_state(const WindowState& state, const shell::Monitor& monitor,
                           bool desktop_v2) {
  Screen screen = screen_of(monitor);
  ORU_INFO(kTarget,
           "validating window state: {}, screen size: LogicalSize {{ width: {}, height: {} }}",
           debug_text(state), screen.width, screen.height);
  // Callers rely on this: once a state is accepted, its size and position may be dereferenced
  // without another test.
  if (!state.size || !state.position) return false;
  auto w = logical_fit(state.size->width, screen.scale);
  auto h = logical_fit(state.size->height, screen.scale);
  // Subtracted as doubles, since the difference of two 32-bit positions may not fit 32 bits.
  auto x = logical_fit(double(state.position->x) - monitor.position.x, screen.scale);
  auto y = logical_fit(double(state.position->y) - monitor.position.y, screen.scale);
  if (!w || !h || !x || !y) {
    ORU_INFO(kTarget, "window state does not fit a 32-bit logical geometry");
    return false;
  }
  const std::int64_t sw = screen.width, sh = screen.height;
  // The start may lie up to 49 logical pixels left of or above the monitor: -49 passes, -50 does
  // not.
  bool x_ok = *x >= -49 && *x < sw - *w + 50;
  bool y_ok = *y >= -49 && *y < sh - *h + 50;
  // These tests also hold the far edge inside the screen. At x 100 on a 1920-wide screen a width
  // of 1819 passes and 1820 does not; at x 0 the full width is refused. The least width is 301, or
  // 481 with desktop_v2.
  bool w_ok = *w > (desktop_v2 ? 480 : 300) && *w < sw - *x;
  bool h_ok = *h >= 151 && *h < sh - *y;
  ORU_INFO(kTarget, "xCorrect: {}, yCorrect: {}, widthCorrect: {}, heightCorrect: {}", x_ok, y_ok,
           w_ok, h_ok);
  return x_ok && y_ok && w_ok && h_ok;
}

namespace {

// The first of `monitors` on which a remembered geometry may be used, or null.
const shell::Monitor* monitor_taking(const WindowState& state,
                                     const std::vector<shell::Monitor>& monitors, bool desktop_v2) {
  for (const auto& m : monitors) {
    if (!monitor_usable(m) || !validate_window_state(state, m, desktop_v2)) continue;
    // A monitor's own tests let a view hang 49 pixels past it; the view still stays within the
    // box of all monitors, as every size from outside does.
    const auto box = shell::screens_extent(monitors);
    // Compared in physical pixels. At scale 1 and x -49, a width of 1968 passes the tests of a
    // 1920-wide monitor, yet is too large if that monitor is the only one.
    if (box && (state.size->width > static_cast<std::uint32_t>(box->width) ||
                state.size->height > static_cast<std::uint32_t>(box->height))) {
      // Ends the search instead of trying the next monitor, because the box is the same for all of
      // them.
      ORU_INFO(kTarget, "window state is larger than the screens ({}x{})", box->width, box->height);
      return nullptr;
    }
    // Points into the caller's list and is valid only as long as that list is.
    return &m;
  }
  return nullptr;
}

} // namespace

bool validate_on_monitors(const WindowState& state, const std::vector<shell::Monitor>& monitors,
                          bool desktop_v2) {
  return monitor_taking(state, monitors, desktop_v2) != nullptr;
}

WindowState fit_to_work_area(const WindowState& state, const shell::Monitor& monitor) {
  // An incomplete state has nothing to fit and comes back unchanged, as it does for an area
  // without extent.
  if (!state.size || !state.position) return state;
  const shell::PhysicalRect area =
      monitor.work_area.value_or(shell::PhysicalRect{monitor.position, monitor.size});
  if (area.size.width <= 0 || area.size.height <= 0) return state;
  // Per axis: no longer than the area, then its start within [area start, area end - length].
  auto axis = [](std::int64_t start, std::uint32_t length, std::int64_t area_start,
                 std::int64_t area_length) {
    // Shortening comes first: with the length no greater than the area, the upper bound of the
    // clamp cannot fall below the lower one, which std::clamp requires. In an area from 0 to 1040,
    // a start of 500 with length 700 moves to 340.
    const std::int64_t fitted = std::min<std::int64_t>(length, area_length);
    const std::int64_t at = std::clamp(start, area_start, area_start + area_length - fitted);
    return std::pair{clamp_i32(at), static_cast<std::uint32_t>(fitted)};
  };
  const auto [x, width] =
      axis(state.position->x, state.size->width, area.position.x, area.size.width);
  const auto [y, height] =
      axis(state.position->y, state.size->height, area.position.y, area.size.height);
  WindowState fitted{Size{width, height}, Position{x, y}};
  if (fitted != state) ORU_INFO(kTarget, "fitted into the work area: {}", debug_text(fitted));
  return fitted;
}

WindowState expanded_window_state(const shell::Monitor& current,
                                  const std::vector<shell::Monitor>& monitors,
                                  const std::optional<SavedPositionerState>& saved,
                                  bool desktop_v2) {
  std::vector<shell::Monitor> scratch;
  if (saved) {
    // Fitted on the monitor that accepted the state, which need not be the current one.
    if (const auto* on = monitor_taking(saved->expanded_view_state,
                                        or_current(monitors, current, scratch), desktop_v2))
      return fit_to_work_area(saved->expanded_view_state, *on);
  }
  // The default is 1060x700 at (50, 50) in logical pixels. Scale 1.25 gives 1325x875, offset by
  // 63, as 62.5 rounds away from zero.
  double s = screen_of(current).scale;
  return fit_to_work_area(WindowState{Size{physical_length(1060, s), physical_length(700, s)},
                                      desktop_position(current, 50, 50, s)},
                          current);
}

WindowState conversation_window_state(const shell::Monitor& current,
                                      const std::vector<shell::Monitor>& monitors,
                                      const std::optional<SavedPositionerState>& saved,
                                      bool desktop_v2) {
  std::vector<shell::Monitor> scratch;
  // An accepted state is returned exactly as remembered, without the fitting that the expanded
  // view gets.
  if (saved && validate_on_monitors(saved->cc_mode_state, or_current(monitors, current, scratch),
                                    desktop_v2))
    return saved->cc_mode_state;
  Screen screen = screen_of(current);
  // Centred; the division truncates toward zero, as a 799-wide screen must give 0, not -1.
  std::int64_t x = (screen.width - 800) / 2;
  // The top edge is 440 above the screen's bottom at either height, so y is 640 on a 1080-high
  // screen. A window 360 high leaves 80 free below it, one 220 high leaves 220.
  std::int64_t y = screen.height - 440;
  return WindowState{Size{physical_length(800, screen.scale),
                          physical_length(desktop_v2 ? 360 : 220, screen.scale)},
                     desktop_position(current, double(x), double(y), screen.scale)};
}

std::optional<Mode> parse_mode(std::string_view text) {
  static constexpr std::pair<std::string_view, Mode> kModes[] = {
      {"home", Mode::Home},
      {"home_settings", Mode::HomeSettings},
      {"home_join_conversation", Mode::HomeJoinConversation},
      {"rating", Mode::Rating},
      {"expand", Mode::Expand},
      {"conversation", Mode::Conversation},
      {"keyboard", Mode::Keyboard},
      {"close", Mode::Close},
  };
  // The match is exact and case-sensitive; unknown text gives no mode, and the caller decides what
  // follows.
  for (const auto& [name, mode] : kModes)
    if (name == text) return mode;
  return std::nullopt;
}

LogicalSize compact_size(Mode mode, bool desktop_v2) {
  switch (mode) {
  case Mode::Home:
    return desktop_v2 ? LogicalSize{134, 72} : LogicalSize{76, 194};
  case Mode::HomeSettings:
    return {400, 400};
  case Mode::HomeJoinConversation:
    return {525, 387};
  case Mode::Rating:
    return desktop_v2 ? LogicalSize{400, 170} : LogicalSize{348, 250};
  // Modes such as Expand and Conversation have no fixed compact size; the window state functions
  // above work theirs out.
  default:
    return {};
  }
}

// The height is changed in logical pixels and converted back, so rounding can move even the width
// by a pixel: 1000 at scale 1.5 becomes 667, then 1001.
Size keyboard_size(Size current, double scale, bool keyboard_open) {
  std::uint64_t w = logical_u32(current.width, scale);
  std::uint64_t h = logical_u32(current.height, scale);
  // Added in 64 bits so that the sum cannot wrap; closing stops at 0 when the window is no taller
  // than the keyboard.
  h = keyboard_open ? h + kKeyboardHeight : (h > kKeyboardHeight ? h - kKeyboardHeight : 0);
  return Size{physical_length(double(w), scale), physical_length(double(h), scale)};
}

// Takes the keyboard's share out of a reported size, so that what is remembered is the caption
// alone. With the keyboard closed the size is returned untouched, without a rounding trip.
std::optional<Size> remembered_caption_size(Size reported, double scale, bool keyboard_open) {
  if (!keyboard_open) return reported;
  std::uint32_t w = logical_u32(reported.width, scale);
  std::uint32_t h = logical_u32(reported.height, scale);
  // Leaves no caption height to remember, and the unsigned subtraction below would wrap for a
  // smaller one.
  if (h <= kKeyboardHeight) return std::nullopt;
  return Size{physical_length(w, scale), physical_length(h - kKeyboardHeight, scale)};
}

} // namespace positioner
