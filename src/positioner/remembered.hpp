#pragma once
// The remembered record in the store's memory, under "positioner_state".
#include "positioner/geometry.hpp"
#include "store/store.hpp"

namespace positioner {

// None when the key is absent or its value is not a readable record; never reads the file.
std::optional<SavedPositionerState> load_saved_positioner_state(const store::Store& store);
// Replaces the value and sends the store's change event; the error is the event's.
core::Status store_saved_positioner_state(store::Store& store, const SavedPositionerState& state);

} // namespace positioner
