#pragma once
// The pool's ports over the application shell, and what the assembly's hooks hand the pool of
// each auxiliary window's events and its page's listening.
#include "aux_windows/pool.hpp"
#include "shell/app.hpp"

namespace aux_windows {

// The pool's ports over the shell: its windows (an auxiliary window's profile under
// `app_data_dir`), emits, page listening and delivery, its run time's tasks and its UI thread.
Ports shell_ports(shell::App& app, std::optional<std::filesystem::path> app_data_dir);

// The index of a label "aux-{n}" (1 ... 255), or nullopt for any other window.
std::optional<std::uint8_t> index_of(const std::string& label);

// A run event and a page's listening as the pool hears them: an auxiliary window's events, and its
// own page's beginning to listen for "aux_window_set", reach the pool (while there is one); the
// rest is ignored. Each only queues an operation.
void hear_run_event(const std::weak_ptr<AuxPool>& pool, const shell::RunEvent& event);
void hear_page_listening(const std::weak_ptr<AuxPool>& pool,
                         const shell::App::PageListening& change);

} // namespace aux_windows
