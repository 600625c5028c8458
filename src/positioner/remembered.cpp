/*
 * Reads and writes the remembered geometry as JSON under one store key, treating a failed or empty
 * lookup and a malformed value alike as no record.
 */
#include "positioner/remembered.hpp"

namespace positioner {

std::optional<SavedPositionerState> load_saved_positioner_state(const store::Store& store) {
  auto value = store.get(kStoreKey);
  if (!value || !*value) return std::nullopt;
  auto record = read_saved_positioner_state(**value);
  if (!record) return std::nullopt;
  return *record;
}

core::Status store_saved_positioner_state(store::Store& store, const SavedPositionerState& state) {
  return store.insert(kStoreKey, to_json(state));
}

} // namespace positioner
