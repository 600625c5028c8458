#pragma once
// The geometry store on the application shell: made at assembly with its change events going to
// the pages (shell_change_sink), then loaded from its file and saved by its autosave thread once
// the set-up starts it.
#include "shell/app.hpp"
#include "store/store.hpp"

namespace store {

// The store's change events over the shell: each goes to every page as "store://change".
Store::ChangeSink shell_change_sink(shell::App& app);

// Loads the store from its file (a failure is logged and the store starts empty) and starts its
// autosave thread; a thread that cannot be started ends the application. The caller stops the
// autosave at exit with stop_and_save(), after the event loop has ended.
std::shared_ptr<Autosave> start_store(std::shared_ptr<Store> store,
                                      std::chrono::milliseconds period = kAutosavePeriod);

} // namespace store
