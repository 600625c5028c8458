#include "app/start.hpp"

#include "core/log.hpp"
#include "runtime/strand.hpp"
#include "shell/app.hpp"

namespace app {

StartPorts start_ports(shell::App& app, Windows& windows) {
  return {
      .spawn = app.spawner(),
      .close_window_soon =
          [&windows](const std::string& label) { windows.close_window_soon(label); },
      .show_main_window = [&windows] { return windows.show_main_window(); },
      .show_offline_window = [&windows] { return windows.show_offline_window(); },
      .ending = [&app] { return app.exiting(); },
  };
}

StartRoutine::StartRoutine(StartPorts ports, const Options& options,
                           std::shared_ptr<analytics::Tracker> analytics)
    : ports_(std::move(ports)), options_(options), analytics_(std::move(analytics)),
      // One worker at a time: the others stay free for every other command, the delayed closes
      // and the exit grace.
      strand_(runtime::Strand::make(ports_.spawn)) {}

bool StartRoutine::run_start() {
  ORU_INFO("oru-main", "start_orupa called");
  ports_.close_window_soon(kQuickstartLabel);
  ORU_INFO("oru-main", "attempting to check if online");
  // The command line read afresh (warnings included), as every reader of the options does.
  auto url = conversation_url(options_.endpoints, read_cli_options(options_.args).environment);
  const auto reached = check_reachable(url, options_.online_check_timeout, ports_.ending);
  // A quit must not wait out the check, nor find a window made behind it.
  if (ports_.ending && ports_.ending()) {
    ORU_INFO("oru-main", "the program is ending: no window after the online check");
    return false;
  }
  // The check has loaded the HTTP library: the analytics sender's first request no longer
  // competes with the start-up for the loader.
  analytics_->start_sending();
  if (reached.online) {
    analytics_->track_event("Velmo Online", shell::Json::object());
    ports_.close_window_soon(kOfflineLabel);
    last_offline_cause_.clear();
    ORU_INFO("oru-main", "we are online, creating orupa window");
    // A window that cannot be made leaves the user with nothing: say why.
    if (auto w = ports_.show_main_window(); !w.ok())
      ORU_ERROR("oru-main", "error creating orupa window: {}", w.error());
    return true;
  }
  analytics_->track_event("Velmo Offline", shell::Json::object());
  ORU_INFO("oru-main", "we are offline");
  // The offline page asks again and again: the cause is said when it changes, not each time.
  if (reached.why_not != last_offline_cause_)
    ORU_WARN("oru-main", "offline because {}", reached.why_not);
  last_offline_cause_ = reached.why_not;
  if (auto w = ports_.show_offline_window(); !w.ok())
    ORU_ERROR("oru-main", "error creating offline window: {}", w.error());
  return false;
}

void StartRoutine::start(std::function<void(core::Result<bool> online)> done) {
  ++runs_;
  queue(std::move(done));
}

bool StartRoutine::start_if_idle(std::function<void(core::Result<bool> online)> done) {
  int none = 0;
  if (!runs_.compare_exchange_strong(none, 1)) return false;
  queue(std::move(done));
  return true;
}

void StartRoutine::queue(std::function<void(core::Result<bool> online)> done) {
  // Two runs at once would race each other's windows: a later one waits its turn.
  strand_->post([this, done = std::move(done)] {
    core::Result<bool> outcome = false;
    try {
      outcome = run_start();
    } catch (const std::exception& e) {
      // The strand must go on: later runs are still owed their answers.
      ORU_ERROR("oru-main", "command start_orupa failed: {}", e.what());
      outcome = core::err(fmt::format("command start_orupa failed: {}", e.what()));
    }
    --runs_;
    if (done) done(std::move(outcome));
  });
}

} // namespace app
