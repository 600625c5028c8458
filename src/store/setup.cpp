/*
 * Connects the store to the shell for change events, and runs its load before its periodic saving.
 */
#include "store/setup.hpp"

#include "core/log.hpp"

#include <system_error>

namespace store {

Store::ChangeSink shell_change_sink(shell::App& app) {
  // Holds `app` by reference, so it must outlive the store that keeps this sink.
  return [&app](const std::string& payload) { return app.emit_text(kChangeEvent, payload); };
}

std::shared_ptr<Autosave> start_store(std::shared_ptr<Store> store,
                                      std::chrono::milliseconds period) {
  // Must finish before Autosave exists: its thread saves at once, and would replace the file with
  // a still empty map.
  if (auto loaded = store->load(); !loaded)
    ORU_WARN("oru-main",
             "Failed to load store \"{}\" from disk: {}. Falling back to default values.",
             kFileName, loaded.error());
  try {
    return std::make_shared<Autosave>(std::move(store), period, [](const core::Status& saved) {
      if (!saved) ORU_WARN("oru-store", "failed to save state to disk: {}", saved.error());
    });
  } catch (const std::system_error&) {
    shell::App::fatal("failed to spawn thread");
  }
}

} // namespace store
