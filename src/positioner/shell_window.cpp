/*
 * Connects the positioner to the application shell and the store. The window class forwards each
 * call to the shell's window, converting between the positioner's unsigned lengths and the shell's
 * signed ones and turning logical minimum sizes into physical pixels. shell_ports builds the
 * callbacks through which the positioner reaches the run time, the UI thread, the monitors and the
 * remembered record.
 */
#include "positioner/shell_window.hpp"

#include "positioner/remembered.hpp"

#include <limits>

namespace positioner {

namespace {

// Clamps rather than wraps: 3000000000 becomes 2147483647 instead of a negative length.
int to_int(std::uint32_t v) {
  return v > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(v);
}

} // namespace

core::Result<std::optional<shell::Monitor>> ShellMainWindow::current_monitor() {
  ORU_TRY_ASSIGN(auto monitor, window_->current_monitor());
  return std::optional<shell::Monitor>{monitor};
}

core::Result<Size> ShellMainWindow::inner_size() {
  ORU_TRY_ASSIGN(auto size, window_->inner_size());
  return Size{static_cast<std::uint32_t>(std::max(0, size.width)),
              static_cast<std::uint32_t>(std::max(0, size.height))};
}

core::Status ShellMainWindow::set_size(Size size) {
  return window_->set_size(shell::PhysicalSize{to_int(size.width), to_int(size.height)});
}

core::Status ShellMainWindow::set_position(Position position) {
  return window_->set_position(shell::PhysicalPosition{position.x, position.y});
}

core::Status ShellMainWindow::set_always_on_top(bool on) {
  return window_->set_always_on_top(on);
}

core::Status ShellMainWindow::set_visible_on_all_workspaces(bool on) {
  return window_->set_visible_on_all_workspaces(on);
}

core::Status ShellMainWindow::set_shadow(bool on) {
  return window_->set_shadow(on);
}

core::Status ShellMainWindow::set_min_size(std::optional<LogicalSize> size) {
  if (!size) return window_->set_min_size(std::nullopt);
  // The limit is converted at the scale of this moment, or 1.0 when the scale cannot be read: 300
  // x 150 at 2.0 becomes 600 x 300.
  double s = window_->scale_factor().value_or(1.0);
  return window_->set_min_size(shell::PhysicalSize{to_int(physical_length(size->width, s)),
                                                   to_int(physical_length(size->height, s))});
}

core::Status ShellMainWindow::show() {
  return window_->show();
}

// The monitor and window callbacks hold `app` by reference, so it must outlive their use; the
// store is shared and kept alive by its callbacks.
Ports shell_ports(shell::App& app, std::shared_ptr<store::Store> store, std::string main_label,
                  std::function<bool()> desktop_v2, std::function<void()> close_main_window) {
  Ports s;
  s.main_label = main_label;
  // The run time itself, not the app: a step dropped at exit may end its task while the app goes.
  s.spawn = [runtime = app.runtime_ptr()](std::function<void()> task) {
    runtime->spawn(std::move(task));
  };
  s.after = app.timer();
  s.on_ui = app.ui_runner();
  s.desktop_v2 = std::move(desktop_v2);
  s.monitors = [&app] { return app.backend().available_monitors(); };
  s.load = [store]() -> std::optional<SavedPositionerState> {
    if (!store) return std::nullopt;
    return load_saved_positioner_state(*store);
  };
  s.save = [store](const SavedPositionerState& state) -> core::Status {
    if (!store) return core::err("the store is not set up");
    return store_saved_positioner_state(*store, state);
  };
  // Looks the window up on each call and wraps it anew, so a window that is gone gives null rather
  // than a stale handle.
  s.main_window = [&app, main_label]() -> std::shared_ptr<MainWindow> {
    auto w = app.window(main_label);
    if (!w) return nullptr;
    return std::make_shared<ShellMainWindow>(std::move(w));
  };
  s.close_main_window = std::move(close_main_window);
  return s;
}

} // namespace positioner
