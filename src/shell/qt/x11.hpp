#pragma once
// The window system's own requests that Qt has no call for, on X11 (xcb and the EWMH window
// manager hints): workspaces, staying above, and whether a compositing manager runs. Elsewhere
// each is a logged no-op or a fixed answer. Main thread only.
#include "shell/types.hpp"

#include <QAbstractNativeEventFilter>
#include <functional>
#include <memory>

class QWidget;

namespace shell::qt {

// Puts the window on every workspace, or back on the current one (X11; elsewhere a logged no-op).
// Works on a withdrawn window and on one the window manager already holds.
void show_on_all_workspaces(QWidget& widget, bool on = true);
// Window managers forget a withdrawn window's workspaces and stacking, at times only after a quick
// re-show has set them again: this filter asks for them again each time the window manager has
// mapped one of our windows. Installed on the application by the backend (X11 only).
std::unique_ptr<QAbstractNativeEventFilter> make_map_watcher();
// Whether a compositing manager draws the screen, and word each time that changes: on X11, whether
// the _NET_WM_CM_S<screen> selection has an owner, followed as the server reports its owner's
// changes (XFixes), or without that extension by the owners' MANAGER messages and their windows'
// end. Elsewhere (Wayland, offscreen) the screen is always composited.
// Installed on the application by the backend; main thread only.
class CompositorWatch {
public:
  virtual ~CompositorWatch() = default;
  virtual bool composited() const = 0;
  virtual QAbstractNativeEventFilter* filter() = 0; // null off X11
};
std::unique_ptr<CompositorWatch>
make_compositor_watch(std::function<void(bool composited)> changed);
// Makes the last raise of `widget` a later launch's own: the launch's time (its start-up id's) as
// the window's user time and in a new request to activate it; then ends the launch's start-up
// feedback (the X11 start-up notification "remove" message). Off X11 a logged no-op.
void end_launch_feedback(QWidget* widget, const LaunchNotice& launch);
// The screen number of an X display name (":0.1" is 1); 0 when it names none.
int x_screen_number(const char* display);

} // namespace shell::qt
