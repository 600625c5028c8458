#pragma once
// The program's own managed state: what assemble() was given, and the little bookkeeping of the
// start routine and the delayed closes. Internal to src/app.
#include "app/options.hpp"
#include "app/ports.hpp"
#include "aux_windows/shell_host.hpp"
#include "positioner/positioner.hpp"
#include "shell/app.hpp"
#include "store/store.hpp"
#include "tray/tray.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace app {

struct Context {
  Options options;
  Parts parts; // analytics always set
  std::shared_ptr<platform::MicrophoneAccess> microphone;
  std::shared_ptr<platform::MasterVolume> master_volume;

  // Runs of the start routine asked for and not yet begun; one runs at a time (start.cpp).
  std::mutex start_mutex;
  std::deque<std::function<void(core::Result<bool> online)>> start_queue;
  bool start_running = false;
  // A delayed close acts only when its label has not been shown since it was scheduled.
  std::mutex close_mutex;
  std::map<std::string, std::uint64_t> show_epoch;

  std::atomic<bool> ending{false}; // close_main_window ran

  // With Parts::desktop_windows: the pool is made at assembly (its hooks come before the run),
  // the store and the positioner by their set-up steps on the UI thread, before any command or
  // run event can reach them.
  std::unique_ptr<aux_windows::AppHost> aux_host;
  std::shared_ptr<aux_windows::AuxPool> aux_pool;
  std::shared_ptr<store::Autosave> autosave;
  std::shared_ptr<positioner::Positioner> positioner;
  // With Parts::ui_state and a tray icon: made by setup_redux_state on the UI thread.
  std::shared_ptr<tray::Tray> tray;
  // Made at assembly, started by the set-up hook.
  std::shared_ptr<updater::UpdateTask> updater;
};

Context& context(shell::App& app);

// The command line read afresh (warnings included), as every caller of the options does.
CliOptions cli_options(shell::App& app);
std::string conversation_url(shell::App& app);
std::optional<std::string> updater_endpoint(shell::App& app);

void track_event(shell::App& app, const std::string& name, const shell::Json& properties);

inline constexpr const char* kNotAvailable = "not available in this build";

} // namespace app
