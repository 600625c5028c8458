#pragma once
// The composition root. assembly.cpp builds every subsystem and hands each what it needs; read
// it to see the whole program and what depends on what. The module: options and cli (what the
// program is started with), config (fixed at build time), ports (what the commands and windows
// are handed of the subsystems), setup (the set-up hook's chain), start (the start routine and
// its online check), windows (the fixed windows), commands (the program's own commands), args
// (their arguments), context (the Program: every object assemble() made).
//
// Threads: build_and_run_app runs the event loop on the calling thread (the UI thread) and
// returns after the loop ended and every part has shut down.
#include "analytics/client.hpp"
#include "app/options.hpp"
#include "app/ports.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

#include <functional>
#include <memory>

namespace app {

// Where analytics go in `environment`: the production write key for production (which an
// environment that does not parse falls back to), the other key for every other environment.
analytics::Destination analytics_destination(const Endpoints& endpoints, Environment environment);

// Builds the parts of a program on `app` with `options`.
using PartsFactory = std::function<Parts(shell::App&, const Options&)>;

// The program's own parts: WebRTC over webrtcbin, audio on PulseAudio, the analytics stand-in
// and the tray icon.
Parts program_parts(shell::App& app, const Options& options);

// Makes the program on `app` (with `parts`) and every subsystem it has, then registers what each
// hears from the shell in the assembly order: the set-up hook, the command dispatcher, the
// window's close requests, the trusted origins, the plugins, the sign-in's page listening, the
// single-instance callback, the auxiliary windows' hooks, the run-event hook and the tray's. Call
// once, before run(). The program returned is owned by `app`.
struct Program; // context.hpp
Program& assemble(shell::App& app, const Options& options, Parts parts);

// Installs the log sinks (a log file that cannot be opened leaves standard output only, with an
// Error line), builds the parts and assembles the application on `backend`, and runs its event
// loop on the calling thread until the application exits; then stops the captures, shuts the
// connection down and only then the audio side (whose threads wait for the connection's
// tracks). Returns the exit code.
int build_and_run_app(std::unique_ptr<shell::Backend> backend, const Options& options,
                      const PartsFactory& make_parts = program_parts);

} // namespace app
