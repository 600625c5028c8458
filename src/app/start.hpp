#pragma once
// The start routine: an online check of the web app's URL, then the main window (online) or the
// offline window (offline).
#include "shell/app.hpp"

#include <chrono>
#include <string>

namespace app {

// True as soon as a response head arrives, whatever its status; false when none arrives within
// `timeout` (refused, unresolvable, TLS failure, stalled). Blocks the calling task.
bool online_check(const std::string& url, std::chrono::milliseconds timeout);

// Body of "start_orupa": true in the online branch, false in the offline one. Runs are one at a
// time: a second run waits for the first to finish.
bool start_orupa(shell::App& app);

// The same steps at start-up, with nobody to answer.
void start_orupa_on_startup(shell::App& app);

} // namespace app
