#pragma once
// The start routine: an online check of the web app's URL, then the main window (online) or the
// offline window (offline).
//
// Threads: runs are queued on a strand and run one at a time, in the order asked, each on a
// run-time task; only the run under way holds a worker (up to the online check's time-out).
// Asking never blocks.
#include "core/result.hpp"
#include "shell/app.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace app {

// True as soon as a response head arrives, whatever its status; false when none arrives within
// `timeout` (refused, unresolvable, TLS failure, stalled). Blocks the calling task.
bool online_check(const std::string& url, std::chrono::milliseconds timeout);

// Body of "start_orupa": queues one run behind those already asked for; `done` gets its outcome
// once it has run (true in the online branch, false in the offline one; an error when the run
// threw), on the run's task.
void start_orupa(shell::App& app, std::function<void(core::Result<bool> online)> done);

// The same steps at start-up, with nobody to answer.
void start_orupa_on_startup(shell::App& app);

} // namespace app
