#pragma once
// The main window's geometry as pure functions: physical/logical conversions, the remembered
// record and its JSON form, whether a remembered geometry still fits a monitor, the default of
// each view, and the sizes of the UI modes. All geometry kept or applied is in physical pixels;
// the defaults and screen tests are stated in logical pixels.
//
// Arithmetic is done in 64 bits (or doubles) so that a damaged store cannot overflow anything; a
// value that does not fit its target range is refused or clamped, as each function says.
#include "core/result.hpp"
#include "shell/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace positioner {

using Json = nlohmann::json;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

using shell::LogicalSize;

// The main window in one view; an absent part is left as the window has it.
struct WindowState {
  std::optional<Size> size;
  std::optional<Position> position;
  bool operator==(const WindowState&) const = default;
};

// Kept in the store under kStoreKey.
struct SavedPositionerState {
  WindowState expanded_view_state;
  WindowState cc_mode_state;
  bool operator==(const SavedPositionerState&) const = default;
};

inline constexpr const char* kStoreKey = "positioner_state";
// How much taller the web app's on-screen keyboard makes the window, logical pixels.
inline constexpr std::uint32_t kKeyboardHeight = 86;

// A scale factor the conversions accept: positive and normal. Anything else counts as 1.0.
double usable_scale(double scale);

// logical x scale, to the nearest integer (halves away from zero), clamped to the target range.
std::uint32_t physical_length(double logical, double scale);
std::int32_t physical_coordinate(double logical, double scale);
// physical / scale, to the nearest integer, clamped to the target range.
std::int32_t logical_i32(double physical, double scale);
std::uint32_t logical_u32(double physical, double scale);

// JSON form: members in alphabetical order, absent parts as null.
Json to_json(const WindowState& state);
Json to_json(const SavedPositionerState& state);
// Reads the object or the two-element array form; the error is the reader's fault text.
core::Result<WindowState> read_window_state(const Json& value);
core::Result<SavedPositionerState> read_saved_positioner_state(const Json& value);

// Debug texts for the log: `WindowState { size: Some(PhysicalSize { width: 1, height: 2 }),
// position: None }`.
std::string debug_text(const WindowState& state);

// Whether a remembered geometry may be used on `monitor`: the tests are made in the monitor's
// logical pixels, relative to its own origin. False without a size or a position, and when a
// value does not fit a signed 32-bit logical coordinate.
bool validate_window_state(const WindowState& state, const shell::Monitor& monitor,
                           bool desktop_v2);
// The same against each monitor in turn: a geometry remembered on any of them is still good.
bool validate_on_monitors(const WindowState& state, const std::vector<shell::Monitor>& monitors,
                          bool desktop_v2);

// The geometry moved, and shrunk only where it is larger, into the monitor's work area (the
// whole monitor when it names none): a window placed past a panel or the screen's edge cannot
// be dragged back, for the main window has no title bar. A state without a size or a position
// is returned as it is.
WindowState fit_to_work_area(const WindowState& state, const shell::Monitor& monitor);

// The remembered geometry of a view when it fits one of `monitors` (or `current` when the list
// is empty), else the view's default on `current`. The expanded view's is then fitted into the
// work area of the monitor it opens on.
WindowState expanded_window_state(const shell::Monitor& current,
                                  const std::vector<shell::Monitor>& monitors,
                                  const std::optional<SavedPositionerState>& saved,
                                  bool desktop_v2);
WindowState conversation_window_state(const shell::Monitor& current,
                                      const std::vector<shell::Monitor>& monitors,
                                      const std::optional<SavedPositionerState>& saved,
                                      bool desktop_v2);

// The UI modes that "position_cc" names, byte for byte.
enum class Mode {
  Home,
  HomeSettings,
  HomeJoinConversation,
  Rating,
  Expand,
  Conversation,
  Keyboard,
  Close
};
std::optional<Mode> parse_mode(std::string_view text);
// The fixed size of a compact mode, logical pixels.
LogicalSize compact_size(Mode mode, bool desktop_v2);

// The window's new size when the keyboard opens or closes: the logical height 86 larger or
// smaller (never below 0), the width kept.
Size keyboard_size(Size current, double scale, bool keyboard_open);
// The caption bar's size to remember for a reported size: as reported with the keyboard closed;
// with it open, the keyboard's height taken off, or nothing when the window is no taller than
// the keyboard.
std::optional<Size> remembered_caption_size(Size reported, double scale, bool keyboard_open);

} // namespace positioner
