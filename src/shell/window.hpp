#pragma once
// A window with its one webview. Calls are safe from any thread: a backend runs them on the main
// thread and waits for the result with a time-out.
#include "shell/types.hpp"

namespace shell {

class Window {
public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string url() const = 0; // current top-level URL
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status reload() = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status close() = 0; // closes without a close request
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Result<std::string> title() const = 0;
  virtual Status set_size(PhysicalSize size) = 0; // inner size
  virtual Status set_min_size(std::optional<PhysicalSize> size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0; // outer position
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<Monitor> current_monitor() const = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status start_dragging() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status open_devtools() = 0;
  // Whether the window has the system's title bar and border.
  virtual Result<bool> is_decorated() const { return core::err("is_decorated is not supported"); }
  // On every workspace of the desktop, or back on the current one only.
  virtual Status set_visible_on_all_workspaces(bool) {
    return core::err("visible on all workspaces is not supported");
  }
  virtual Status set_shadow(bool) { return core::err("window shadow is not supported"); }
  // Asks the desktop to draw the user's eye to the window (a taskbar flash, an urgency hint)
  // until the user turns to it.
  virtual Status request_attention() { return core::err("attention requests are not supported"); }
};

} // namespace shell
