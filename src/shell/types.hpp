#pragma once
// Values that cross the shell boundary. Nothing here includes Qt: subsystems and their ports
// speak these types.
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

using Json = nlohmann::json;
using core::Result;
using core::Status;

// Compact JSON text that never throws on invalid UTF-8 in strings (it is replaced).
inline std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What the desktop told a launch about it: the start-up notification id (X11, DESKTOP_STARTUP_ID)
// and the activation token (Wayland, XDG_ACTIVATION_TOKEN); each empty when it gave none. The one
// that answers the launch ends its start-up feedback with them.
struct LaunchNotice {
  std::string startup_id;
  std::string activation_token;
  bool operator==(const LaunchNotice&) const = default;
};

// The scheme and origin that serve the program's own pages (never the deep-link scheme).
inline constexpr const char* kLocalScheme = "app";
inline constexpr const char* kLocalOrigin = "app://local";

struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// Logical pixels, as pages and the defaults speak: physical pixels over the monitor's scale
// factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position; // of the monitor's area in the virtual desktop
  PhysicalSize size;
  double scale_factor = 1.0;
  // The part of it that windows may take (panels and docks left out), in the same coordinates;
  // absent when the window system does not say, and then the whole monitor.
  std::optional<PhysicalRect> work_area;
};

struct WindowConfig {
  std::string label;
  std::string url; // absolute: "app://local/offline" or the web app's https URL
  std::string title;
  double width = 800; // logical inner size
  double height = 600;
  // The outer top-left corner; absent, the window system places the window.
  std::optional<PhysicalPosition> position;
  std::optional<std::pair<double, double>> min_size; // logical
  std::optional<std::filesystem::path> data_dir;     // the webview's own profile folder
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  // A see-through window and page background, with no shadow (a compositor shows it; without
  // one the window manager shows black where the page draws nothing).
  bool transparent = false;
  // On every workspace of the desktop (X11 only; elsewhere nothing happens).
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool allow_autoplay = false; // media may play without a user gesture
  bool reload_keys = false;    // F5 and Ctrl+R reload the page while the window is active
  // A hidden window kept in reserve: its page (and the engine's page process) is only made once
  // the window is first sized, placed or shown, and is kept from then on.
  bool load_on_first_use = false;
  // Main-frame navigation outside these origins opens in the system browser instead.
  std::vector<std::string> navigation_origins;
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,
    Moved,
    Resized,
    Focused,
    Unfocused,
    ScaleFactorChanged,
    Destroyed
  };
  Kind kind;
  PhysicalPosition position; // Moved
  PhysicalSize size;         // Resized
  double scale_factor = 1.0; // ScaleFactorChanged
};

struct RunEvent {
  enum class Kind { Ready, Window, ExitRequested, Exit };
  Kind kind;
  std::string label; // Window
  WindowEvent window{WindowEvent::Kind::Destroyed, {}, {}, 1.0};
  int exit_code = 0;
};

// An event as native listeners see it; `source_label` and `origin` are empty for native emits.
struct Event {
  std::string name;
  Json payload;
  std::string source_label;
  std::string origin;
};

// Answers an invocation exactly once; later answers are ignored. Thread-safe. Commands answer with
// a Result<Json>, their value or their error text; the sink is where the backend turns that into
// the page's message (ok, value).
class Responder {
public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder();
  void answer(Result<Json> result) {
    if (result.ok())
      settle(true, std::move(result).value());
    else
      settle(false, Json(std::move(result).take_error().text));
  }
  // For backends and test doubles that write the page's message as it is.
  void resolve(Json value) { settle(true, std::move(value)); }
  void reject(Json error) { settle(false, std::move(error)); }
  bool answered() const;

private:
  void settle(bool ok, Json value);
  Sink sink_;
  mutable std::mutex mutex_;
  bool done_ = false;
};

// The answer of a step that answers nothing: null, or its error.
inline Result<Json> done(Status status) {
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}

struct Invocation {
  std::string command;
  std::optional<Json> payload; // nullopt: a byte payload
  std::string window_label;    // the invoking window; its webview is the window's own
  std::string origin;          // taken natively from the view's URL, never from the message
  std::shared_ptr<Responder> responder;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct MessageDialog {
  std::string title;
  std::string text;
  std::vector<std::string> buttons; // the first is the default
  bool information = false;         // shows the information icon
  std::string parent;               // the label of the window it belongs to; empty: none
};

struct SaveDialog {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters; // name, extensions
};

} // namespace shell
