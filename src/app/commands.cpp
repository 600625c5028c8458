#include "app/commands.hpp"

#include "app/args.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/start.hpp"
#include "app/windows.hpp"
#include "aux_windows/records.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "positioner/shell_window.hpp"
#include "ui_state/shared.hpp"

#include <cstdio>
#include <exception>

namespace app {
namespace {

using shell::App;
using shell::Invocation;
using shell::Json;

struct Answer {
  bool ok;
  Json value;
};

Answer success(Json value) {
  return {true, std::move(value)};
}
Answer failure(std::string text) {
  return {false, Json(std::move(text))};
}
Answer from(core::Result<Json> result) {
  return result.ok() ? success(std::move(result).value()) : failure(result.error());
}

using Body = Answer (*)(App&, const Invocation&);
// A body that answers later by itself, from whatever task finishes the work.
using QueuedBody = void (*)(App&, Invocation&&);
// Sync: answered on the calling (UI) thread before the dispatcher returns. Async: one run-time
// task each. Queued: handed to a queue of its own that answers when the run is done.
enum class Mode { Sync, Async, Queued };

struct Command {
  std::string_view name;
  Mode mode;
  Body body;
  QueuedBody queued = nullptr;
};

void respond(const Invocation& inv, Answer answer) {
  if (!inv.responder) return;
  if (answer.ok)
    inv.responder->resolve(std::move(answer.value));
  else
    inv.responder->reject(std::move(answer.value));
}

// ---- argument kinds that the system supplies ----

core::Result<std::shared_ptr<shell::Window>> invoking_window(App& app, const Invocation& inv,
                                                             std::string_view command) {
  if (auto w = app.window(inv.window_label)) return w;
  return core::err(
      fmt::format("command {}: the invoking webview is not the own webview of a window", command));
}

// Start-up registers every managed state before any page exists, so a miss is a programming
// fault; it is answered (and logged) rather than left hanging.
std::optional<Answer> missing_state(std::string_view command, std::string_view key) {
  auto text = fmt::format("state `{}` for command `{}` is not registered", key, command);
  ORU_ERROR("oru-main", "{}", text);
  return failure(text);
}

std::optional<Answer> connection_state(App& app, std::string_view command) {
  const auto& conversation = context(app).parts.conversation;
  if (conversation && conversation->ready()) return std::nullopt;
  return missing_state(command, "connection");
}

Program& ctx(App& app) {
  return context(app);
}

// ---- synchronous commands ----

Answer check_oru_mic(App&, const Invocation&) {
  return success(true);
}
Answer install_oru_mic(App&, const Invocation&) {
  return success(nullptr);
}
Answer check_need_oru_mic(App&, const Invocation&) {
  return success(false);
}

// ---- commands on the sound server: queued on the volume worker, answered in order ----

// Made on first use by the event-loop thread, the one thread that dispatches.
std::shared_ptr<platform::VolumeWorker> volume_worker(App& app) {
  auto& worker = ctx(app).volume_worker;
  if (!worker) worker = std::make_shared<platform::VolumeWorker>(ctx(app).master_volume);
  return worker;
}

using VolumeBody = Answer (*)(platform::MasterControl&, const Invocation&);

// Even a malformed request waits its turn, so that answers come in the order asked.
void queue_volume(App& app, Invocation&& invocation, std::string_view name, VolumeBody body) {
  auto responder = invocation.responder;
  bool queued = volume_worker(app)->submit(
      [inv = std::move(invocation), name, body](platform::MasterControl* control) {
        if (!control) return respond(inv, failure(platform::kVolumeWorkerClosing));
        try {
          respond(inv, body(*control, inv));
        } catch (const std::exception& e) {
          ORU_ERROR("oru-main", "command {} failed: {}", name, e.what());
          respond(inv, failure(fmt::format("command {} failed: {}", name, e.what())));
        }
      });
  if (!queued && responder) responder->reject(Json(platform::kVolumeWorkerFull));
}

Answer get_volume_answer(platform::MasterControl& control, const Invocation&) {
  auto v = platform::get_volume(control);
  if (!v.ok()) return failure(v.error());
  return success(args::float_json(v.value()));
}

Answer set_volume_answer(platform::MasterControl& control, const Invocation& inv) {
  auto volume = args::number("set_volume", inv.payload, "volume");
  if (!volume.ok()) return failure(volume.error());
  auto s = platform::set_volume(control, volume.value());
  return s.ok() ? success(nullptr) : failure(s.error());
}

void get_volume(App& app, Invocation&& inv) {
  queue_volume(app, std::move(inv), "get_volume", get_volume_answer);
}

void set_volume(App& app, Invocation&& inv) {
  queue_volume(app, std::move(inv), "set_volume", set_volume_answer);
}

// ---- synchronous commands, continued ----

Answer get_os_name(App&, const Invocation&) {
  return success(platform::get_os_name());
}

Answer get_version(App&, const Invocation&) {
  if (config::kVersion.empty()) return success(nullptr);
  return success(std::string(config::kVersion));
}

Answer open_devtools(App& app, const Invocation& inv) {
  auto window = invoking_window(app, inv, "open_devtools");
  if (!window.ok()) return failure(window.error());
  // Straight to standard output, whatever the log level.
  std::fputs("opening devtools through command\n", stdout);
  std::fflush(stdout);
  (void)window.value()->open_devtools();
  return success(nullptr);
}

Answer open_sc_settings(App&, const Invocation&) {
  auto s = platform::open_sc_settings();
  return s.ok() ? success(nullptr) : failure(s.error());
}

Answer close_main_window_command(App& app, const Invocation& inv) {
  auto window = invoking_window(app, inv, "close_main_window");
  if (!window.ok()) return failure(window.error());
  close_main_window(app);
  return success(nullptr);
}

Answer microphone_answer(const core::Result<platform::MicrophoneAccessState>& state) {
  if (!state.ok()) return failure(state.error());
  return success(std::string(platform::to_string(state.value())));
}

Answer check_microphone_access(App& app, const Invocation&) {
  return microphone_answer(platform::check_microphone_access(*ctx(app).microphone));
}

// ---- asynchronous commands (each body runs on its own task) ----

Answer request_microphone_access(App& app, const Invocation&) {
  return microphone_answer(platform::request_microphone_access(*ctx(app).microphone));
}

// Runs wait in the start routine's queue, not on a worker of their own.
void start_orupa_command(App& app, Invocation&& inv) {
  auto held = std::make_shared<Invocation>(std::move(inv));
  start_orupa(app, [held](core::Result<bool> online) {
    respond(*held, online.ok() ? success(online.value()) : failure(online.error()));
  });
}

Answer start_recording(App& app, const Invocation& inv) {
  const auto& recorder = ctx(app).parts.recorder;
  if (!recorder) return failure(kNotAvailable);
  // Order fixed: managed states, then the application handle, then the payload.
  if (auto missing = connection_state(app, "start_recording")) return *missing;
  auto device = args::text("start_recording", inv.payload, "deviceName");
  if (!device.ok()) return failure(device.error());
  return from(recorder->start(device.value()));
}

Answer stop_recording(App& app, const Invocation& inv) {
  const auto& recorder = ctx(app).parts.recorder;
  if (!recorder) return failure(kNotAvailable);
  auto device = args::text("stop_recording", inv.payload, "deviceName");
  if (!device.ok()) return failure(device.error());
  return success(recorder->stop(device.value()));
}

Answer stop_all_recording(App& app, const Invocation&) {
  const auto& recorder = ctx(app).parts.recorder;
  if (!recorder) return failure(kNotAvailable);
  recorder->stop_all();
  return success(nullptr);
}

Answer get_input_device_names(App& app, const Invocation&) {
  const auto& recorder = ctx(app).parts.recorder;
  if (!recorder) return failure(kNotAvailable);
  return from(recorder->input_device_names());
}

Answer close_webrtc_connection(App& app, const Invocation&) {
  const auto& conversation = ctx(app).parts.conversation;
  if (!conversation) return failure(kNotAvailable);
  if (auto missing = connection_state(app, "close_webrtc_connection")) return *missing;
  return from(conversation->close());
}

Answer status_answer(const core::Status& status) {
  return status.ok() ? success(nullptr) : failure(status.error());
}

// On the UI thread: the monitor is read at once and the mode joins the positioner's queue in
// the order the page asked.
Answer position_cc(App& app, const Invocation& inv) {
  const auto& positioner = ctx(app).positioner;
  if (!positioner) return failure(kNotAvailable);
  auto mode = args::text("position_cc", inv.payload, "ccMode");
  if (!mode.ok()) return failure(mode.error());
  auto value = args::boolean("position_cc", inv.payload, "value");
  if (!value.ok()) return failure(value.error());
  auto window = invoking_window(app, inv, "position_cc");
  if (!window.ok()) return failure(window.error());
  return status_answer(positioner->position_cc(
      mode.value(), value.value(), std::make_shared<positioner::ShellMainWindow>(window.value())));
}

// The pool answers once its turn has come and its step on the UI thread is done; nothing waits.
void open_aux_window(App& app, Invocation&& inv) {
  const auto& pool = ctx(app).aux_pool;
  if (!pool) return respond(inv, failure(kNotAvailable));
  auto variant = args::text("open_aux_window", inv.payload, "variant");
  if (!variant.ok()) return respond(inv, failure(variant.error()));
  auto props = args::any("open_aux_window", inv.payload, "props");
  if (!props.ok()) return respond(inv, failure(props.error()));
  if (auto fits = aux_windows::check_aux_window_props(props.value()); !fits.ok())
    return respond(inv, failure(fits.error()));
  auto options = aux_windows::parse_aux_window_options_arg(inv.payload);
  if (!options.ok()) return respond(inv, failure(options.error()));
  auto window = invoking_window(app, inv, "open_aux_window");
  if (!window.ok()) return respond(inv, failure(window.error()));
  pool->open(std::move(variant).value(), std::move(props).value(), std::move(options).value(),
             window.value(),
             [held = std::make_shared<Invocation>(std::move(inv))](core::Status status) {
               respond(*held, status_answer(status));
             });
}

void close_aux_window_by_id(App& app, Invocation&& inv) {
  const auto& pool = ctx(app).aux_pool;
  if (!pool) return respond(inv, failure(kNotAvailable));
  auto id = args::text("close_aux_window_by_id", inv.payload, "id");
  if (!id.ok()) return respond(inv, failure(id.error()));
  pool->close_by_id(std::move(id).value(),
                    [held = std::make_shared<Invocation>(std::move(inv))](core::Status status) {
                      respond(*held, status_answer(status));
                    });
}

// A build without the UI state refuses before any argument is read.
Answer redux_state_update(App& app, const Invocation& inv) {
  const auto& shared = ctx(app).ui_state;
  if (!shared) return failure(kNotAvailable);
  auto state = ui_state::parse_ui_state_arg(inv.payload);
  if (!state.ok()) return failure(state.error());
  shared->update(std::move(state).value());
  return success(nullptr);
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

const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// A body that throws (a part, the JSON library) still answers, with the exception's text.
Answer run(App& app, const Invocation& inv, const Command& command) {
  try {
    return command.body(app, inv);
  } catch (const std::exception& e) {
    ORU_ERROR("oru-main", "command {} failed: {}", command.name, e.what());
    return failure(fmt::format("command {} failed: {}", command.name, e.what()));
  }
}

} // namespace

bool command_dispatcher(App& app, Invocation&& invocation) {
  const Command* command = find(invocation.command);
  if (!command) return false;
  if (command->mode == Mode::Queued) {
    command->queued(app, std::move(invocation));
    return true;
  }
  if (command->mode == Mode::Sync) {
    respond(invocation, run(app, invocation, *command));
    return true;
  }
  app.runtime().spawn(
      [&app, inv = std::move(invocation), command] { respond(inv, run(app, inv, *command)); });
  return true;
}

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : kCommands)
      out.push_back(c.name);
    return out;
  }();
  return names;
}

} // namespace app
