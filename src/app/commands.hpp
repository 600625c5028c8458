#pragma once
// The program's 22 commands as web content invokes them. Synchronous ones are answered before
// the dispatcher returns; asynchronous ones run as one task each on the run time; "start_orupa"
// waits in the start routine's queue (start.hpp), "open_aux_window" and
// "close_aux_window_by_id" in the pool's (aux_windows/pool.hpp); the ones that talk to the sound
// server (get_volume, set_volume) wait their turn on the master-volume worker
// (platform/master_volume.hpp) and are answered from it, in the order asked. Every known command
// is answered exactly once, with the Result<Json> of its handler, a row of the one command table
// (shell/command_table.hpp). Each handler is made with the ports it uses, and only those.
//
// Threads: the dispatcher runs on the UI thread (the backend's main thread), and so do the
// synchronous bodies: they must not block. Asynchronous bodies may block their task.
#include "app/start.hpp"
#include "app/windows.hpp"
#include "audio/api.hpp"
#include "aux_windows/pool.hpp"
#include "platform/master_volume.hpp"
#include "platform/microphone.hpp"
#include "positioner/positioner.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"
#include "ui_state/shared.hpp"
#include "webrtc/api.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class App;
}

namespace app {

// What the commands use. Every shared_ptr but microphone and master_volume may be null (a build
// without that part): its commands answer "not available in this build".
struct CommandPorts {
  // The window by its label (the invoking one's, as an invocation names it); null when there is
  // none. UI thread.
  std::function<std::shared_ptr<shell::Window>(const std::string& label)> window;
  // Every monitor; `window`'s own when they cannot be listed; none when neither is known. UI
  // thread.
  std::function<std::vector<shell::Monitor>(const shell::Window& window)> monitors;
  // Starts a task on the run time, without waiting for it. Any thread.
  std::function<void(std::function<void()>)> spawn;
  Ending& ending;
  StartRoutine& start;
  std::shared_ptr<webrtc::ConversationControl> conversation;
  std::shared_ptr<audio::RecorderControl> recorder;
  std::shared_ptr<positioner::Positioner> positioner;
  std::shared_ptr<aux_windows::AuxPool> aux_pool;
  std::shared_ptr<ui_state::SharedUiState> ui_state;
  std::shared_ptr<platform::MicrophoneAccess> microphone;
  // Runs "get_volume" and "set_volume" on the sound server, one at a time, in the order asked.
  std::shared_ptr<platform::MasterVolumeWorker> master_volume;
};

// `ports` with what the commands use of the shell (window, monitors, spawn) filled in over `app`:
// its windows and monitors, and tasks on its run time.
CommandPorts command_shell_ports(shell::App& app, CommandPorts ports);

class Commands {
public:
  explicit Commands(CommandPorts ports);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // The invoke handler. True when the name is one of the 22 (matched exactly, byte for byte);
  // false otherwise, with the invocation left unanswered for the shell to reject.
  bool dispatch(shell::Invocation&& invocation);

  // The commands' names, in byte order.
  std::vector<std::string_view> names() const;

private:
  struct Table;
  std::function<void(std::function<void()>)> spawn_;
  std::unique_ptr<const Table> table_;
};

} // namespace app
