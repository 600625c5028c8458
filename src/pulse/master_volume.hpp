#pragma once
// The master volume on PulseAudio: the default sink, on one connection kept open between calls
// (reopened after a failure).
#include "platform/master_volume.hpp"

#include <chrono>
#include <memory>

namespace pulse {

// Each call gives up when `deadline` has passed, so a stalled server holds its caller for no
// longer than that.
std::shared_ptr<platform::MasterVolume>
make_master_volume(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

} // namespace pulse
