#pragma once
// Playback of a received Opus track on the default output device, one thread per track.
// Threads: play_remote_track (audio/api.hpp) checks the track and returns without asking the
// sound server (it runs on a GStreamer streaming thread); the thread it starts chooses the
// output device and configuration, logs why it cannot play the track if so, belongs to the
// stream table's ThreadRegistry and is joined at shutdown.
#include "audio/host.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace audio {

inline constexpr std::size_t kPlaybackQueueLimit = 524288; // samples
// Bad packets are concealed; this many in a row end the playback.
inline constexpr int kMaxBadPacketsInARow = 10;

// Same channel count, 32-bit float, maximum rate closest to the track's (earlier wins ties).
// Error: "No valid output config".
Result<ConfigRange> closest_output_config(std::span<const ConfigRange> ranges,
                                          std::uint16_t channels, std::uint32_t clock_rate);
// The range's maximum rate when the clock rate lies outside the range, else none.
std::optional<std::uint32_t> resample_target(const ConfigRange& range, std::uint32_t clock_rate);

} // namespace audio
