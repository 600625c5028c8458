#pragma once
// Sample conversions of the capture path: level, stereo, the raw dump's 16-bit form, and the
// regrouping of device buffers into fixed chunks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace audio {

// Root mean square over every sample (all channels), accumulated in single precision.
float chunk_level(std::span<const float> samples);

// channels 1: each sample twice; 3 or more: channels 0 and 1 of each frame; 0 or 2: empty.
void to_stereo(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out);

// x * 32767 in single precision, clamped to -32768..32767, truncated toward zero; NaN gives 0.
std::int16_t dump_sample(float x);
// Appends the little-endian 16-bit form of every sample to `out`.
void append_dump_bytes(std::span<const float> samples, std::vector<std::uint8_t>& out);

// Cuts a stream of buffers of any length into chunks of exactly `chunk_samples` consecutive
// samples. A chunk that becomes full exactly at the end of a buffer goes out when the next
// buffer arrives (even an empty one); a partial chunk is never sent. The emitted chunk is the
// bufferer's own: it is valid only during the call.
class Bufferer {
public:
  using Emit = std::function<void(const std::vector<float>&)>;
  explicit Bufferer(std::size_t chunk_samples);
  void push(std::span<const float> buffer, const Emit& emit);
  std::size_t held() const { return held_; }

private:
  std::vector<float> chunk_;
  std::size_t held_ = 0;
};

// Gathers device buffers on their way to a Bufferer of the same chunk length, so that they
// travel as one buffer exactly when the bufferer would emit a chunk on the latest of them: the
// bufferer then wakes once per chunk instead of once per device buffer, and every chunk still
// goes out on the same device buffer, with the same samples, as without gathering. It follows
// the bufferer's fill level by arithmetic alone.
class Gatherer {
public:
  explicit Gatherer(std::size_t chunk_samples) : n_(chunk_samples) {}
  // Appends `buffer` to `gathered`; true when `gathered` is to be handed on now, after which the
  // caller starts a new, empty one.
  bool push(std::span<const float> buffer, std::vector<float>& gathered);

private:
  std::size_t n_;
  std::size_t held_ = 0; // what the bufferer holds once it has every buffer handed on
};

} // namespace audio
