#pragma once
// What web content asks of an auxiliary window ("open_aux_window"'s "options"), and the payloads
// that tell the page inside one what to show. Sizes and positions are logical pixels.
#include "core/result.hpp"
#include "shell/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace aux_windows {

using Json = nlohmann::json;

using shell::LogicalPoint;
using shell::LogicalSize;

// Where the window goes, beside the window that asked for it (the calling window).
struct RelativeToScreen {
  LogicalPoint point;
  bool operator==(const RelativeToScreen&) const = default;
};
struct RelativeToWindow {
  LogicalPoint offset; // from the calling window's inner position
  bool operator==(const RelativeToWindow&) const = default;
};
struct AnchorRight { // left edge at the calling window's right edge, 170 above its top
  bool operator==(const AnchorRight&) const = default;
};
struct AnchorLeft { // one calling-window width left of its left edge, 170 above its top
  bool operator==(const AnchorLeft&) const = default;
};
using AuxWindowPosition = std::variant<RelativeToScreen, RelativeToWindow, AnchorRight, AnchorLeft>;

struct AuxWindowOptions {
  std::optional<std::uint64_t> timeout_ms; // carried along; nothing closes a window after it
  LogicalSize size;
  AuxWindowPosition position;
  std::optional<bool> keep_open_on_lost_focus; // only true keeps it on show when it loses focus
  bool operator==(const AuxWindowOptions&) const = default;
};

// Reads "options" out of the invocation's arguments: an object {size, position, timeoutMs?,
// keepOpenOnLostFocus?} or the array [timeoutMs, size, position, keepOpenOnLostFocus]. The error
// is the whole argument error: "invalid args `options` for command `open_aux_window`: ...".
core::Result<AuxWindowOptions> parse_aux_window_options_arg(const std::optional<Json>& args);

// The props go to every webview of the program ("aux_window_set" is sent to every page), so each
// byte of them costs many times over; no settings panel needs more than this.
inline constexpr std::size_t kMaxAuxWindowPropsBytes = 64 * 1024;

// The "props" of "open_aux_window", refused with the argument error "invalid args `props` for
// command `open_aux_window`: ..." when their JSON text is longer than kMaxAuxWindowPropsBytes.
core::Status check_aux_window_props(const Json& props);

// "aux_window_set" payloads, keys in byte order: the opening form names the slot's id, the
// release form has none and tells the page to show nothing.
std::string opening_payload(const std::string& id, const std::string& label, const Json& props,
                            const std::string& variant);
std::string release_payload(const std::string& label);

std::string debug_text(const AuxWindowOptions& options);

} // namespace aux_windows
