#pragma once
// The master volume of the default output device, as web content reads and sets it: a scalar
// from 0 to 1, 0 while the output is muted.
#include "core/result.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace platform {

inline constexpr const char* kNoMasterSession = "no master session found";
inline constexpr const char* kVolumeOutOfRange = "volume must be between 0 and 1";

struct MasterState {
  float level = 0; // 0..1
  bool muted = false;
};

// The default output device's master control. Every call finds the device afresh.
class MasterControl {
public:
  virtual ~MasterControl() = default;
  // kNoMasterSession when there is no sound server or no default output device.
  virtual core::Result<MasterState> read() = 0;
  // Sets the mute flag first when `mute` is given, then `level` (0..1) as the loudest channel's,
  // the others scaled with it so that the balance stays.
  virtual core::Status write(std::optional<bool> mute, float level) = 0;
};

// The PulseAudio default sink. Each call opens its own connection and gives up when `deadline`
// has passed, so a stalled server cannot hold the caller (the event-loop thread) for long.
std::shared_ptr<MasterControl>
make_pulse_master_control(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

// Body of "get_volume": the level, or exactly 0 while muted.
core::Result<float> get_volume(MasterControl& control);
// Body of "set_volume": a volume outside 0..1 is refused and changes nothing; a positive volume
// clears the mute flag, 0 leaves it as it is (setting 0 does not mute, a muted output stays muted).
core::Status set_volume(MasterControl& control, float volume);

} // namespace platform
