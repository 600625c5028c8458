#include "app/setup.hpp"

#include "app/cli.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/start.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "platform/microphone.hpp"
#include "platform/system.hpp"
#include "positioner/shell_window.hpp"
#include "signin/signin.hpp"
#include "store/setup.hpp"
#include "tray/tray.hpp"
#include "ui_state/shared.hpp"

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
core::Status setup_login(shell::App& app, const std::vector<std::string>& args) {
  auto sign_in = app.try_state<signin::SignIn>();
  if (!sign_in) return absent_step("setup_login");
  ORU_INFO(kTarget, "setup_login: the deep link and the sign-in server");
  std::optional<std::string_view> first_arg;
  if (!args.empty()) first_arg = deep_link_argument(args);
  sign_in->start(first_arg);
  return {};
}

// The client announces itself; a build without one says so.
core::Status setup_analytics(shell::App& app) {
  if (!context(app).parts.analytics->delivers()) return absent_step("setup_analytics");
  ORU_INFO(kTarget, "setup_analytics: the analytics client");
  track_event(app, "Velmo Segment Plugin Initiated", shell::Json::object());
  return {};
}

// From the tray: the main window comes forward. A missing one is not made: while the set-up or
// offline window is up, the web app's service is out of reach.
bool show_main_window_from_tray(shell::App& app) {
  auto window = app.window(config::kMainWindowLabel);
  if (!window) return false;
  // Each call is made whatever the one before it answered.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  return true;
}

// The shared UI state, then the tray that follows it; a missing tray icon is logged and the
// state still takes pushes.
core::Status setup_redux_state(shell::App& app) {
  auto& ctx = context(app);
  if (!ctx.parts.ui_state) return absent_step("setup_redux_state");
  auto shared = std::make_shared<ui_state::SharedUiState>(
      [tracker = ctx.parts.analytics](const std::string& user_id) { tracker->identify(user_id); });
  app.manage(shared);
  if (ctx.parts.tray_icon.empty()) {
    ORU_ERROR("oru-redux", "Error setting up tray icon: Tray icon not configured");
    return {};
  }
  ctx.tray = tray::setup_tray(app, shared, [&app] { return show_main_window_from_tray(app); });
  return {};
}

} // namespace

core::Status app_setup(shell::App& app) {
  auto& ctx = context(app);
  ORU_INFO(kTarget, "start_oru setup begin");
  ORU_TRY(setup_analytics(app));
  track_event(app, "Velmo Setup Begins", shell::Json::object());
  if (ctx.updater)
    ctx.updater->start();
  else
    (void)absent_step("update_task");
  if (ctx.parts.desktop_windows)
    ctx.autosave = store::setup_store(app, ctx.options.data_dir);
  else
    (void)absent_step("setup_store");

  bool authorized = false;
  auto access = platform::check_microphone_access(*ctx.microphone);
  if (access.ok() && access.value() == platform::MicrophoneAccessState::Authorized) {
    track_event(app, "Velmo All Permissions OK", shell::Json::object());
    ORU_INFO(kTarget, "All permissions OK on startup");
    authorized = true;
  } else {
    // A failed check counts as missing access; its text is not shown anywhere.
    track_event(app, "Velmo Permissions Missing", shell::Json::object());
    ORU_INFO(kTarget, "Some permissions are missing, attempting to show quickstart window");
    (void)show_quickstart_window(app);
  }

  const std::function<core::Status()> chain[] = {
      [&] { return part_step("setup_webrtc_state", ctx.parts.conversation); },
      [&] { return part_step("setup_volume_meter", ctx.parts.recorder); },
      [&] { return setup_login(app, ctx.options.args); },
      [&] { return setup_redux_state(app); },
      [&] {
        if (!ctx.autosave) return absent_step("setup_positioner");
        // The flag reads false while the shared UI state is not registered.
        ctx.positioner = positioner::make_positioner(
            app, app.try_state<store::Store>(),
            [&app] { return ui_state::desktop_v2_enabled(app); },
            [&app] { close_main_window(app); });
        return core::Status{};
      },
      [&] {
        if (!ctx.aux_pool) return absent_step("setup_aux_windows");
        ctx.aux_pool->setup();
        return core::Status{};
      },
      [&] {
        // Nothing to find on this platform, and start-up never waits for it.
        app.runtime().spawn([] { platform::uninstall_first_generation(); });
        return core::Status{};
      },
  };
  for (const auto& step : chain)
    ORU_TRY(step());

  // Only now: the main window may be shown as soon as the check returns, and everything it
  // relies on has been registered by the chain above.
  if (authorized) start_orupa_on_startup(app);
  return {};
}

} // namespace app
