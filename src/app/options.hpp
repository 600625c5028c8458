#pragma once
// What the program is started with: the command line, folders, endpoints, durations and the
// subsystems' settings. Values only: the objects it runs on are the parts (ports.hpp) and what the
// process's root hands build_and_run_app (assembly.hpp).
#include "app/cli.hpp"
#include "app/stop_signals.hpp"
#include "signin/signin.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

// <XDG_DATA_HOME or ~/.local/share>/app.orupa; nullopt when no home folder can be found.
std::optional<std::filesystem::path> default_app_data_dir();

// The update task's settings of this build: its key and version, the 20 s wait, the cache folder.
updater::Settings default_updater_settings();

// Starts this program's executable again in place of this process, with `args` after the program
// name, as a launch would: under its own name, no signal blocked, no descriptor above 2 and no
// child process of this run left (its children are asked to end and waited for). Call once the
// run has ended. Returns only when that fails, logged.
void restart_program(const std::vector<std::string>& args);

struct Options {
  std::vector<std::string> args; // the command line without the program name
  // The application's data folder; each fixed window keeps its webview data in
  // "<label>_webview" below it. nullopt: "error getting app_data_dir" and the shell's default.
  std::optional<std::filesystem::path> data_dir = default_app_data_dir();
  Endpoints endpoints = Endpoints::defaults();

  std::chrono::milliseconds online_check_timeout{10000};
  std::chrono::milliseconds close_delay{3000}; // close_window_soon: hidden now, closed then
  // Between "request_end_conversation" and the exit, so the page can hear it.
  std::chrono::milliseconds exit_grace{500};

  // The deep link and the loopback server; its web origins are the environment's, set by
  // assemble(). Tests turn the registration off and take a free port.
  signin::SignInOptions sign_in;
  // The update task; the endpoint comes from Endpoints and the "updater" option.
  updater::Settings updater = default_updater_settings();
  // Once the program has stopped for an installer that then could not be started: the user is
  // not left without the program, which is started again with the command line that
  // restart_arguments() keeps (and reports the failure once it is up). null: it just ends.
  std::function<void(const std::vector<std::string>& args)> restart = restart_program;

  // SIGTERM, SIGINT and SIGHUP stop the program as "Quit" does (stop_signals.hpp).
  bool stop_on_signals = true;
  // Every way out, from its first step to the last of the teardown, ends within this (EndBound).
  std::chrono::milliseconds end_bound = kStopBound;
  // build_and_run_app installs the log sinks (standard output and the file in log_dir).
  bool install_log = true;
  std::filesystem::path log_dir; // empty: <XDG_DATA_HOME or ~/.local/share>/app.orupa/logs
};

} // namespace app
