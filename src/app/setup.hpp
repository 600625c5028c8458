#pragma once
// The set-up hook and its chain of start-up steps, one per subsystem (absent ones say so). The
// steps start what assemble() made (a server, a saving thread, a first menu, a first window).
#include "analytics/analytics.hpp"
#include "app/ports.hpp"
#include "aux_windows/pool.hpp"
#include "core/result.hpp"
#include "platform/microphone.hpp"
#include "signin/signin.hpp"
#include "store/store.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {
class App;
}

namespace app {

struct Program;     // program.hpp
class Windows;      // windows.hpp
class StartRoutine; // start.hpp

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

// What the set-up chain starts of the program, as assemble() made it. A null part (a false flag)
// is one this build lacks, whose step says so. Read when the chain runs; all of it outlives the
// chain.
struct SetupParts {
  analytics::Tracker& analytics;          // the set-up's events; its sender held until the start
  platform::MicrophoneAccess& microphone; // read once: the start routine or the set-up window
  const std::vector<std::string>& args;   // the command line: the first argument's deep link
  std::shared_ptr<updater::UpdateTask> updater;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<signin::SignIn> sign_in;
  bool ui_state = false; // the shared UI state, which the tray follows
  std::shared_ptr<tray::Tray> tray;
  bool positioner = false; // made at assembly, with nothing to start
  std::shared_ptr<aux_windows::AuxPool> aux_pool;
  Windows& windows;    // the set-up window
  StartRoutine& start; // started last, with microphone access
  // Set by the chain ("setup_store"): the store's saving thread, which the program stops at exit.
  std::shared_ptr<store::Autosave>& autosave;
};

// What the chain starts of `program`, as the set-up hook hands it.
SetupParts setup_parts(Program& program);

// The set-up hook: runs once on the event-loop thread when the loop is ready. Starts the
// background work, runs the chained start-up steps of every subsystem, and then either starts
// the start routine (microphone access granted) or has shown the set-up window. The first step
// that reports an error ends it with that error.
core::Status app_setup(const SetupPorts& ports, const SetupParts& parts);

} // namespace app
