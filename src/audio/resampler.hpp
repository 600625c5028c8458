#pragma once
// Rate conversion over libsoxr (low-quality preset: about 0.5 ms delay and an even output
// cadence). Interleaved 32-bit floats in and out.
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct soxr;

namespace audio {

// A streaming converter: every pushed frame comes out, after the converter's delay.
class Resampler {
public:
  static core::Result<std::unique_ptr<Resampler>>
  create(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t channels);
  ~Resampler();
  // Appends the converted frames of `in` to `out`.
  core::Status process(std::span<const float> in, std::vector<float>& out);
  std::uint16_t channels() const { return channels_; }

private:
  Resampler(soxr* s, double ratio, std::uint16_t channels)
      : s_(s), ratio_(ratio), channels_(channels) {}
  soxr* s_;
  double ratio_;
  std::uint16_t channels_;
  std::vector<float> scratch_;
};

// Takes chunks of any number of frames and hands out frames of exactly `frame_frames` each from
// a FIFO, so that every input rate yields whole Opus frames (0, 1 or 2 per chunk).
class FrameResampler {
public:
  static core::Result<std::unique_ptr<FrameResampler>> create(std::uint32_t in_rate,
                                                              std::uint32_t out_rate,
                                                              std::uint16_t channels,
                                                              std::size_t frame_frames);
  core::Status push(std::span<const float> in);
  // Fills `frame` with the next whole frame; false when fewer are queued.
  bool pop(std::vector<float>& frame);
  std::size_t queued_frames() const { return (fifo_.size() - head_) / channels_; }

private:
  FrameResampler(std::unique_ptr<Resampler> r, std::uint16_t channels, std::size_t frame_frames)
      : r_(std::move(r)), channels_(channels), frame_frames_(frame_frames) {}
  std::unique_ptr<Resampler> r_;
  std::uint16_t channels_;
  std::size_t frame_frames_;
  std::vector<float> fifo_;
  std::size_t head_ = 0;
};

} // namespace audio
