#pragma once
// The program's 22 commands as web content invokes them. Synchronous ones are answered before
// the dispatcher returns; asynchronous ones run as one task each on the run time; "start_orupa"
// waits in the start routine's queue (start.hpp), "open_aux_window" and
// "close_aux_window_by_id" in the pool's (aux_windows/pool.hpp); the ones that talk to the sound
// server (get_volume, set_volume) wait their turn on one volume worker and are answered from it, in
// the order asked. Every known command is answered exactly once, with the Result<Json> of its
// handler, a row of the one command table (shell/command_table.hpp).
//
// Threads: the dispatcher runs on the UI thread (the backend's main thread), and so do the
// synchronous bodies: they must not block. Asynchronous bodies may block their task.
#include "app/ports.hpp"
#include "app/start.hpp"
#include "app/windows.hpp"
#include "aux_windows/pool.hpp"
#include "platform/master_volume.hpp"
#include "platform/microphone.hpp"
#include "positioner/positioner.hpp"
#include "shell/app.hpp"
#include "ui_state/shared.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace app {

// What the commands use. Every shared_ptr but microphone and master_volume may be null (a build
// without that part): its commands answer "not available in this build".
struct CommandPorts {
  shell::App& shell; // the invoking windows, the monitors, the run time
  Ending& ending;
  StartRoutine& start;
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<positioner::Positioner> positioner;
  std::shared_ptr<aux_windows::AuxPool> aux_pool;
  std::shared_ptr<ui_state::SharedUiState> ui_state;
  std::shared_ptr<platform::MicrophoneAccess> microphone;
  std::shared_ptr<platform::MasterVolume> master_volume;
};

class Commands {
public:
  explicit Commands(CommandPorts ports) : ports_(std::move(ports)) {}

  // The invoke handler. True when the name is one of the 22 (matched exactly, byte for byte);
  // false otherwise, with the invocation left unanswered for the shell to reject.
  bool dispatch(shell::Invocation&& invocation);

  const CommandPorts& ports() const { return ports_; }
  // The sound server's queue, made at its first command on the event-loop thread (the one
  // thread that dispatches): a build that never asks starts no thread for it.
  platform::MasterVolumeWorker& volume_worker();

private:
  CommandPorts ports_;
  std::shared_ptr<platform::MasterVolumeWorker> volume_worker_;
};

const std::vector<std::string_view>& command_names();

} // namespace app
