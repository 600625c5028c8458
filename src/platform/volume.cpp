#include "platform/volume.hpp"

#include <algorithm>
#include <cmath>

namespace platform {

core::Result<float> get_volume(MasterControl& control) {
  auto state = control.read();
  if (!state.ok()) return core::err(state.error());
  if (state->muted) return 0.0f;
  return std::clamp(state->level, 0.0f, 1.0f);
}

core::Status set_volume(MasterControl& control, float volume) {
  // Refused whole: a half-applied request (unmuted, level kept) would answer nothing useful.
  if (!(volume >= 0.0f && volume <= 1.0f)) return core::err(kVolumeOutOfRange);
  std::optional<bool> mute;
  if (volume > 0) mute = false;
  return control.write(mute, volume);
}

} // namespace platform
