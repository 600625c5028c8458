// The composition root: every subsystem of the program, made here and handed what it needs.
// The process's root (src/exe/entry.cpp) makes what must exist before the program and hands it
// to build_and_run_app; program_parts() chooses the implementations of the parts a build may lack
// or a test fakes; assemble() makes the rest into one app::Program (program.hpp), which it hands
// to the shell, and says what each hears. The set-up chain (setup.cpp) only starts them.
//
//   made in src/exe/entry.cpp, in this order, and handed to build_and_run_app() (ProcessParts):
//   the hand-off needs no display, and a launch that hands off must not start Qt
//   shell       SingleInstance  <- the identifier; the first argument (the link handed off)
//   shell       QtBackend       <- the command line, the product's identifier and name, the
//                                  assets, the window icon
//   runtime     Runtime         <- nothing (the steady clock)
//   shell       App             <- the backend and the run time (build_and_run_app())
//
//   made in program_parts():
//   ui_state    SharedUiState   <- nothing (the web app pushes it)
//   analytics   Client          <- the environment's API base and write key, the user's id (read
//                                  from the shared UI state), the version
//   webrtc      Conversation    <- ShellPorts: the run time, emits, page listening, native
//                                  listeners; settings with the main window's label; hears the
//                                  TURN credentials event and the main window's pages
//   audio       Recorder        <- audio::Ports: device layer (PulseAudio), the conversation's
//                                  track port, analytics, emits, the run time's tasks and clock;
//                                  hears the conversation's closed connections (every capture
//                                  stops) and its received tracks (played)
//   platform    microphone      <- nothing (the Linux access, always granted)
//   pulse       master volume   <- nothing (the PulseAudio default sink)
//   tray        icon            <- the embedded image
//   the desktop windows: chosen here, made by assemble() (the positioner needs the end)
//
//   made in assemble(), in this order:
//   app         Program         <- the options, the parts, the single instance
//   tray        Tray            <- the shared UI state; tray::Ports: the UI thread, the menu,
//                                  tasks, emits, exit, the main window's show, the start
//                                  routine (made later)
//   app         Ending          <- EndingPorts: emits, tasks, the run time's timer, exit; the
//                                  recorder, the conversation, the exit grace
//   aux_windows AuxPool         <- aux_windows::Ports: the shell's windows (their profiles in the
//                                  data folder), emits, page listening and delivery, tasks, the
//                                  UI thread
//   store       Store           <- the data folder, the pages (its change events, through
//                                  store::shell_change_sink)
//   positioner  Positioner      <- positioner::Ports: the shell (tasks, timer, UI thread,
//                                  monitors, the main window by its label), the store, the UI
//                                  state's flag, the end
//   app         Windows         <- WindowsPorts: the UI thread, the shell's windows by label and
//                                  their making, the run time's timer; the options, the
//                                  conversation (live), the positioner
//   signin      SignIn          <- the main window's page (its origin, its emit), bringing the
//                                  main window forward (the windows), the environment's origins,
//                                  the icon
//   updater     UpdateTask      <- its settings (key, version, cache folder), updater::Ports: the
//                                  run time's timer and tasks, analytics, the shell's dialog, exit
//                                  and exiting; the "updater" option's endpoint (plain http for
//                                  the local ones), the command line
//   app         StartRoutine    <- StartPorts: tasks, the windows' showings and delayed closes;
//                                  the options, analytics
//   app         Commands        <- CommandPorts: the shell's windows, monitors and tasks, the
//                                  end, the start routine, the conversation, the recorder, the
//                                  positioner, the pool, the UI state, the microphone, and the
//                                  master-volume worker over the master volume (made here, its
//                                  queue a strand on the run time's tasks)
//
//   what each hears (assemble(), in this order): the UI state's sign-in (analytics identifies
//   the user); the set-up hook (the chain, given SetupPorts: the UI thread, tasks; and
//   SetupParts: what it starts of the program); the invoke handler (the commands); run events (a
//   window's close request, given WindowEventPorts: the main window, the end); the trusted
//   origins and the shell's plugins with their ACL (product name, version and identifier, the
//   environment's origins, the fixed windows' labels); the main page's listening (sign-in); the
//   single-instance hand-off (SecondInstancePorts: the main window, sign-in's deep links); the
//   pool's windows' events and its pages' listening; run events again (the tray icon at Ready,
//   the main window's moves for the positioner); the UI state's changes and the tray's menu and
//   clicks (the tray). No subsystem adds a hook of its own, save a connection's session, which
//   listens to its own signalling for as long as it lives.
//
// A new subsystem adds one block in program_parts() (what it is made of) or assemble() (what it
// is given and what it hears).
#include "app/assembly.hpp"

#include "analytics/client.hpp"
#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/icon.hpp"
#include "app/program.hpp"
#include "app/setup.hpp"
#include "app/stop_signals.hpp"
#include "app/windows.hpp"
#include "audio/recorder.hpp"
#include "aux_windows/shell_ports.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "positioner/shell_window.hpp"
#include "pulse/host.hpp"
#include "pulse/master_volume.hpp"
#include "shell/acl.hpp"
#include "shell/plugins.hpp"
#include "shell/single_instance.hpp"
#include "signin/link.hpp"
#include "signin/shell_ports.hpp"
#include "signin/signin.hpp"
#include "store/setup.hpp"
#include "tray/tray.hpp"
#include "ui_state/shared.hpp"
#include "updater/shell_ports.hpp"
#include "webrtc/conversation.hpp"

#include <csignal>
#include <optional>

namespace app {
namespace {

// ---- signin: the deep link and the loopback server ----

std::shared_ptr<signin::SignIn> make_sign_in(shell::App& app, Windows& windows,
                                             const Options& options, Environment environment) {
  auto sign_in_options = options.sign_in;
  if (sign_in_options.registration.icon_png.empty())
    sign_in_options.registration.icon_png = program_icon_png();
  std::vector<std::string> web_origins;
  for (const auto& base : navigation_origins(options.endpoints, environment))
    web_origins.push_back(signin::url_origin(base));
  sign_in_options.server.web_origins = web_origins;
  return std::make_shared<signin::SignIn>(
      std::move(sign_in_options),
      signin::shell_ports(app, kMainLabel, std::move(web_origins),
                          [&windows] { windows.bring_main_window_forward(); }));
}

std::filesystem::path default_log_dir() {
  // Without a home there is no log file (install fails and standard output goes on alone).
  auto base = core::user_data_dir();
  return base ? *base / std::string(config::kIdentifier) / "logs" : std::filesystem::path();
}

} // namespace

analytics::Destination analytics_destination(const Endpoints& endpoints, Environment environment) {
  return analytics::destination_for(
      environment == Environment::Local ? endpoints.analytics_api_local : endpoints.analytics_api,
      environment == Environment::Prod);
}

Parts program_parts(shell::App& app, const Options& options) {
  Parts parts;

  // Shared UI state: pushed by the web app; analytics, the tray menu and the positioner read it.
  parts.ui_state = std::make_shared<ui_state::SharedUiState>();

  // Analytics: one sender thread for the HTTP API; events carry the signed-in user's id, read
  // from the UI state when each leaves (a newly signed-in user is identified: assemble()).
  parts.analytics = std::make_shared<analytics::Client>(analytics::ClientOptions{
      // Read when the first message leaves: the environment comes from the command line.
      .destination =
          [endpoints = options.endpoints, args = options.args] {
            return analytics_destination(endpoints, read_cli_options(args).environment);
          },
      .user_id = [state = parts.ui_state] { return ui_state::user_id(state->current()); },
      .app_version =
          config::kVersion.empty() ? std::nullopt : std::optional<std::string>(config::kVersion),
      .held = true, // until the start-up's online check or its set-up window (setup.cpp)
  });

  // WebRTC and audio: captures add their tracks through the conversation's track port.
  auto webrtc_options = webrtc::Options::defaults();
  webrtc_options.main_window = config::kMainWindowLabel;
  auto conversation =
      std::make_shared<webrtc::Conversation>(webrtc::shell_ports(app), std::move(webrtc_options));
  // What the conversation hears from the shell: the web app's TURN credentials, and the main
  // window's pages listening or gone.
  app.listen("webrtc-turn-credentials",
             [c = conversation.get()](const shell::Event& e) { c->handle_turn_credentials(e); });
  app.add_page_listening_hook([c = conversation.get()](const shell::App::PageListening& change) {
    c->on_page_listening(change);
  });
  auto recorder = std::make_shared<audio::Recorder>(
      audio::with_shell(app, {.host = std::make_shared<pulse::PulseHost>(),
                              .tracks = conversation,
                              .analytics = parts.analytics}));
  // What the recorder hears of the conversation: a closed connection stops every capture, and a
  // received track plays on the audio side. Held weakly: the recorder holds the conversation
  // (its track port), which may still report once the recorder has gone.
  conversation->add_closed_hook([weak = std::weak_ptr(recorder)] {
    if (auto r = weak.lock()) r->stop_all();
  });
  conversation->set_track_player(
      [weak = std::weak_ptr(recorder)](std::shared_ptr<webrtc::RemoteTrack> track) -> core::Status {
        auto r = weak.lock();
        if (!r) return core::err("no playback: the audio side is gone");
        return r->play_remote_track(std::move(track));
      });
  parts.conversation = conversation;
  parts.recorder = recorder;

  // The microphone's access (always granted on Linux) and the default sink's volume.
  parts.microphone = platform::make_linux_microphone_access();
  parts.master_volume = pulse::make_master_volume();

  // Tray: the icon; the tray menu follows the UI state (assemble() makes it).
  parts.tray_icon = program_icon_png();

  // Auxiliary windows, the main window's positioner and the geometry store (assemble() makes
  // them).
  parts.desktop_windows = DesktopWindows::AuxPoolStoreAndPositioner;

  return parts;
}

Program& assemble(shell::App& app, const Options& options, Parts parts,
                  std::unique_ptr<shell::SingleInstance> single_instance) {
  // Read once, from the environment chosen now.
  const auto cli = read_cli_options(options.args);
  const auto environment = cli.environment;

  // ---- what is made ----
  auto program = std::make_shared<Program>();
  Program& p = *program;
  p.options = options;
  p.parts = std::move(parts);
  p.single_instance = std::move(single_instance);
  // The shell owns the program: whatever the hooks below hold of it lives as long as the app.
  app.set_program(program);

  // The tray of the shared UI state, with its icon.
  if (p.parts.ui_state && !p.parts.tray_icon.empty()) {
    // Both made below, before any click can come.
    auto show_main_window = [&p] { return p.windows->raise_main_window(); };
    auto start_program = [&p] { return p.start->start_if_idle(nullptr); };
    p.tray = std::make_shared<tray::Tray>(
        p.parts.ui_state,
        tray::shell_ports(app, std::move(show_main_window), std::move(start_program)));
  }
  // The program's end: the pages told, the captures stopped and the connection closed.
  p.ending = std::make_unique<Ending>(ending_ports(app), p.parts.recorder, p.parts.conversation,
                                      options.exit_grace);
  // Auxiliary windows, the geometry store and the main window's positioner.
  if (p.parts.desktop_windows == DesktopWindows::AuxPoolStoreAndPositioner) {
    p.aux_pool =
        std::make_shared<aux_windows::AuxPool>(aux_windows::shell_ports(app, options.data_dir));
    p.store = std::make_shared<store::Store>(options.data_dir, store::shell_change_sink(app));
    p.positioner = std::make_shared<positioner::Positioner>(positioner::shell_ports(
        app, p.store, kMainLabel,
        [shared = p.parts.ui_state] { return shared && ui_state::desktop_v2(shared->current()); },
        [&ending = *p.ending] { ending.close_main_window(); }));
  }
  // The fixed windows: the main window placed by the positioner, not reloaded under a live
  // conversation.
  p.windows =
      std::make_unique<Windows>(windows_ports(app), p.options, p.parts.conversation, p.positioner);
  // Sign-in: the deep link and the loopback server.
  p.sign_in = make_sign_in(app, *p.windows, options, environment);
  // Updater: the local selections reach the emulator by plain http.
  p.updater = std::make_shared<updater::UpdateTask>(
      options.updater,
      updater::shell_ports(
          app, kMainLabel,
          [analytics = p.parts.analytics](const std::string& name, const shell::Json& properties) {
            analytics->track_event(name, properties);
          }),
      updater_endpoint(options.endpoints, cli.updater),
      cli.updater == UpdaterSelection::LocalProd || cli.updater == UpdaterSelection::LocalTest,
      options.args);
  // The start routine: the online check, then the main or the offline window.
  p.start =
      std::make_unique<StartRoutine>(start_ports(app, *p.windows), p.options, p.parts.analytics);
  // The program's commands; the sound server's calls take their turns on a strand of the run
  // time's workers, with no thread of their own.
  p.commands = std::make_unique<Commands>(
      command_shell_ports(app, {.ending = *p.ending,
                                .start = *p.start,
                                .conversation = p.parts.conversation,
                                .recorder = p.parts.recorder,
                                .positioner = p.positioner,
                                .aux_pool = p.aux_pool,
                                .ui_state = p.parts.ui_state,
                                .microphone = p.parts.microphone,
                                .master_volume = std::make_shared<platform::MasterVolumeWorker>(
                                    p.parts.master_volume, app.spawner())}));

  // ---- what each hears ----
  // A newly signed-in user is identified to analytics, ahead of any event that carries the id.
  // Weakly: the client reads the UI state.
  if (p.parts.ui_state)
    p.parts.ui_state->add_sign_in_hook(
        [tracker = std::weak_ptr(p.parts.analytics)](const std::string& id) {
          if (auto t = tracker.lock()) t->identify(id);
        });
  app.set_setup_hook(
      [&p, ports = setup_ports(app)](shell::App&) { return app_setup(ports, setup_parts(p)); });
  app.set_invoke_handler([&commands = *p.commands](shell::Invocation&& inv) {
    return commands.dispatch(std::move(inv));
  });
  app.add_run_event_hook([ports = window_event_ports(app, *p.ending)](const shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::Window) handle_window_event(ports, e.label, e.window);
  });
  // Pages of other origins may not invoke anything.
  app.set_trusted_origins(trusted_origins(options.endpoints, environment));
  shell::install_plugins(
      app, {.app_name = std::string(config::kProductName),
            .app_version = std::string(config::kVersion),
            .shell_version = std::string(config::kVersion),
            .app_id = std::string(config::kIdentifier),
            .remote_origins = shell::acl::remote_origins(web_base(options.endpoints, environment),
                                                         environment == Environment::Local),
            .windows = {.web_app = {config::kAuxWindowLabels, kMainLabel},
                        .local_pages = {config::kAuxWindowLabels, kOfflineLabel, kMainLabel,
                                        kQuickstartLabel}}});
  // Held weakly: the program owns the block, and the hook must not keep it past the app.
  app.add_page_listening_hook(
      [weak = std::weak_ptr<signin::SignIn>(p.sign_in)](const shell::App::PageListening& change) {
        if (change.label != kMainLabel || change.event != signin::kLoginTokenEvent) return;
        if (auto s = weak.lock()) s->on_main_page_listening(change.listening);
      });
  // The single-instance hand-off feeds the sign-in's deep links.
  if (p.single_instance)
    p.single_instance->start(
        [ports = second_instance_ports(app, p.sign_in.get())](const shell::SecondInstance& second) {
          on_second_instance(ports, second);
        });
  // The pool hears its windows' events and its pages' listening from the first turn of the loop.
  if (p.aux_pool) {
    app.add_run_event_hook([pool = std::weak_ptr(p.aux_pool)](const shell::RunEvent& e) {
      aux_windows::hear_run_event(pool, e);
    });
    app.add_page_listening_hook(
        [pool = std::weak_ptr(p.aux_pool)](const shell::App::PageListening& change) {
          aux_windows::hear_page_listening(pool, change);
        });
  }
  app.add_run_event_hook([&app, data_dir = options.data_dir, png = p.parts.tray_icon,
                          placement = p.positioner](const shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::Ready && !png.empty())
      tray::set_up_icon(app, data_dir, png);
    if (placement) placement->on_run_event(e);
  });
  // The tray follows the UI state's changes and hears its menu and clicks (its first menu comes
  // with the set-up).
  if (p.tray) {
    std::weak_ptr<tray::Tray> tray = p.tray;
    p.parts.ui_state->add_change_hook([tray] {
      if (auto t = tray.lock()) t->state_changed();
    });
    app.add_tray_hooks(
        [tray](const std::string& id) {
          if (auto t = tray.lock()) t->on_menu(id);
        },
        [tray] {
          if (auto t = tray.lock()) t->on_click();
        });
  }
  return p;
}

void install_log(const Options& options) {
  if (!options.install_log) return;
  auto dir = options.log_dir.empty() ? default_log_dir() : options.log_dir;
  if (auto error = logging::install(logging::settings_from_env(), dir))
    ORU_ERROR("oru-main", "log file unavailable, logging to standard output only: {}", *error);
}

int build_and_run_app(ProcessParts process, const Options& options,
                      const PartsFactory& make_parts) {
  // A hand-off peer or a page's socket that goes away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The data folder holds the webviews' profiles, the log and the tray icon: the user's alone.
  // Made here, before anything is written below it, and tightened when an older run left it open.
  std::optional<std::string> data_dir_error;
  if (options.data_dir) data_dir_error = core::make_private_dir(*options.data_dir);
  install_log(options);
  if (data_dir_error)
    ORU_ERROR("oru-main", "cannot create the data folder {}: {}", options.data_dir->string(),
              *data_dir_error);
  const auto& runtime = process.runtime;
  int code;
  std::shared_ptr<updater::UpdateTask> update;
  // Begun by the first way out; gone only once the program has let go of everything, the app's
  // own teardown (the browser engine's) included: one bound for the whole end, however it came.
  EndBound end_bound(options.end_bound);
  // Outlives the app: the socket stays until the program has ended.
  std::unique_ptr<shell::SingleInstance> instance;
  {
    shell::App app(std::move(process.backend), runtime);
    app.set_end_hook([&end_bound] { end_bound.begin(); });
    auto& program =
        assemble(app, options, make_parts(app, options), std::move(process.single_instance));
    std::optional<StopSignals> stop_signals;
    if (options.stop_on_signals)
      stop_signals.emplace(
          [&app, &ending = *program.ending](int) {
            app.backend().post([&ending] { ending.stop_from_outside(); });
          },
          end_bound);
    code = app.run();
    end_bound.begin(); // however the loop came to end
    // Kept past the app: its installer starts once everything has let go.
    update = program.updater;
    finish_ending(program);
    // Tasks hold the application handle: none may outlive it.
    runtime->shutdown();
    instance = std::move(program.single_instance);
  }
  // Let go before the installer, which may start the new version at once.
  instance.reset();
  // The installer the user agreed to starts only now, as after a normal quit: an installer that
  // starts the new version at once finds the port and the socket free and the store final.
  // Should the system still refuse it, the program starts again rather than leave the user
  // without it; the new start reports the failure.
  if (update && !update->launch_installer() && options.restart)
    options.restart(restart_arguments(options.args));
  // The last lines reach standard output unless it has stopped taking them.
  (void)logging::stdout_written(logging::kLastLinesWait);
  return code;
}

} // namespace app
