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
#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace app {

// True as soon as a response head arrives, whatever its status; false when none arrives within
// `timeout` (refused, unresolvable, TLS failure, stalled). Blocks the calling task.
bool online_check(const std::string& url, std::chrono::milliseconds timeout);

class StartRoutine {
public:
  // `options`: the web app's URL (the endpoints and the command line's environment) and the
  // check's time-out (the program's options, which outlive this). `analytics`: the outcome's
  // event, and its sender released once the check has loaded the HTTP library.
  StartRoutine(runtime::Runtime& runtime, const Options& options, Windows& windows,
               std::shared_ptr<analytics::Tracker> analytics);

  // Body of "start_orupa": queues one run behind those already asked for; `done` gets its
  // outcome once it has run (true in the online branch, false in the offline one; an error when
  // the run threw), on the run's task. At start-up `done` is null: nobody to answer.
  void start(std::function<void(core::Result<bool> online)> done);

private:
  bool run_start();

  const Options& options_;
  Windows& windows_;
  std::shared_ptr<analytics::Tracker> analytics_;
  std::shared_ptr<runtime::Strand> strand_; // the runs asked for, one at a time
};

} // namespace app
