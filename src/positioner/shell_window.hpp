#pragma once
// The positioner over the application shell: the main window through shell::Window, and the
// ports from shell::App and the store.
#include "positioner/positioner.hpp"
#include "shell/app.hpp"
#include "store/store.hpp"

namespace positioner {

class ShellMainWindow final : public MainWindow {
public:
  explicit ShellMainWindow(std::shared_ptr<shell::Window> window) : window_(std::move(window)) {}
  core::Result<std::optional<shell::Monitor>> current_monitor() override;
  core::Result<Size> inner_size() override;
  core::Status set_size(Size size) override;
  core::Status set_position(Position position) override;
  core::Status set_always_on_top(bool on) override;
  core::Status set_visible_on_all_workspaces(bool on) override;
  core::Status set_shadow(bool on) override;
  core::Status set_min_size(std::optional<LogicalSize> size) override;
  core::Status show() override;

private:
  std::shared_ptr<shell::Window> window_;
};

// The positioner's ports over the shell: tasks on the application's run time, its timer and UI
// thread, the monitors and the main window of `main_label`, with the remembered geometry in
// `store` (none when null). `desktop_v2` reads the UI state's flag; `close_main_window` ends the
// application.
Ports shell_ports(shell::App& app, std::shared_ptr<store::Store> store, std::string main_label,
                  std::function<bool()> desktop_v2, std::function<void()> close_main_window);

} // namespace positioner
