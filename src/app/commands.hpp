#pragma once
// The program's 22 commands as web content invokes them. Synchronous ones are answered before
// the dispatcher returns; asynchronous ones run as one task each on the run time; "start_orupa"
// waits in the start routine's queue (start.hpp), "open_aux_window" and
// "close_aux_window_by_id" in the pool's (aux_windows/pool.hpp); the ones that talk to the sound
// server (get_volume, set_volume) wait their turn on one volume worker and are answered from it, in
// the order asked. Every known command is answered exactly once, with the Result<Json> of its
// handler, a row of the one command table (shell/command_table.hpp).
//
// Threads: the dispatcher runs on the UI thread (the backend's main thread), and so do the
// synchronous bodies: they must not block. Asynchronous bodies may block their task.
#include "shell/app.hpp"

#include <string_view>
#include <vector>

namespace app {

// The invoke handler. True when the name is one of the 22 (matched exactly, byte for byte);
// false otherwise, with the invocation left unanswered for the shell to reject.
bool command_dispatcher(shell::App& app, shell::Invocation&& invocation);

const std::vector<std::string_view>& command_names();

} // namespace app
