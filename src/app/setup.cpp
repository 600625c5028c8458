#include "app/setup.hpp"

#include "app/cli.hpp"
#include "app/config.hpp"
#include "app/program.hpp"
#include "core/log.hpp"
#include "platform/microphone.hpp"
#include "platform/system.hpp"
#include "shell/app.hpp"
#include "store/setup.hpp"

#include <functional>

namespace app {
namespace {

constexpr const char* kTarget = "oru-main";

// A step whose subsystem this build does not have: it says so and succeeds.
core::Status absent_step(const char* name) {
  ORU_INFO(kTarget, "{}: {}", name, kNotAvailable);
  return {};
}

// A part's set-up step, or its absence when this build has no such part.
template <class Part> core::Status part_step(const char* name, const std::shared_ptr<Part>& part) {
  if (!part) return absent_step(name);
  return part->setup();
}

// The scheme's registration, the first argument's link and the server; what fails is logged and
// the rest goes on, so the step always succeeds.
core::Status setup_login(const SetupParts& parts) {
  const auto& sign_in = parts.sign_in;
  if (!sign_in) return absent_step("setup_login");
  const auto& args = parts.args;
  ORU_INFO(kTarget, "setup_login: the deep link and the sign-in server");
  std::optional<std::string_view> first_arg;
  if (!args.empty()) first_arg = deep_link_argument(args);
  sign_in->start(first_arg);
  return {};
}

// The client announces itself; a build without one says so.
core::Status setup_analytics(analytics::Tracker& analytics) {
  if (!analytics.delivers()) return absent_step("setup_analytics");
  ORU_INFO(kTarget, "setup_analytics: the analytics client");
  analytics.track_event("Velmo Segment Plugin Initiated", shell::Json::object());
  return {};
}

// The shared UI state, then the tray that follows it; a missing tray icon is logged and the
// state still takes pushes.
core::Status setup_ui_state(const SetupParts& parts) {
  if (!parts.ui_state) return absent_step("setup_redux_state");
  if (!parts.tray) {
    ORU_ERROR("oru-redux", "Error setting up tray icon: Tray icon not configured");
    return {};
  }
  parts.tray->start();
  return {};
}

} // namespace

SetupPorts setup_ports(shell::App& app) {
  return {
      .on_ui = app.poster(),
      .spawn = app.spawner(),
  };
}

SetupParts setup_parts(Program& program) {
  return {
      .analytics = *program.parts.analytics,
      .microphone = *program.parts.microphone,
      .args = program.options.args,
      .updater = program.updater,
      .store = program.store,
      .conversation = program.parts.conversation,
      .recorder = program.parts.recorder,
      .sign_in = program.sign_in,
      .ui_state = program.parts.ui_state != nullptr,
      .tray = program.tray,
      .positioner = program.positioner != nullptr,
      .aux_pool = program.aux_pool,
      .windows = *program.windows,
      .start = *program.start,
      .autosave = program.autosave,
  };
}

core::Status app_setup(const SetupPorts& ports, const SetupParts& parts) {
  auto& analytics = parts.analytics;
  ORU_INFO(kTarget, "start_oru setup begin");
  ORU_TRY(setup_analytics(analytics));
  analytics.track_event("Velmo Setup Begins", shell::Json::object());
  if (parts.updater)
    parts.updater->start();
  else
    (void)absent_step("update_task");
  if (parts.store)
    parts.autosave = store::start_store(parts.store);
  else
    (void)absent_step("setup_store");

  bool authorized = false;
  auto access = platform::check_microphone_access(parts.microphone);
  if (access.ok() && access.value() == platform::MicrophoneAccessState::Authorized) {
    analytics.track_event("Velmo All Permissions OK", shell::Json::object());
    ORU_INFO(kTarget, "All permissions OK on startup");
    authorized = true;
  } else {
    // A failed check counts as missing access; its text is not shown anywhere.
    analytics.track_event("Velmo Permissions Missing", shell::Json::object());
    ORU_INFO(kTarget, "Some permissions are missing, attempting to show quickstart window");
    (void)parts.windows.show_quickstart_window();
  }

  const std::function<core::Status()> chain[] = {
      [&] { return part_step("setup_webrtc_state", parts.conversation); },
      [&] { return part_step("setup_volume_meter", parts.recorder); },
      [&] { return setup_login(parts); },
      [&] { return setup_ui_state(parts); },
      [&] {
        // Made at assembly, with nothing to start: it acts on the main window's showings.
        if (!parts.positioner) return absent_step("setup_positioner");
        return core::Status{};
      },
      [&] {
        if (!parts.aux_pool) return absent_step("setup_aux_windows");
        // The pool is in place now; its first window is made on the UI thread's next turn. That
        // window starts the browser engine, a quarter of a second of the UI thread, and the start
        // routine's online check runs meanwhile instead of after it.
        ports.on_ui([pool = parts.aux_pool] { pool->setup(); });
        return core::Status{};
      },
      [&] {
        // Nothing to find on this platform, and start-up never waits for it.
        ports.spawn([] { platform::uninstall_first_generation(); });
        return core::Status{};
      },
  };
  for (const auto& step : chain)
    ORU_TRY(step());

  // Only now: the main window may be shown as soon as the check returns, and everything it
  // relies on has been started by the chain above.
  if (authorized)
    parts.start.start(nullptr);
  else
    analytics.start_sending(); // no check follows: the set-up window is all there is
  return {};
}

} // namespace app
