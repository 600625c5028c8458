#pragma once
// The start routine: an online check of the web app's URL, then the main window (online) or the
// offline window (offline).
//
// Threads: runs are queued on a strand and run one at a time, in the order asked, each on a
// run-time task; only the run under way holds a worker (up to the online check's time-out).
// Asking never blocks.
#include "analytics/analytics.hpp"
#include "app/options.hpp"
#include "app/windows.hpp"
#include "core/result.hpp"
#include "runtime/strand.hpp"
#include "shell/window.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace shell {
class App;
}

namespace app {

// Online as soon as a response head arrives, whatever its status; offline when none arrives within
// `timeout` (refused, unresolvable, TLS failure, stalled), with why not in words for the log ("the
// server's name does not resolve: ..."). Blocks the calling task; `given_up`, polled while it
// waits, ends the check early.
struct Reachability {
  bool online = false;
  std::string why_not;
};
Reachability check_reachable(const std::string& url, std::chrono::milliseconds timeout,
                             const std::function<bool()>& given_up = {});

// What the start routine is given of the program.
struct StartPorts {
  // Starts a task on the run time, without waiting for it: each run is one such task.
  std::function<void(std::function<void()>)> spawn;
  // The fixed windows' calls (Windows), from the run's task: the delayed close of a window, and
  // the showing of the main and of the offline window.
  std::function<void(const std::string& label)> close_window_soon;
  std::function<core::Result<std::shared_ptr<shell::Window>>()> show_main_window;
  std::function<core::Result<std::shared_ptr<shell::Window>>()> show_offline_window;
  // True once the program is ending: the check under way gives up, and its run shows nothing.
  std::function<bool()> ending;
};

// The ports over the shell and the fixed windows, as the program hands them.
StartPorts start_ports(shell::App& app, Windows& windows);

class StartRoutine {
public:
  // `options`: the web app's URL (the endpoints and the command line's environment) and the
  // check's time-out (the program's options, which outlive this). `analytics`: the outcome's
  // event, and its sender released once the check has loaded the HTTP library.
  StartRoutine(StartPorts ports, const Options& options,
               std::shared_ptr<analytics::Tracker> analytics);

  // Body of "start_orupa": queues one run behind those already asked for; `done` gets its
  // outcome once it has run (true in the online branch, false in the offline one; an error when
  // the run threw), on the run's task. At start-up `done` is null: nobody to answer.
  void start(std::function<void(core::Result<bool> online)> done);
  // The same, only when no run is queued or under way: false, and nothing queued, otherwise. For
  // callers that ask again and again (the tray without a main window), not for one that is owed
  // an answer.
  bool start_if_idle(std::function<void(core::Result<bool> online)> done);

private:
  bool run_start();
  void queue(std::function<void(core::Result<bool> online)> done);

  const StartPorts ports_;
  const Options& options_;
  std::shared_ptr<analytics::Tracker> analytics_;
  std::shared_ptr<runtime::Strand> strand_; // the runs asked for, one at a time
  std::atomic<int> runs_{0};                // queued or under way
  // Why the last run found the service unreachable ("" after an online one); the strand's runs
  // alone touch it.
  std::string last_offline_cause_;
};

} // namespace app
