#pragma once
// Start-up of the geometry store: registered with the application as managed state
// (std::shared_ptr<store::Store>), loaded from its file, and saved by its autosave thread.
#include "shell/app.hpp"
#include "store/store.hpp"

namespace store {

// Loads "<data_dir>/orupa.store" (a failure is logged and the store starts empty), registers the
// store and starts its autosave thread; a thread that cannot be started ends the application.
// The caller stops the autosave at exit with stop_and_save(), after the event loop has ended.
std::shared_ptr<Autosave> setup_store(shell::App& app,
                                      std::optional<std::filesystem::path> data_dir,
                                      std::chrono::milliseconds period = kAutosavePeriod);

} // namespace store
