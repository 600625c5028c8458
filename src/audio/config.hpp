#pragma once
// Choosing how a device is captured: the device by name, the configuration range, the input
// rate and chunk length, the Opus rate. Pure functions where possible; the rest ask the host
// afresh on every call (nothing is cached).
#include "audio/host.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace audio {

inline constexpr std::array<std::uint32_t, 5> kOpusSampleRates{48000, 24000, 16000, 12000, 8000};
inline constexpr std::array<std::uint32_t, 5> kChunkDurationsMs{10, 20, 5, 40, 60};

struct RateAndChunk {
  std::uint32_t sample_rate = 0;
  std::uint32_t chunk_ms = 0;
  bool operator==(const RateAndChunk&) const = default;
};

// The figures of one capture, worked out once when it starts.
struct CaptureConfig {
  std::uint32_t input_sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t chunk_ms = 0;
  std::size_t frames_per_chunk = 0; // input_sample_rate * chunk_ms / 1000
  std::uint32_t opus_sample_rate = 0;
  std::size_t opus_frame_samples = 0; // interleaved stereo samples of one chunk at the Opus rate
  bool operator==(const CaptureConfig&) const = default;
};

std::optional<RateAndChunk> choose_rate_and_chunk(const ConfigRange& range);

// The selection over already-queried ranges (pure). Rejected ranges with at most 5 channels are
// logged. Error: "No valid input config".
Result<ConfigRange> select_config_range(std::span<const ConfigRange> inputs,
                                        std::span<const ConfigRange> outputs, bool include_output);

// The nearest entry of kOpusSampleRates; ties go to the earlier (higher) entry.
std::uint32_t opus_rate_for(std::uint32_t input_sample_rate);
CaptureConfig make_capture_config(std::uint32_t input_sample_rate, std::uint16_t channels,
                                  std::uint32_t chunk_ms);
// The stream buffer asked of the device: the largest multiple of 4 frames not above J.
std::uint32_t stream_buffer_frames(std::size_t frames_per_chunk);

// Device queries. Errors are the host's texts, or "No device with name: {:?}".
Result<std::unique_ptr<Device>> find_device_by_name(Host& host, const std::string& name);
Result<bool> is_output_device(Host& host, const std::string& name);
bool has_output_config(const Device& device);
// Both queries are always made, also when the output ranges are then discarded.
Result<ConfigRange> select_input_config(const Device& device, bool include_output);

} // namespace audio
