#pragma once
// The set-up hook and its chain of start-up steps, one per subsystem (absent ones say so). The
// steps start what assemble() made (a server, a saving thread, a first menu, a first window).
#include "core/result.hpp"
#include "shell/app.hpp"

namespace app {

struct Program; // context.hpp

// The set-up hook: runs once on the event-loop thread when the loop is ready. Starts the
// background work, runs the chained start-up steps of every subsystem, and then either starts
// the start routine (microphone access granted) or has shown the set-up window. The first step
// that reports an error ends it with that error. `program`: what assemble() made on `app`, every
// part of which it starts.
core::Status app_setup(shell::App& app, Program& program);

} // namespace app
