/*
 * Wires the tray to a running app: each port is a small lambda that forwards to the app, its
 * backend or its runtime, except the window callback, which the caller supplies.
 */
#pragma once
// The shell's side of the tray's ports, as the assembly hands it.
#include "shell/app.hpp"
#include "tray/tray.hpp"

namespace support {

// The lambdas capture `app` by reference, so it must outlive the returned ports.
inline tray::Ports tray_ports(shell::App& app, std::function<bool()> show_main_window) {
  return {
      .on_ui = [&app](std::function<void()> step) { app.backend().post(std::move(step)); },
      .set_menu =
          [&app](const std::vector<shell::TrayMenuItem>& items) {
            return app.backend().set_tray_menu(items);
          },
      .spawn = [&app](std::function<void()> task) { app.runtime().spawn(std::move(task)); },
      .emit = [&app](const std::string& name,
                     const shell::Json& payload) { return app.emit(name, payload); },
      .exit = [&app](int code) { app.exit(code); },
      .show_main_window = std::move(show_main_window),
  };
}

} // namespace support
