/*
 * Turns what a device offers into the figures of one capture. A device is found by name and its
 * ranges queried; select_config_range drops those that choose_rate_and_chunk cannot serve and
 * keeps the one nearest 48000 Hz. A rate and chunk length then feed make_capture_config, which
 * derives the frame counts. No state is kept between calls, and host errors are passed on as
 * results, except in has_output_config.
 */
#include "audio/config.hpp"

#include "audio/text.hpp"
#include "core/log.hpp"

#include <vector>

namespace audio {
namespace {

// The division truncates: 44100 Hz at 5 ms is 220 frames, not 220.5.
std::uint32_t frames(std::uint32_t rate, std::uint32_t ms) {
  return rate * ms / 1000;
}

// Both bounds are exclusive, so a chunk of exactly min or max frames is refused; without bounds
// any size passes.
bool fits(const std::optional<BufferSize>& b, std::uint32_t n) {
  return !b || (b->min < n && n < b->max);
}

std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : b - a;
}

} // namespace

// The rate outranks the chunk length: with bounds 500 to 2000, 48000 Hz fails at 10 ms (480
// frames) but is taken at 20 ms (960) before 24000 Hz is tried.
std::optional<RateAndChunk> choose_rate_and_chunk(const ConfigRange& range) {
  for (auto r : kOpusSampleRates) {
    if (r < range.min_sample_rate || r > range.max_sample_rate) continue;
    for (auto m : kChunkDurationsMs) {
      if (fits(range.buffer_size, frames(r, m))) return RateAndChunk{r, m};
    }
  }
  // An inverted range matches no Opus rate above, but would otherwise get its maximum here.
  if (range.min_sample_rate > range.max_sample_rate) return std::nullopt;
  const auto max = range.max_sample_rate;
  if (!range.buffer_size) return RateAndChunk{max, 10};
  for (auto m : kChunkDurationsMs) {
    if (fits(range.buffer_size, frames(max, m))) return RateAndChunk{max, m};
  }
  return std::nullopt;
}

Result<ConfigRange> select_config_range(std::span<const ConfigRange> inputs,
                                        std::span<const ConfigRange> outputs, bool include_output) {
  std::vector<ConfigRange> candidates(inputs.begin(), inputs.end());
  if (include_output) candidates.insert(candidates.end(), outputs.begin(), outputs.end());
  std::optional<ConfigRange> best;
  std::uint32_t best_key = 0;
  for (const auto& c : candidates) {
    // A range without channels cannot be captured at all.
    bool acceptable = c.channels > 0 && c.sample_format == SampleFormat::F32 &&
                      choose_rate_and_chunk(c).has_value();
    if (!acceptable) {
      if (c.channels <= 5) {
        ORU_WARN("oru-audio",
                 "Invalid input config! Channels: {}, sample_format: {}, whole config: {}",
                 c.channels, short_name(c.sample_format), describe(c));
      }
      continue;
    }
    // Measured from the range's maximum, not from the rate chosen within it. On a tie the earlier
    // candidate stays, so inputs win over outputs.
    auto key = abs_diff(c.max_sample_rate, 48000);
    if (!best || key < best_key) {
      best = c;
      best_key = key;
    }
  }
  if (!best) return core::err("No valid input config");
  return *best;
}

// For example, 44100 gives 48000, and 20000, equally far from 24000 and 16000, gives 24000.
std::uint32_t opus_rate_for(std::uint32_t input_sample_rate) {
  std::uint32_t best = kOpusSampleRates[0];
  for (auto r : kOpusSampleRates) {
    if (abs_diff(r, input_sample_rate) < abs_diff(best, input_sample_rate)) best = r;
  }
  return best;
}

CaptureConfig make_capture_config(std::uint32_t input_sample_rate, std::uint16_t channels,
                                  std::uint32_t chunk_ms) {
  CaptureConfig c;
  c.input_sample_rate = input_sample_rate;
  c.channels = channels;
  c.chunk_ms = chunk_ms;
  c.frames_per_chunk = frames(input_sample_rate, chunk_ms);
  c.opus_sample_rate = opus_rate_for(input_sample_rate);
  // Doubled for stereo whatever the input's channel count: 44100 Hz at 10 ms reads 441 frames and
  // yields 960 samples at 48000 Hz.
  c.opus_frame_samples = 2 * static_cast<std::size_t>(frames(c.opus_sample_rate, chunk_ms));
  return c;
}

// 441 frames become 440; fewer than 4 become 0.
std::uint32_t stream_buffer_frames(std::size_t frames_per_chunk) {
  return static_cast<std::uint32_t>(frames_per_chunk / 4 * 4);
}

Result<std::unique_ptr<Device>> find_device_by_name(Host& host, const std::string& name) {
  auto devices = host.devices();
  if (!devices) return core::err(devices.error());
  for (auto& d : *devices) {
    auto n = d->name();
    // A device whose name cannot be read answers to "no-name". The first match is moved out of the
    // list to the caller.
    if ((n ? *n : std::string("no-name")) == name) return std::move(d);
  }
  return core::err("No device with name: " + debug_quote(name));
}

Result<bool> is_output_device(Host& host, const std::string& name) {
  auto device = find_device_by_name(host, name);
  if (!device) return core::err(device.error());
  auto outputs = (*device)->output_configs();
  if (!outputs) return core::err(outputs.error());
  return !outputs->empty();
}

// A failed query counts as no output, whereas is_output_device returns the error.
bool has_output_config(const Device& device) {
  auto outputs = device.output_configs();
  return outputs && !outputs->empty();
}

Result<ConfigRange> select_input_config(const Device& device, bool include_output) {
  auto inputs = device.input_configs();
  if (!inputs) return core::err(inputs.error());
  auto outputs = device.output_configs();
  // Fails the selection even when include_output is false.
  if (!outputs) return core::err(outputs.error());
  return select_config_range(*inputs, *outputs, include_output);
}

} // namespace audio
