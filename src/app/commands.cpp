#include "app/commands.hpp"

#include "app/config.hpp"
#include "app/program.hpp"
#include "aux_windows/records.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "positioner/shell_window.hpp"
#include "shell/app.hpp"
#include "shell/command_table.hpp"
#include "shell/geometry.hpp"
#include "ui_state/shared.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace app {
namespace {

using core::json::CommandArgs;
using shell::Invocation;
using shell::Json;
using R = core::Result<Json>;

using WindowPort = decltype(CommandPorts::window);
using MonitorsPort = decltype(CommandPorts::monitors);

// The handler of a command answered by its result, on the UI thread or on a run-time task.
using Handler = std::function<R(const Invocation&, const CommandArgs&)>;
// A command that joins a queue (the start routine's, the pool's, the volume worker's), which
// answers it when its turn is done.
using Queued = std::function<void(Invocation&&)>;
// Sync: answered on the calling (UI) thread before the dispatcher returns. Async: one run-time
// task each. Queued: handed to its queue.
enum class Mode { Sync, Async, Queued };

// A row of the table's one shape (shell/command_table.hpp): where a plugin's row names its grant,
// this names how it runs (the program's commands are gated by the trusted origins instead).
struct Command {
  std::string_view key;
  Mode mode;
  Handler run;
  Queued queued = nullptr;
};

// ---- argument kinds that the system supplies ----

core::Result<std::shared_ptr<shell::Window>>
invoking_window(const WindowPort& window, const Invocation& inv, std::string_view command) {
  if (auto w = window(inv.window_label)) return w;
  return core::err(
      fmt::format("command {}: the invoking webview is not the own webview of a window", command));
}

// The set-up chain readies the conversation before any page exists, so a miss is a programming
// fault; it is answered (and logged) rather than left hanging.
core::Error connection_not_registered(std::string_view command) {
  auto text = fmt::format("state `connection` for command `{}` is not registered", command);
  ORU_ERROR("oru-main", "{}", text);
  return core::err(text);
}

// A single-precision number as web content should see it: 0.6f is written 0.6, not 0.6000000238.
Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

// ---- synchronous commands ----

R check_oru_mic(const Invocation&, const CommandArgs&) {
  return Json(true);
}
R install_oru_mic(const Invocation&, const CommandArgs&) {
  return Json(nullptr);
}
R check_need_oru_mic(const Invocation&, const CommandArgs&) {
  return Json(false);
}

// ---- commands on the sound server: queued on the volume worker, answered in order ----

using VolumeBody = R (*)(platform::MasterVolume&, const Invocation&);

// Even a malformed request waits its turn, so that answers come in the order asked.
Queued on_volume_worker(std::shared_ptr<platform::MasterVolumeWorker> worker, std::string_view name,
                        VolumeBody body) {
  return [worker = std::move(worker), name, body](Invocation&& invocation) {
    auto responder = invocation.responder;
    bool queued =
        worker->submit([inv = std::move(invocation), name, body](platform::MasterVolume* control) {
          if (!control)
            return inv.responder->answer(core::err(platform::kMasterVolumeWorkerClosing));
          try {
            inv.responder->answer(body(*control, inv));
          } catch (const std::exception& e) {
            ORU_ERROR("oru-main", "command {} failed: {}", name, e.what());
            inv.responder->answer(core::err(fmt::format("command {} failed: {}", name, e.what())));
          }
        });
    if (!queued) responder->answer(core::err(platform::kMasterVolumeWorkerFull));
  };
}

R get_volume(platform::MasterVolume& control, const Invocation&) {
  ORU_TRY_ASSIGN(float volume, platform::get_master_volume(control));
  return float_json(volume);
}

R set_volume(platform::MasterVolume& control, const Invocation& inv) {
  ORU_TRY_ASSIGN(float volume, CommandArgs("set_volume", inv.payload).f32("volume"));
  return shell::done(platform::set_master_volume(control, volume));
}

// ---- synchronous commands, continued ----

R get_os_name(const Invocation&, const CommandArgs&) {
  return Json(platform::get_os_name());
}

R get_version(const Invocation&, const CommandArgs&) {
  if (config::kVersion.empty()) return Json(nullptr);
  return Json(std::string(config::kVersion));
}

Handler open_devtools(WindowPort window) {
  return [window = std::move(window)](const Invocation& inv, const CommandArgs&) -> R {
    ORU_TRY_ASSIGN(auto invoking, invoking_window(window, inv, "open_devtools"));
    // Straight to standard output, whatever the log level.
    std::fputs("opening devtools through command\n", stdout);
    std::fflush(stdout);
    (void)invoking->open_devtools();
    return Json(nullptr);
  };
}

R open_sc_settings(const Invocation&, const CommandArgs&) {
  return shell::done(platform::open_sc_settings());
}

Handler close_main_window(WindowPort window, Ending& ending) {
  return [window = std::move(window), &ending](const Invocation& inv, const CommandArgs&) -> R {
    ORU_TRY(invoking_window(window, inv, "close_main_window"));
    ending.close_main_window();
    return Json(nullptr);
  };
}

R microphone_answer(const core::Result<platform::MicrophoneAccessState>& state) {
  if (!state.ok()) return core::err(state.error());
  return Json(std::string(platform::to_string(state.value())));
}

Handler check_microphone_access(std::shared_ptr<platform::MicrophoneAccess> microphone) {
  return [microphone = std::move(microphone)](const Invocation&, const CommandArgs&) {
    return microphone_answer(platform::check_microphone_access(*microphone));
  };
}

// ---- asynchronous commands (each body runs on its own task) ----

Handler request_microphone_access(std::shared_ptr<platform::MicrophoneAccess> microphone) {
  return [microphone = std::move(microphone)](const Invocation&, const CommandArgs&) {
    return microphone_answer(platform::request_microphone_access(*microphone));
  };
}

// Runs wait in the start routine's queue, not on a worker of their own.
Queued start_orupa(StartRoutine& start) {
  return [&start](Invocation&& inv) {
    start.start([responder = inv.responder](core::Result<bool> online) {
      responder->answer(
          std::move(online).transform([](bool is_online) { return Json(is_online); }));
    });
  };
}

Handler start_recording(std::shared_ptr<audio::RecorderControl> recorder,
                        std::shared_ptr<webrtc::ConversationControl> conversation) {
  return [recorder = std::move(recorder),
          conversation = std::move(conversation)](const Invocation&, const CommandArgs& args) -> R {
    if (!recorder) return core::err(kNotAvailable);
    // Order fixed: the conversation's readiness, then the payload.
    if (!conversation || !conversation->ready())
      return connection_not_registered("start_recording");
    ORU_TRY_ASSIGN(auto device, args.text("deviceName"));
    return recorder->start(device);
  };
}

Handler stop_recording(std::shared_ptr<audio::RecorderControl> recorder) {
  return [recorder = std::move(recorder)](const Invocation&, const CommandArgs& args) -> R {
    if (!recorder) return core::err(kNotAvailable);
    ORU_TRY_ASSIGN(auto device, args.text("deviceName"));
    return Json(recorder->stop(device));
  };
}

Handler stop_all_recording(std::shared_ptr<audio::RecorderControl> recorder) {
  return [recorder = std::move(recorder)](const Invocation&, const CommandArgs&) -> R {
    if (!recorder) return core::err(kNotAvailable);
    recorder->stop_all();
    return Json(nullptr);
  };
}

Handler get_input_device_names(std::shared_ptr<audio::RecorderControl> recorder) {
  return [recorder = std::move(recorder)](const Invocation&, const CommandArgs&) -> R {
    if (!recorder) return core::err(kNotAvailable);
    return recorder->input_device_names();
  };
}

Handler close_webrtc_connection(std::shared_ptr<webrtc::ConversationControl> conversation) {
  return [conversation = std::move(conversation)](const Invocation&, const CommandArgs&) -> R {
    if (!conversation) return core::err(kNotAvailable);
    if (!conversation->ready()) return connection_not_registered("close_webrtc_connection");
    return conversation->close();
  };
}

// On the UI thread: the monitor is read at once and the mode joins the positioner's queue in
// the order the page asked.
Handler position_cc(std::shared_ptr<positioner::Positioner> positioner, WindowPort window) {
  return [positioner = std::move(positioner),
          window = std::move(window)](const Invocation& inv, const CommandArgs& args) -> R {
    if (!positioner) return core::err(kNotAvailable);
    ORU_TRY_ASSIGN(auto mode, args.text("ccMode"));
    ORU_TRY_ASSIGN(bool value, args.boolean("value"));
    ORU_TRY_ASSIGN(auto invoking, invoking_window(window, inv, "position_cc"));
    return shell::done(positioner->position_cc(
        mode, value, std::make_shared<positioner::ShellMainWindow>(std::move(invoking))));
  };
}

// What the pool is asked, or the refusal answered at once.
struct AuxOpening {
  std::string variant;
  Json props;
  aux_windows::AuxWindowOptions options;
  std::shared_ptr<shell::Window> window;
};

// The window an opening asks for stays within the box of all monitors, as a page's own size does:
// a buffer of a larger one alone holds the UI thread for seconds.
core::Status fits_screens(const MonitorsPort& monitors, const CommandArgs& args,
                          const shell::Window& calling, const aux_windows::LogicalSize& size) {
  const auto box = shell::screens_extent(monitors(calling));
  if (!box) return {};
  const double s = calling.scale_factor().value_or(1.0);
  if (size.width * s <= box->width && size.height * s <= box->height) return {};
  return args.error("options",
                    fmt::format("size {}x{} does not fit the screens ({}x{} at most)", size.width,
                                size.height, box->width / s, box->height / s));
}

core::Result<AuxOpening> aux_opening(const WindowPort& window, const MonitorsPort& monitors,
                                     const Invocation& inv) {
  const CommandArgs args("open_aux_window", inv.payload);
  AuxOpening out;
  ORU_TRY_ASSIGN(out.variant, args.text("variant"));
  ORU_TRY_ASSIGN(out.props, args.any("props"));
  ORU_TRY(aux_windows::check_aux_window_props(out.props));
  ORU_TRY_ASSIGN(out.options, aux_windows::parse_aux_window_options_arg(inv.payload));
  ORU_TRY_ASSIGN(out.window, invoking_window(window, inv, "open_aux_window"));
  ORU_TRY(fits_screens(monitors, args, *out.window, out.options.size));
  return out;
}

// The pool answers once its turn has come and its step on the UI thread is done; nothing waits.
Queued open_aux_window(std::shared_ptr<aux_windows::AuxPool> pool, WindowPort window,
                       MonitorsPort monitors) {
  return [pool = std::move(pool), window = std::move(window),
          monitors = std::move(monitors)](Invocation&& inv) {
    if (!pool) return inv.responder->answer(core::err(kNotAvailable));
    auto opening = aux_opening(window, monitors, inv);
    if (!opening) return inv.responder->answer(std::move(opening).take_error());
    auto& o = opening.value();
    pool->open(std::move(o.variant), std::move(o.props), std::move(o.options), o.window,
               [responder = inv.responder](core::Status status) {
                 responder->answer(shell::done(std::move(status)));
               });
  };
}

Queued close_aux_window_by_id(std::shared_ptr<aux_windows::AuxPool> pool) {
  return [pool = std::move(pool)](Invocation&& inv) {
    if (!pool) return inv.responder->answer(core::err(kNotAvailable));
    auto id = CommandArgs("close_aux_window_by_id", inv.payload).text("id");
    if (!id) return inv.responder->answer(std::move(id).take_error());
    pool->close_by_id(std::move(id).value(), [responder = inv.responder](core::Status status) {
      responder->answer(shell::done(std::move(status)));
    });
  };
}

// A build without the UI state refuses before any argument is read.
Handler redux_state_update(std::shared_ptr<ui_state::SharedUiState> shared) {
  return [shared = std::move(shared)](const Invocation& inv, const CommandArgs&) -> R {
    if (!shared) return core::err(kNotAvailable);
    ORU_TRY_ASSIGN(auto state, ui_state::parse_ui_state_arg(inv.payload));
    shared->update(std::move(state));
    return Json(nullptr);
  };
}

// Every row with the ports its handler uses.
std::vector<Command> commands(const CommandPorts& p) {
  return {
      {"get_volume", Mode::Queued, nullptr,
       on_volume_worker(p.master_volume, "get_volume", get_volume)},
      {"set_volume", Mode::Queued, nullptr,
       on_volume_worker(p.master_volume, "set_volume", set_volume)},
      {"get_os_name", Mode::Sync, get_os_name},
      {"get_version", Mode::Sync, get_version},
      {"check_oru_mic", Mode::Sync, check_oru_mic},
      {"install_oru_mic", Mode::Sync, install_oru_mic},
      {"check_need_oru_mic", Mode::Sync, check_need_oru_mic},
      {"open_devtools", Mode::Sync, open_devtools(p.window)},
      {"open_sc_settings", Mode::Sync, open_sc_settings},
      {"close_main_window", Mode::Sync, close_main_window(p.window, p.ending)},
      {"check_microphone_access", Mode::Sync, check_microphone_access(p.microphone)},
      {"request_microphone_access", Mode::Async, request_microphone_access(p.microphone)},
      {"start_orupa", Mode::Queued, nullptr, start_orupa(p.start)},
      {"start_recording", Mode::Async, start_recording(p.recorder, p.conversation)},
      {"stop_recording", Mode::Async, stop_recording(p.recorder)},
      {"stop_all_recording", Mode::Async, stop_all_recording(p.recorder)},
      {"get_input_device_names", Mode::Async, get_input_device_names(p.recorder)},
      {"close_webrtc_connection", Mode::Async, close_webrtc_connection(p.conversation)},
      {"position_cc", Mode::Sync, position_cc(p.positioner, p.window)},
      {"open_aux_window", Mode::Queued, nullptr, open_aux_window(p.aux_pool, p.window, p.monitors)},
      {"close_aux_window_by_id", Mode::Queued, nullptr, close_aux_window_by_id(p.aux_pool)},
      {"redux_state_update", Mode::Async, redux_state_update(p.ui_state)},
  };
}

// A handler that throws (a part, the JSON library) still answers, with the exception's text.
R run(const Invocation& inv, const Command& command) {
  try {
    return command.run(inv, CommandArgs(command.key, inv.payload));
  } catch (const std::exception& e) {
    ORU_ERROR("oru-main", "command {} failed: {}", command.key, e.what());
    return core::err(fmt::format("command {} failed: {}", command.key, e.what()));
  }
}

} // namespace

CommandPorts command_shell_ports(shell::App& app, CommandPorts ports) {
  ports.window = [&app](const std::string& label) { return app.window(label); };
  ports.monitors = [&app](const shell::Window& window) {
    return shell::monitors_around(app.backend(), window);
  };
  ports.spawn = app.spawner();
  return ports;
}

struct Commands::Table : shell::CommandTable<Command> {
  using CommandTable::CommandTable;
};

Commands::Commands(CommandPorts ports) : spawn_(ports.spawn) {
  const auto rows = commands(ports);
  table_ = std::make_unique<const Table>(std::initializer_list<std::span<const Command>>{rows});
}

Commands::~Commands() = default;

bool Commands::dispatch(Invocation&& invocation) {
  const Command* command = table_->find(invocation.command);
  if (!command) return false;
  switch (command->mode) {
  case Mode::Queued:
    command->queued(std::move(invocation));
    break;
  case Mode::Sync:
    invocation.responder->answer(run(invocation, *command));
    break;
  case Mode::Async:
    spawn_([inv = std::move(invocation), command] { inv.responder->answer(run(inv, *command)); });
    break;
  }
  return true;
}

std::vector<std::string_view> Commands::names() const {
  std::vector<std::string_view> out;
  for (const auto& c : table_->rows())
    out.push_back(c.key);
  return out;
}

} // namespace app
