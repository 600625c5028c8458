#pragma once
// The update task's ports over the application shell.
#include "shell/app.hpp"
#include "updater/updater.hpp"

#include <string>

namespace updater {

// The run time's timer and tasks, the program's exit and its exiting, and the question as the
// shell's dialog: owned by the window `main_label` when there is one, so that it stays with it
// and is not lost behind it. `track` is analytics'.
Ports shell_ports(shell::App& app, std::string main_label,
                  std::function<void(const std::string&, const nlohmann::json&)> track);

} // namespace updater
