#include "app/setup.hpp"

#include "app/context.hpp"
#include "app/start.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "platform/microphone.hpp"
#include "platform/system.hpp"
#include "positioner/shell_window.hpp"
#include "signin/signin.hpp"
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
core::Status setup_login(shell::App& app, const std::vector<std::string>& args) {
  auto sign_in = app.try_state<signin::SignIn>();
  if (!sign_in) return absent_step("setup_login");
  ORU_INFO(kTarget, "setup_login: the deep link and the sign-in server");
  std::optional<std::string_view> first_arg;
  if (!args.empty()) first_arg = args.front();
  sign_in->start(first_arg);
  return {};
}

} // namespace

core::Status app_setup(shell::App& app) {
  auto& ctx = context(app);
  ORU_INFO(kTarget, "start_oru setup begin");
  if (auto s = absent_step("setup_analytics"); !s.ok()) return s;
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
      [] { return absent_step("setup_redux_state"); },
      [&] {
        if (!ctx.autosave) return absent_step("setup_positioner");
        // The shared UI state is not in this build: its "desktop-v2" flag reads false.
        ctx.positioner = positioner::make_positioner(
            app, app.try_state<store::Store>(), [] { return false; },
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
