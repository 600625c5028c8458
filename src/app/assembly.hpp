#pragma once
// The composition root. assembly.cpp builds every subsystem and hands each what it needs; read
// it to see the whole program and what depends on what. The module: options and cli (what the
// program is started with), config (fixed at build time), ports (the parts a build chooses),
// setup (the set-up hook's chain), start (the start routine and its online check), windows (the
// fixed windows and the program's end), commands (the program's own commands), program (the
// Program: every object assemble() made). Each of setup, start, windows and commands declares
// the ports it is handed, with their adapter over the shell.
//
// Threads: build_and_run_app runs the event loop on the calling thread (the UI thread) and
// returns after the loop ended and every part has shut down.
#include "analytics/client.hpp"
#include "app/options.hpp"
#include "app/ports.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/single_instance.hpp"

#include <functional>
#include <memory>

namespace app {

// Where analytics go in `environment`: the production write key for production (which an
// environment that does not parse falls back to), the other key for every other environment.
analytics::Destination analytics_destination(const Endpoints& endpoints, Environment environment);

// Builds the parts of a program on `app` with `options`.
using PartsFactory = std::function<Parts(shell::App&, const Options&)>;

// The program's own parts: the shared UI state, the analytics client that reads it, WebRTC over
// webrtcbin, audio on PulseAudio, the Linux microphone access, the PulseAudio master volume, the
// tray icon and the desktop windows.
Parts program_parts(shell::App& app, const Options& options);

// What the process's root (src/exe/entry.cpp) makes before the program and hands it: the
// single-instance hand-off must be over before the backend starts (Qt needs a display, a
// hand-off does not).
struct ProcessParts {
  std::unique_ptr<shell::Backend> backend; // the shell's: Qt in the program
  // The workers and timers of the shell and of every part.
  std::shared_ptr<runtime::Runtime> runtime;
  // The running instance's hand-off listener; null when there is none (the hand-off could not be
  // set up, and a second launch runs on its own).
  std::unique_ptr<shell::SingleInstance> single_instance;
};

// Makes the program on `app` (with `parts`, and the running instance's listener when there is
// one) and every subsystem it has, then registers what each hears in the assembly order: the UI
// state's sign-in, the set-up hook, the command dispatcher, the window's close requests, the
// trusted origins, the plugins, the sign-in's page listening, the single-instance callback, the
// auxiliary windows' hooks, the run-event hook and the tray's. Call once, before run(). The
// program returned is owned by `app`.
struct Program; // program.hpp
Program& assemble(shell::App& app, const Options& options, Parts parts,
                  std::unique_ptr<shell::SingleInstance> single_instance);

// Installs the log sinks `options` name, unless they say not to: standard output and the file in
// their log folder. A log file that cannot be opened leaves standard output only, with an Error
// line. build_and_run_app calls it; a start that ends before the program is built calls it to
// leave its reason in the log.
void install_log(const Options& options);

// Installs the log sinks (a log file that cannot be opened leaves standard output only, with an
// Error line), builds the parts and assembles the application on `process`'s backend and run
// time, and runs its event loop on the calling thread until the application exits; then stops
// the captures, shuts the connection down and only then the audio side (whose threads wait for
// the connection's tracks). Returns the exit code.
int build_and_run_app(ProcessParts process, const Options& options,
                      const PartsFactory& make_parts = program_parts);

} // namespace app
