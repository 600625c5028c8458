#include "app/windows.hpp"

#include "app/context.hpp"
#include "core/log.hpp"
#include "positioner/shell_window.hpp"
#include "shell/main_wait.hpp"
#include "signin/link.hpp"
#include "signin/signin.hpp"

namespace app {
namespace {

constexpr const char* kTarget = "oru-main";

std::optional<std::filesystem::path> webview_dir(shell::App& app, const std::string& label) {
  const auto& base = context(app).options.data_dir;
  if (!base) {
    ORU_WARN(kTarget, "error getting app_data_dir");
    return std::nullopt;
  }
  return *base / (label + "_webview");
}

// A show cancels every delayed close of that label scheduled before it.
void cancel_pending_close(shell::App& app, const std::string& label) {
  auto& ctx = context(app);
  std::lock_guard lock(ctx.close_mutex);
  ++ctx.show_epoch[label];
}

bool conversation_live(shell::App& app) {
  const auto& conversation = context(app).parts.conversation;
  return conversation && conversation->live();
}

// The fixed window of that label, or a new one made from `config` (with the Info line `absent`
// first); `created` says which. Always on the UI thread, which makes one look-up-or-create at a
// time, so a window is made once; a caller elsewhere waits for it holding no lock, so the UI
// thread never waits for one (a second launch's hand-off during set-up used to deadlock here).
// No deadline, as for every window creation: a caller that gave up would not learn of the window.
struct Found {
  std::shared_ptr<shell::Window> window;
  bool created = false;
};
core::Result<Found> find_or_create(shell::App& app, const char* label, const char* absent,
                                   std::function<shell::WindowConfig()> config) {
  return shell::wait_on_main<core::Result<Found>>(
      app.backend().on_main_thread(),
      [&app](std::function<void()> work) {
        app.backend().post(std::move(work));
        return true;
      },
      [&app] { return !app.exiting(); },
      std::function<core::Result<Found>()>([&app, label, absent, config]() -> core::Result<Found> {
        if (auto window = app.window(label)) return Found{window, false};
        ORU_INFO(kTarget, "{}", absent);
        ORU_TRY_ASSIGN(auto created, app.create_window(config()));
        return Found{created, true};
      }),
      std::nullopt);
}

// The two local pages differ only in these.
struct LocalPage {
  const char* label;
  const char* path;
  const char* absent; // logged before the window is made
};
constexpr LocalPage kQuickstartPage{kQuickstartLabel, "/",
                                    "quickstart window not present, showing it"};
constexpr LocalPage kOfflinePage{kOfflineLabel, "/offline",
                                 "offline window not present, creating it"};

shell::WindowConfig local_window_config(shell::App& app, const LocalPage& page, std::string title) {
  shell::WindowConfig c;
  c.label = page.label;
  c.url = std::string(shell::kLocalOrigin) + page.path;
  c.title = std::move(title);
  c.width = 800;
  c.height = 600;
  c.data_dir = webview_dir(app, c.label);
  c.navigation_origins = {shell::kLocalOrigin};
  return c;
}

core::Result<std::shared_ptr<shell::Window>>
show_local_window(shell::App& app, const LocalPage& page,
                  shell::WindowConfig (*config)(shell::App&)) {
  cancel_pending_close(app, page.label);
  ORU_TRY_ASSIGN(auto found, find_or_create(app, page.label, page.absent,
                                            [&app, config] { return config(app); }));
  if (found.created) return found.window;
  ORU_INFO(kTarget, "{} window present, showing it", page.label);
  if (auto s = found.window->show(); !s.ok())
    ORU_WARN(kTarget, "error showing {} window: {}", page.label, s.error());
  return found.window;
}

void close_window_after_delay(shell::App& app, const std::string& label, std::uint64_t epoch) {
  auto& ctx = context(app);
  {
    std::lock_guard lock(ctx.close_mutex);
    if (ctx.show_epoch[label] != epoch) return; // shown again since: it stays
  }
  auto window = app.window(label);
  if (!window) return;
  ORU_INFO(kTarget, "closing {} during close_window_soon", label);
  if (auto s = window->close(); !s.ok())
    ORU_WARN(kTarget, "error closing {} window: {}", label, s.error());
}

} // namespace

shell::WindowConfig main_window_config(shell::App& app) {
  auto& ctx = context(app);
  auto environment = cli_options(app).environment;
  shell::WindowConfig c;
  c.label = kMainLabel;
  c.url = app::conversation_url(ctx.options.endpoints, environment);
  c.title = std::string(config::kProductName);
  c.width = 1000;
  c.height = 670;
  c.min_size = std::pair{100.0, 100.0};
  c.data_dir = webview_dir(app, c.label);
  c.decorations = false;
  c.transparent = true;    // the web app draws its own rounded panel; no shadow either
  c.allow_autoplay = true; // a received track must play without a click
  c.reload_keys = true;    // the cure for a page that lost its playback (README)
  c.navigation_origins = navigation_origins(ctx.options.endpoints, environment);
  return c;
}

shell::WindowConfig quickstart_window_config(shell::App& app) {
  return local_window_config(app, kQuickstartPage, fmt::format("Setup {}", config::kProductName));
}

shell::WindowConfig offline_window_config(shell::App& app) {
  return local_window_config(app, kOfflinePage, fmt::format("{} is offline", config::kProductName));
}

namespace {

// Every showing starts the start-up placement, which acts once per run; nobody waits for it.
void start_placement(shell::App& app, const std::shared_ptr<shell::Window>& window) {
  auto positioner = context(app).positioner;
  if (!positioner) return;
  positioner->position_at_startup(std::make_shared<positioner::ShellMainWindow>(window));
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

core::Result<std::shared_ptr<shell::Window>> show_main_window(shell::App& app) {
  std::optional<positioner::Positioner::StartupGeometry> birth;
  if (auto positioner = context(app).positioner; positioner && !app.window(kMainLabel))
    birth = positioner->startup_geometry();
  ORU_TRY_ASSIGN(auto found, find_or_create(app, kMainLabel,
                                            "orupa window not present, creating it", [&app, birth] {
                                              auto c = main_window_config(app);
                                              if (birth) place_at_birth(c, *birth);
                                              return c;
                                            }));
  if (found.created) {
    start_placement(app, found.window);
    return found.window;
  }
  if (conversation_live(app)) {
    ORU_INFO(kTarget, "orupa window exists, not reloading during a live conversation");
  } else {
    ORU_INFO(kTarget, "orupa window exists, reloading");
    (void)found.window->reload();
  }
  ORU_INFO(kTarget, "showing orupa window");
  if (auto s = found.window->show(); !s.ok())
    ORU_WARN(kTarget, "error showing orupa window: {}", s.error());
  start_placement(app, found.window);
  return found.window;
}

core::Result<std::shared_ptr<shell::Window>> show_quickstart_window(shell::App& app) {
  return show_local_window(app, kQuickstartPage, quickstart_window_config);
}

core::Result<std::shared_ptr<shell::Window>> show_offline_window(shell::App& app) {
  return show_local_window(app, kOfflinePage, offline_window_config);
}

void close_window_soon(shell::App& app, const std::string& label) {
  auto& ctx = context(app);
  if (auto window = app.window(label)) {
    ORU_INFO(kTarget, "hiding {} during close_window_soon", label);
    if (auto s = window->hide(); !s.ok())
      ORU_WARN(kTarget, "error hiding {} window: {}", label, s.error());
  }
  std::uint64_t epoch;
  {
    std::lock_guard lock(ctx.close_mutex);
    epoch = ctx.show_epoch[label];
  }
  app.runtime().after(ctx.options.close_delay,
                      [&app, label, epoch] { close_window_after_delay(app, label, epoch); });
}

void close_main_window(shell::App& app) {
  auto& ctx = context(app);
  if (ctx.ending.exchange(true)) return;
  (void)app.emit("request_end_conversation", nullptr);
  app.runtime().after(ctx.options.exit_grace, [&app] {
    const auto& parts = context(app).parts;
    if (parts.recorder) parts.recorder->stop_all();
    if (parts.conversation) (void)parts.conversation->close();
    app.exit(0);
  });
}

void stop_from_outside(shell::App& app) {
  auto& ctx = context(app);
  if (ctx.ending.exchange(true)) return;
  // Off the UI thread, as close_main_window's: the close waits for the connection's own thread.
  app.runtime().spawn([&app] {
    auto& program = context(app);
    if (program.parts.recorder) program.parts.recorder->stop_all();
    if (program.parts.conversation) (void)program.parts.conversation->close();
    app.runtime().after(program.options.exit_grace, [&app] { app.exit(0); });
  });
}

void on_second_instance(shell::App& app, const shell::SecondInstance& second) {
  // A launch without an argument hands over an empty line: it only brings the window forward.
  std::string_view text = second.argv.empty() ? std::string_view() : second.argv.front();
  if (const auto& sign_in = context(app).sign_in) {
    sign_in->on_deep_link_request(signin::hand_over_line(text));
    return;
  }
  if (auto window = app.window(kMainLabel)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void handle_window_event(shell::App& app, const std::string& label,
                         const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  ORU_INFO(kTarget, "CloseRequested event for label {}", label);
  if (label != kMainLabel) return;
  if (app.window(kMainLabel))
    close_main_window(app);
  else
    ORU_WARN(kTarget, "error getting webview window with label: {}", label);
}

} // namespace app
