#include "app/windows.hpp"

#include "app/program.hpp"
#include "core/log.hpp"
#include "positioner/shell_window.hpp"
#include "shell/app.hpp"
#include "shell/main_wait.hpp"
#include "signin/link.hpp"

namespace app {

namespace {
constexpr const char* kTarget = "oru-main";
} // namespace

// The two local pages differ only in these.
struct Windows::LocalPage {
  const char* label;
  const char* path;
  const char* absent; // logged before the window is made
};

namespace {

constexpr Windows::LocalPage kQuickstartPage{kQuickstartLabel, "/",
                                             "quickstart window not present, showing it"};
constexpr Windows::LocalPage kOfflinePage{kOfflineLabel, "/offline",
                                          "offline window not present, creating it"};

// The fixed window of that label, or a new one made from `config` (with the Info line `absent`
// first); `created` says which. Always on the UI thread, which makes one look-up-or-create at a
// time, so a window is made once; a caller elsewhere waits for it holding no lock, so the UI
// thread never waits for one (a second launch's hand-off during set-up used to deadlock here).
// No deadline, as for every window creation: a caller that gave up would not learn of the window.
struct Found {
  std::shared_ptr<shell::Window> window;
  bool created = false;
};
core::Result<Found> find_or_create(const WindowsPorts& ports, const char* label, const char* absent,
                                   std::function<shell::WindowConfig()> config) {
  return shell::wait_on_main<core::Result<Found>>(
      ports.on_ui_thread(),
      [&ports](std::function<void()> work) {
        ports.on_ui(std::move(work));
        return true;
      },
      [&ports] { return !ports.exiting(); },
      std::function<core::Result<Found>()>(
          [&ports, label, absent, config]() -> core::Result<Found> {
            if (auto window = ports.window(label)) return Found{window, false};
            ORU_INFO(kTarget, "{}", absent);
            ORU_TRY_ASSIGN(auto created, ports.create_window(config()));
            return Found{created, true};
          }),
      std::nullopt);
}

// A main window still to be made is made where the start-up placement will put it: moved and
// resized once on screen, it would lay its page out again while the page loads.
void place_at_birth(shell::WindowConfig& c, const positioner::Positioner::StartupGeometry& at) {
  if (const auto& size = at.state.size) {
    c.width = size->width / at.scale;
    c.height = size->height / at.scale;
  }
  if (const auto& position = at.state.position)
    c.position = shell::PhysicalPosition{position->x, position->y};
}

} // namespace

// ---- the end ----

EndingPorts ending_ports(shell::App& app) {
  return {
      .emit = [&app](const std::string& name,
                     const shell::Json& payload) { return app.emit(name, payload); },
      .spawn = app.spawner(),
      .after = app.timer(),
      .exit = [&app](int code) { app.exit(code); },
      .begin = [&app] { app.begin_end(); },
  };
}

Ending::Ending(EndingPorts ports, std::shared_ptr<Recorder> recorder,
               std::shared_ptr<Conversation> conversation, std::chrono::milliseconds exit_grace)
    : ports_(std::move(ports)), recorder_(std::move(recorder)),
      conversation_(std::move(conversation)), exit_grace_(exit_grace) {}

void Ending::close_main_window() {
  if (ending_.exchange(true)) return;
  // Bounded from here: the grace and the close come before the exit.
  if (ports_.begin) ports_.begin();
  (void)ports_.emit("request_end_conversation", nullptr);
  ports_.after(exit_grace_, [this] {
    if (recorder_) recorder_->stop_all();
    if (conversation_) (void)conversation_->close();
    ports_.exit(0);
  });
}

void Ending::stop_from_outside() {
  if (ending_.exchange(true)) return;
  if (ports_.begin) ports_.begin();
  // Off the UI thread, as close_main_window's: the close waits for the connection's own thread.
  ports_.spawn([this] {
    if (recorder_) recorder_->stop_all();
    if (conversation_) (void)conversation_->close();
    ports_.after(exit_grace_, [this] { ports_.exit(0); });
  });
}

void finish_ending(Program& program) {
  // A check or download under way gives up; an answer that comes later installs nothing.
  if (program.updater) program.updater->stop();
  // The socket stays until the program has ended (build_and_run_app): a launch meanwhile hands
  // over to this ending instance rather than start a second program beside it.
  if (program.single_instance) program.single_instance->stop_serving();
  // No token is handed on once the loop has ended.
  if (program.sign_in) program.sign_in->stop();
  // Captures first (they write to the connection), then the connection (its received tracks
  // end, and with them the playback threads), then the audio threads are joined: joined
  // before the close, a playback thread would wait for ever.
  const Parts& parts = program.parts;
  if (parts.recorder) parts.recorder->stop_all();
  if (parts.conversation) parts.conversation->shutdown();
  if (parts.recorder) parts.recorder->shutdown();
  // Analytics after the captures (which report to it): the request under way ends, the
  // sender is joined.
  parts.analytics->shutdown();
  // The autosave thread is joined before the last save, which then cannot race one of its own.
  if (const auto& autosave = program.autosave)
    if (auto saved = autosave->stop_and_save(); !saved)
      ORU_WARN("oru-store", "failed to save state to disk: {}", saved.error());
}

// ---- the fixed windows ----

WindowsPorts windows_ports(shell::App& app) {
  return {
      .on_ui_thread = [&app] { return app.backend().on_main_thread(); },
      .on_ui = app.poster(),
      .exiting = [&app] { return app.exiting(); },
      .window = [&app](const std::string& label) { return app.window(label); },
      .create_window =
          [&app](const shell::WindowConfig& config) { return app.create_window(config); },
      .after = app.timer(),
  };
}

Windows::Windows(WindowsPorts ports, const Options& options,
                 std::shared_ptr<Conversation> conversation,
                 std::shared_ptr<positioner::Positioner> positioner)
    : ports_(std::move(ports)), options_(options), conversation_(std::move(conversation)),
      positioner_(std::move(positioner)) {}

std::optional<std::filesystem::path> Windows::webview_dir(const std::string& label) const {
  const auto& base = options_.data_dir;
  if (!base) {
    ORU_WARN(kTarget, "error getting app_data_dir");
    return std::nullopt;
  }
  return *base / (label + "_webview");
}

// A show cancels every delayed close of that label scheduled before it.
void Windows::cancel_pending_close(const std::string& label) {
  std::lock_guard lock(close_mutex_);
  ++show_epoch_[label];
}

shell::WindowConfig Windows::local_window_config(const LocalPage& page, std::string title) {
  shell::WindowConfig c;
  c.label = page.label;
  c.url = std::string(shell::kLocalOrigin) + page.path;
  c.title = std::move(title);
  c.width = 800;
  c.height = 600;
  c.data_dir = webview_dir(c.label);
  c.navigation_origins = {shell::kLocalOrigin};
  return c;
}

core::Result<std::shared_ptr<shell::Window>>
Windows::show_local_window(const LocalPage& page, std::function<shell::WindowConfig()> config) {
  cancel_pending_close(page.label);
  ORU_TRY_ASSIGN(auto found, find_or_create(ports_, page.label, page.absent, std::move(config)));
  if (found.created) return found.window;
  ORU_INFO(kTarget, "{} window present, showing it", page.label);
  if (auto s = found.window->show(); !s.ok())
    ORU_WARN(kTarget, "error showing {} window: {}", page.label, s.error());
  return found.window;
}

void Windows::close_window_after_delay(const std::string& label, std::uint64_t epoch) {
  {
    std::lock_guard lock(close_mutex_);
    if (show_epoch_[label] != epoch) return; // shown again since: it stays
  }
  auto window = ports_.window(label);
  if (!window) return;
  ORU_INFO(kTarget, "closing {} during close_window_soon", label);
  if (auto s = window->close(); !s.ok())
    ORU_WARN(kTarget, "error closing {} window: {}", label, s.error());
}

shell::WindowConfig Windows::main_window_config() {
  // The command line read afresh (warnings included), as every reader of the options does.
  auto environment = read_cli_options(options_.args).environment;
  shell::WindowConfig c;
  c.label = kMainLabel;
  c.url = app::conversation_url(options_.endpoints, environment);
  c.title = std::string(config::kProductName);
  c.width = 1000;
  c.height = 670;
  c.min_size = std::pair{100.0, 100.0};
  c.data_dir = webview_dir(c.label);
  c.decorations = false;
  c.transparent = true;    // the web app draws its own rounded panel; no shadow either
  c.allow_autoplay = true; // a received track must play without a click
  c.reload_keys = true;    // the cure for a page that lost its playback (README)
  c.navigation_origins = navigation_origins(options_.endpoints, environment);
  return c;
}

shell::WindowConfig Windows::quickstart_window_config() {
  return local_window_config(kQuickstartPage, fmt::format("Setup {}", config::kProductName));
}

shell::WindowConfig Windows::offline_window_config() {
  return local_window_config(kOfflinePage, fmt::format("{} is offline", config::kProductName));
}

// Every showing starts the start-up placement, which acts once per run; nobody waits for it.
void Windows::start_placement(const std::shared_ptr<shell::Window>& window) {
  if (!positioner_) return;
  positioner_->position_at_startup(std::make_shared<positioner::ShellMainWindow>(window));
}

core::Result<std::shared_ptr<shell::Window>> Windows::show_main_window() {
  std::optional<positioner::Positioner::StartupGeometry> birth;
  if (positioner_ && !ports_.window(kMainLabel)) birth = positioner_->startup_geometry();
  ORU_TRY_ASSIGN(auto found, find_or_create(ports_, kMainLabel,
                                            "orupa window not present, creating it", [this, birth] {
                                              auto c = main_window_config();
                                              if (birth) place_at_birth(c, *birth);
                                              return c;
                                            }));
  if (found.created) {
    start_placement(found.window);
    return found.window;
  }
  if (conversation_ && conversation_->live()) {
    ORU_INFO(kTarget, "orupa window exists, not reloading during a live conversation");
  } else {
    ORU_INFO(kTarget, "orupa window exists, reloading");
    (void)found.window->reload();
  }
  ORU_INFO(kTarget, "showing orupa window");
  if (auto s = found.window->show(); !s.ok())
    ORU_WARN(kTarget, "error showing orupa window: {}", s.error());
  start_placement(found.window);
  return found.window;
}

void Windows::bring_main_window_forward() {
  auto window = ports_.window(kMainLabel);
  if (!window) {
    (void)show_main_window();
    return;
  }
  ORU_INFO(signin::kDeepLinkLogTarget, "setting focus");
  // Each call is made whatever the one before it answered.
  (void)window->request_attention();
  (void)window->unminimize();
  (void)window->set_focus();
  (void)window->show();
}

bool Windows::raise_main_window() {
  auto window = ports_.window(kMainLabel);
  if (!window) return false;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  return true;
}

core::Result<std::shared_ptr<shell::Window>> Windows::show_quickstart_window() {
  return show_local_window(kQuickstartPage, [this] { return quickstart_window_config(); });
}

core::Result<std::shared_ptr<shell::Window>> Windows::show_offline_window() {
  return show_local_window(kOfflinePage, [this] { return offline_window_config(); });
}

void Windows::close_window_soon(const std::string& label) {
  if (auto window = ports_.window(label)) {
    ORU_INFO(kTarget, "hiding {} during close_window_soon", label);
    if (auto s = window->hide(); !s.ok())
      ORU_WARN(kTarget, "error hiding {} window: {}", label, s.error());
  }
  std::uint64_t epoch;
  {
    std::lock_guard lock(close_mutex_);
    epoch = show_epoch_[label];
  }
  ports_.after(options_.close_delay,
               [this, label, epoch] { close_window_after_delay(label, epoch); });
}

// ---- what the shell hands on ----

SecondInstancePorts second_instance_ports(shell::App& app, signin::SignIn* sign_in) {
  SecondInstancePorts ports{.main_window = [&app] { return app.window(kMainLabel); },
                            .answer_launch =
                                [&app](const shell::LaunchNotice& launch) {
                                  app.backend().answer_launch(kMainLabel, launch);
                                }};
  if (sign_in)
    ports.deep_link = [sign_in](std::string_view line) { sign_in->on_deep_link_request(line); };
  return ports;
}

void on_second_instance(const SecondInstancePorts& ports, const shell::SecondInstance& second) {
  // A launch without an argument hands over an empty line: it only brings the window forward.
  std::string_view text = second.argv.empty() ? std::string_view() : second.argv.front();
  if (ports.deep_link) {
    ports.deep_link(signin::hand_over_line(text));
  } else if (auto window = ports.main_window()) {
    (void)window->show();
    (void)window->set_focus();
  }
  // After the raise: the launch's feedback ends once its window is up.
  const auto& launch = second.launch;
  if (ports.answer_launch && (!launch.startup_id.empty() || !launch.activation_token.empty()))
    ports.answer_launch(launch);
}

WindowEventPorts window_event_ports(shell::App& app, Ending& ending) {
  return {
      .main_window = [&app] { return app.window(kMainLabel); },
      .close_main_window = [&ending] { ending.close_main_window(); },
  };
}

void handle_window_event(const WindowEventPorts& ports, const std::string& label,
                         const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  ORU_INFO(kTarget, "CloseRequested event for label {}", label);
  if (label != kMainLabel) return;
  if (ports.main_window())
    ports.close_main_window();
  else
    ORU_WARN(kTarget, "error getting webview window with label: {}", label);
}

} // namespace app
