#pragma once
// The program on the shell: what assemble() was given, every subsystem it made (null in a build
// without it), and the little bookkeeping of the start routine and the delayed closes. Internal
// to src/app.
#include "app/options.hpp"
#include "app/ports.hpp"
#include "aux_windows/shell_ports.hpp"
#include "platform/master_volume.hpp"
#include "positioner/positioner.hpp"
#include "runtime/strand.hpp"
#include "shell/app.hpp"
#include "signin/signin.hpp"
#include "store/store.hpp"
#include "tray/tray.hpp"
#include "ui_state/shared.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace app {

struct Program final : shell::Program {
  Options options;
  Parts parts; // analytics always set
  std::shared_ptr<platform::MicrophoneAccess> microphone;
  std::shared_ptr<platform::MasterVolume> master_volume;

  // Made by assemble(), before the loop runs; the set-up chain starts them on the UI thread
  // before any page exists, so no command or run event finds one not yet started.
  std::shared_ptr<ui_state::SharedUiState> ui_state; // with Parts::ui_state
  std::shared_ptr<tray::Tray> tray;                  // with the UI state and a tray icon
  std::shared_ptr<signin::SignIn> sign_in;
  // With Parts::desktop_windows: the pool, the geometry store and the positioner.
  std::unique_ptr<aux_windows::ShellPorts> aux_ports;
  std::shared_ptr<aux_windows::AuxPool> aux_pool;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<positioner::Positioner> positioner;
  std::shared_ptr<updater::UpdateTask> updater;

  // Started by the set-up chain ("setup_store"): the store's saving thread.
  std::shared_ptr<store::Autosave> autosave;
  // The sound server's queue, made at its first command on the event-loop thread (the one
  // thread that dispatches): a build that never asks starts no thread for it.
  std::shared_ptr<platform::MasterVolumeWorker> volume_worker;

  // Runs of the start routine, one at a time in the order asked (start.cpp).
  std::mutex start_mutex; // the strand's making
  std::shared_ptr<runtime::Strand> start_strand;
  // A delayed close acts only when its label has not been shown since it was scheduled.
  std::mutex close_mutex;
  std::map<std::string, std::uint64_t> show_epoch;

  std::atomic<bool> ending{false}; // close_main_window ran
};

// The program assemble() set on `app`.
Program& context(shell::App& app);

// The command line read afresh (warnings included), as every caller of the options does.
CliOptions cli_options(shell::App& app);
std::string conversation_url(shell::App& app);
std::optional<std::string> updater_endpoint(shell::App& app);

void track_event(shell::App& app, const std::string& name, const shell::Json& properties);

inline constexpr const char* kNotAvailable = "not available in this build";

} // namespace app
