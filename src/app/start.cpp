#include "app/start.hpp"

#include "app/context.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "runtime/strand.hpp"

namespace app {
namespace {

bool run_start(shell::App& app) {
  auto& ctx = context(app);
  ORU_INFO("oru-main", "start_orupa called");
  close_window_soon(app, kQuickstartLabel);
  ORU_INFO("oru-main", "attempting to check if online");
  auto url = conversation_url(app);
  const bool online = online_check(url, ctx.options.online_check_timeout);
  // The check has loaded the HTTP library: the analytics sender's first request no longer
  // competes with the start-up for the loader.
  ctx.parts.analytics->start_sending();
  if (online) {
    track_event(app, "Velmo Online", shell::Json::object());
    close_window_soon(app, kOfflineLabel);
    ORU_INFO("oru-main", "we are online, creating orupa window");
    // A window that cannot be made leaves the user with nothing: say why.
    if (auto w = show_main_window(app); !w.ok())
      ORU_ERROR("oru-main", "error creating orupa window: {}", w.error());
    return true;
  }
  track_event(app, "Velmo Offline", shell::Json::object());
  ORU_INFO("oru-main", "we are offline");
  if (auto w = show_offline_window(app); !w.ok())
    ORU_ERROR("oru-main", "error creating offline window: {}", w.error());
  return false;
}

// Made at the first run asked for; its runs take one worker at a time, and the others stay free
// for every other command, the delayed closes and the exit grace.
std::shared_ptr<runtime::Strand> start_strand(shell::App& app) {
  auto& ctx = context(app);
  std::lock_guard lock(ctx.start_mutex);
  if (!ctx.start_strand)
    ctx.start_strand = runtime::Strand::make(
        [&app](std::function<void()> task) { app.runtime().spawn(std::move(task)); });
  return ctx.start_strand;
}

} // namespace

void start_orupa(shell::App& app, std::function<void(core::Result<bool> online)> done) {
  // Two runs at once would race each other's windows: a later one waits its turn.
  start_strand(app)->post([&app, done = std::move(done)] {
    core::Result<bool> outcome = false;
    try {
      outcome = run_start(app);
    } catch (const std::exception& e) {
      // The strand must go on: later runs are still owed their answers.
      ORU_ERROR("oru-main", "command start_orupa failed: {}", e.what());
      outcome = core::err(fmt::format("command start_orupa failed: {}", e.what()));
    }
    if (done) done(std::move(outcome));
  });
}

void start_orupa_on_startup(shell::App& app) {
  start_orupa(app, nullptr);
}

} // namespace app
