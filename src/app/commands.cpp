#include "app/commands.hpp"

#include "app/config.hpp"
#include "app/context.hpp"
#include "aux_windows/records.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "positioner/shell_window.hpp"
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
using shell::App;
using shell::Invocation;
using shell::Json;
using R = core::Result<Json>;

using Ports = CommandPorts;

// The handler of a command answered by its result, on the UI thread or on a run-time task.
using Handler = R (*)(const Ports&, const Invocation&, const CommandArgs&);
// A command that joins a queue of its own (the start routine's, the pool's, the volume worker's),
// which answers it when its turn is done.
using QueuedHandler = void (*)(Commands&, Invocation&&);
// Sync: answered on the calling (UI) thread before the dispatcher returns. Async: one run-time
// task each. Queued: handed to its queue.
enum class Mode { Sync, Async, Queued };

// A row of the table's one shape (shell/command_table.hpp): where a plugin's row names its grant,
// this names how it runs (the program's commands are gated by the trusted origins instead).
struct Command {
  std::string_view key;
  Mode mode;
  Handler run;
  QueuedHandler queued = nullptr;
};

void reply(const Invocation& inv, R answer) {
  if (inv.responder) inv.responder->answer(std::move(answer));
}

// ---- argument kinds that the system supplies ----

core::Result<std::shared_ptr<shell::Window>> invoking_window(App& app, const Invocation& inv,
                                                             std::string_view command) {
  if (auto w = app.window(inv.window_label)) return w;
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

R check_oru_mic(const Ports&, const Invocation&, const CommandArgs&) {
  return Json(true);
}
R install_oru_mic(const Ports&, const Invocation&, const CommandArgs&) {
  return Json(nullptr);
}
R check_need_oru_mic(const Ports&, const Invocation&, const CommandArgs&) {
  return Json(false);
}

// ---- commands on the sound server: queued on the volume worker, answered in order ----

using VolumeBody = R (*)(platform::MasterVolume&, const Invocation&);

// Even a malformed request waits its turn, so that answers come in the order asked.
void queue_volume(Commands& commands, Invocation&& invocation, std::string_view name,
                  VolumeBody body) {
  auto responder = invocation.responder;
  bool queued = commands.volume_worker().submit(
      [inv = std::move(invocation), name, body](platform::MasterVolume* control) {
        if (!control) return reply(inv, core::err(platform::kMasterVolumeWorkerClosing));
        try {
          reply(inv, body(*control, inv));
        } catch (const std::exception& e) {
          ORU_ERROR("oru-main", "command {} failed: {}", name, e.what());
          reply(inv, core::err(fmt::format("command {} failed: {}", name, e.what())));
        }
      });
  if (!queued && responder) responder->answer(core::err(platform::kMasterVolumeWorkerFull));
}

R get_volume_answer(platform::MasterVolume& control, const Invocation&) {
  ORU_TRY_ASSIGN(float volume, platform::get_master_volume(control));
  return float_json(volume);
}

R set_volume_answer(platform::MasterVolume& control, const Invocation& inv) {
  ORU_TRY_ASSIGN(float volume, CommandArgs("set_volume", inv.payload).f32("volume"));
  return shell::done(platform::set_master_volume(control, volume));
}

void get_volume(Commands& commands, Invocation&& inv) {
  queue_volume(commands, std::move(inv), "get_volume", get_volume_answer);
}

void set_volume(Commands& commands, Invocation&& inv) {
  queue_volume(commands, std::move(inv), "set_volume", set_volume_answer);
}

// ---- synchronous commands, continued ----

R get_os_name(const Ports&, const Invocation&, const CommandArgs&) {
  return Json(platform::get_os_name());
}

R get_version(const Ports&, const Invocation&, const CommandArgs&) {
  if (config::kVersion.empty()) return Json(nullptr);
  return Json(std::string(config::kVersion));
}

R open_devtools(const Ports& ports, const Invocation& inv, const CommandArgs&) {
  ORU_TRY_ASSIGN(auto window, invoking_window(ports.shell, inv, "open_devtools"));
  // Straight to standard output, whatever the log level.
  std::fputs("opening devtools through command\n", stdout);
  std::fflush(stdout);
  (void)window->open_devtools();
  return Json(nullptr);
}

R open_sc_settings(const Ports&, const Invocation&, const CommandArgs&) {
  return shell::done(platform::open_sc_settings());
}

R close_main_window_command(const Ports& ports, const Invocation& inv, const CommandArgs&) {
  ORU_TRY(invoking_window(ports.shell, inv, "close_main_window"));
  ports.ending.close_main_window();
  return Json(nullptr);
}

R microphone_answer(const core::Result<platform::MicrophoneAccessState>& state) {
  if (!state.ok()) return core::err(state.error());
  return Json(std::string(platform::to_string(state.value())));
}

R check_microphone_access(const Ports& ports, const Invocation&, const CommandArgs&) {
  return microphone_answer(platform::check_microphone_access(*ports.microphone));
}

// ---- asynchronous commands (each body runs on its own task) ----

R request_microphone_access(const Ports& ports, const Invocation&, const CommandArgs&) {
  return microphone_answer(platform::request_microphone_access(*ports.microphone));
}

// Runs wait in the start routine's queue, not on a worker of their own.
void start_orupa_command(Commands& commands, Invocation&& inv) {
  auto held = std::make_shared<Invocation>(std::move(inv));
  commands.ports().start.start([held](core::Result<bool> online) {
    reply(*held, std::move(online).transform([](bool is_online) { return Json(is_online); }));
  });
}

R start_recording(const Ports& ports, const Invocation&, const CommandArgs& args) {
  if (!ports.recorder) return core::err(kNotAvailable);
  // Order fixed: the conversation's readiness, then the payload.
  if (!ports.conversation || !ports.conversation->ready())
    return connection_not_registered("start_recording");
  ORU_TRY_ASSIGN(auto device, args.text("deviceName"));
  return ports.recorder->start(device);
}

R stop_recording(const Ports& ports, const Invocation&, const CommandArgs& args) {
  const auto& recorder = ports.recorder;
  if (!recorder) return core::err(kNotAvailable);
  ORU_TRY_ASSIGN(auto device, args.text("deviceName"));
  return Json(recorder->stop(device));
}

R stop_all_recording(const Ports& ports, const Invocation&, const CommandArgs&) {
  const auto& recorder = ports.recorder;
  if (!recorder) return core::err(kNotAvailable);
  recorder->stop_all();
  return Json(nullptr);
}

R get_input_device_names(const Ports& ports, const Invocation&, const CommandArgs&) {
  const auto& recorder = ports.recorder;
  if (!recorder) return core::err(kNotAvailable);
  return recorder->input_device_names();
}

R close_webrtc_connection(const Ports& ports, const Invocation&, const CommandArgs&) {
  const auto& conversation = ports.conversation;
  if (!conversation) return core::err(kNotAvailable);
  if (!conversation->ready()) return connection_not_registered("close_webrtc_connection");
  return conversation->close();
}

// On the UI thread: the monitor is read at once and the mode joins the positioner's queue in
// the order the page asked.
R position_cc(const Ports& ports, const Invocation& inv, const CommandArgs& args) {
  const auto& positioner = ports.positioner;
  if (!positioner) return core::err(kNotAvailable);
  ORU_TRY_ASSIGN(auto mode, args.text("ccMode"));
  ORU_TRY_ASSIGN(bool value, args.boolean("value"));
  ORU_TRY_ASSIGN(auto window, invoking_window(ports.shell, inv, "position_cc"));
  return shell::done(positioner->position_cc(
      mode, value, std::make_shared<positioner::ShellMainWindow>(std::move(window))));
}

// The pool answers once its turn has come and its step on the UI thread is done; nothing waits.
// What the pool is asked, or the refusal answered at once.
struct AuxOpening {
  std::string variant;
  Json props;
  aux_windows::AuxWindowOptions options;
  std::shared_ptr<shell::Window> window;
};

// The window an opening asks for stays within the box of all monitors, as a page's own size does:
// a buffer of a larger one alone holds the UI thread for seconds.
core::Status fits_screens(App& app, const CommandArgs& args, const shell::Window& calling,
                          const aux_windows::LogicalSize& size) {
  const auto box = shell::screens_extent(shell::monitors_around(app.backend(), calling));
  if (!box) return {};
  const double s = calling.scale_factor().value_or(1.0);
  if (size.width * s <= box->width && size.height * s <= box->height) return {};
  return args.error("options",
                    fmt::format("size {}x{} does not fit the screens ({}x{} at most)", size.width,
                                size.height, box->width / s, box->height / s));
}

core::Result<AuxOpening> aux_opening(App& app, const Invocation& inv) {
  const CommandArgs args("open_aux_window", inv.payload);
  AuxOpening out;
  ORU_TRY_ASSIGN(out.variant, args.text("variant"));
  ORU_TRY_ASSIGN(out.props, args.any("props"));
  ORU_TRY(aux_windows::check_aux_window_props(out.props));
  ORU_TRY_ASSIGN(out.options, aux_windows::parse_aux_window_options_arg(inv.payload));
  ORU_TRY_ASSIGN(out.window, invoking_window(app, inv, "open_aux_window"));
  ORU_TRY(fits_screens(app, args, *out.window, out.options.size));
  return out;
}

// The pool answers once its turn has come and its step on the UI thread is done; nothing waits.
void open_aux_window(Commands& commands, Invocation&& inv) {
  const auto& pool = commands.ports().aux_pool;
  if (!pool) return reply(inv, core::err(kNotAvailable));
  auto opening = aux_opening(commands.ports().shell, inv);
  if (!opening) return reply(inv, std::move(opening).take_error());
  auto& o = opening.value();
  pool->open(std::move(o.variant), std::move(o.props), std::move(o.options), o.window,
             [held = std::make_shared<Invocation>(std::move(inv))](core::Status status) {
               reply(*held, shell::done(std::move(status)));
             });
}

void close_aux_window_by_id(Commands& commands, Invocation&& inv) {
  const auto& pool = commands.ports().aux_pool;
  if (!pool) return reply(inv, core::err(kNotAvailable));
  auto id = CommandArgs("close_aux_window_by_id", inv.payload).text("id");
  if (!id) return reply(inv, std::move(id).take_error());
  pool->close_by_id(std::move(id).value(),
                    [held = std::make_shared<Invocation>(std::move(inv))](core::Status status) {
                      reply(*held, shell::done(std::move(status)));
                    });
}

// A build without the UI state refuses before any argument is read.
R redux_state_update(const Ports& ports, const Invocation& inv, const CommandArgs&) {
  const auto& shared = ports.ui_state;
  if (!shared) return core::err(kNotAvailable);
  ORU_TRY_ASSIGN(auto state, ui_state::parse_ui_state_arg(inv.payload));
  shared->update(std::move(state));
  return Json(nullptr);
}

constexpr Command kCommands[] = {
    {"get_volume", Mode::Queued, nullptr, get_volume},
    {"set_volume", Mode::Queued, nullptr, set_volume},
    {"get_os_name", Mode::Sync, get_os_name},
    {"get_version", Mode::Sync, get_version},
    {"check_oru_mic", Mode::Sync, check_oru_mic},
    {"install_oru_mic", Mode::Sync, install_oru_mic},
    {"check_need_oru_mic", Mode::Sync, check_need_oru_mic},
    {"open_devtools", Mode::Sync, open_devtools},
    {"open_sc_settings", Mode::Sync, open_sc_settings},
    {"close_main_window", Mode::Sync, close_main_window_command},
    {"check_microphone_access", Mode::Sync, check_microphone_access},
    {"request_microphone_access", Mode::Async, request_microphone_access},
    {"start_orupa", Mode::Queued, nullptr, start_orupa_command},
    {"start_recording", Mode::Async, start_recording},
    {"stop_recording", Mode::Async, stop_recording},
    {"stop_all_recording", Mode::Async, stop_all_recording},
    {"get_input_device_names", Mode::Async, get_input_device_names},
    {"close_webrtc_connection", Mode::Async, close_webrtc_connection},
    {"position_cc", Mode::Sync, position_cc},
    {"open_aux_window", Mode::Queued, nullptr, open_aux_window},
    {"close_aux_window_by_id", Mode::Queued, nullptr, close_aux_window_by_id},
    {"redux_state_update", Mode::Async, redux_state_update},
};

const shell::CommandTable<Command>& table() {
  static const shell::CommandTable<Command> all({kCommands});
  return all;
}

// A handler that throws (a part, the JSON library) still answers, with the exception's text.
R run(const Ports& ports, const Invocation& inv, const Command& command) {
  try {
    return command.run(ports, inv, CommandArgs(command.key, inv.payload));
  } catch (const std::exception& e) {
    ORU_ERROR("oru-main", "command {} failed: {}", command.key, e.what());
    return core::err(fmt::format("command {} failed: {}", command.key, e.what()));
  }
}

} // namespace

platform::MasterVolumeWorker& Commands::volume_worker() {
  // Made on first use by the event-loop thread, the one thread that dispatches.
  if (!volume_worker_)
    volume_worker_ = std::make_shared<platform::MasterVolumeWorker>(ports_.master_volume);
  return *volume_worker_;
}

bool Commands::dispatch(Invocation&& invocation) {
  const Command* command = table().find(invocation.command);
  if (!command) return false;
  if (command->mode == Mode::Queued) {
    command->queued(*this, std::move(invocation));
    return true;
  }
  if (command->mode == Mode::Sync) {
    reply(invocation, run(ports_, invocation, *command));
    return true;
  }
  ports_.shell.runtime().spawn(
      [this, inv = std::move(invocation), command] { reply(inv, run(ports_, inv, *command)); });
  return true;
}

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : table().rows())
      out.push_back(c.key);
    return out;
  }();
  return names;
}

} // namespace app
