#pragma once
// The set-up hook and its chain of start-up steps, one per subsystem (absent ones say so). The
// steps start what assemble() made (a server, a saving thread, a first menu, a first window).
#include "core/result.hpp"

#include <functional>

namespace shell {
class App;
}

namespace app {

struct Program; // context.hpp

// What the set-up chain is given of the shell.
struct SetupPorts {
  // Runs the step on the UI thread at its next turn, without waiting for it (the pool's first
  // window).
  std::function<void(std::function<void()>)> on_ui;
  // Starts a task on the run time, without waiting for it.
  std::function<void(std::function<void()>)> spawn;
};

// The ports over the shell, as the program hands them.
SetupPorts setup_ports(shell::App& app);

// The set-up hook: runs once on the event-loop thread when the loop is ready. Starts the
// background work, runs the chained start-up steps of every subsystem, and then either starts
// the start routine (microphone access granted) or has shown the set-up window. The first step
// that reports an error ends it with that error. `program`: what assemble() made, every part of
// which it starts.
core::Status app_setup(const SetupPorts& ports, Program& program);

} // namespace app
