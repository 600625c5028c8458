/*
 * Converts interleaved float audio between sample rates with libsoxr and cuts the result into
 * frames of a fixed size. Resampler::process appends its output to the vector it is given;
 * FrameResampler passes its own FIFO there, and pop() reads from the front of it. Both keep state
 * between calls, so one instance serves one stream, with its chunks in order.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <soxr.h>

namespace audio {

core::Result<std::unique_ptr<Resampler>>
Resampler::create(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t channels) {
  if (in_rate == 0 || out_rate == 0) return core::err("resampler rate must not be 0");
  if (channels == 0) return core::err("resampler channel count must not be 0");
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_LQ, 0);
  // Small transform sizes: when downsampling, the default ones release output in bursts of
  // two or three Opus frames every few chunks; these keep it within a frame of even.
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  rt.log2_min_dft_size = 6;
  rt.log2_large_dft_size = 8;
  soxr_t s = soxr_create(in_rate, out_rate, channels, &error, &io, &q, &rt);
  if (!s) return core::err(std::string("soxr_create failed: ") + (error ? error : "unknown"));
  return std::unique_ptr<Resampler>(
      new Resampler(s, static_cast<double>(out_rate) / in_rate, channels));
}

Resampler::~Resampler() {
  soxr_delete(s_);
}

core::Status Resampler::process(std::span<const float> in, std::vector<float>& out) {
  const std::size_t in_frames = in.size() / channels_;
  std::size_t consumed = 0;
  // soxr may leave input unconsumed when the output buffer is full; loop until it took all.
  const std::size_t room = static_cast<std::size_t>(std::ceil(in_frames * ratio_)) + 64;
  // The expected output plus 64 spare frames, times the channels: 960 frames from 48000 to 24000
  // Hz give 480 + 64 = 544 frames.
  scratch_.resize(room * channels_);
  do {
    std::size_t idone = 0, odone = 0;
    soxr_error_t e = soxr_process(s_, in.data() + consumed * channels_, in_frames - consumed,
                                  &idone, scratch_.data(), room, &odone);
    if (e) return core::err(std::string("soxr_process failed: ") + e);
    out.insert(out.end(), scratch_.begin(),
               scratch_.begin() + static_cast<std::ptrdiff_t>(odone * channels_));
    consumed += idone;
    // Without progress on either side the loop ends here instead of spinning.
    if (idone == 0 && odone == 0) break;
  } while (consumed < in_frames);
  return {};
}

core::Result<std::unique_ptr<FrameResampler>> FrameResampler::create(std::uint32_t in_rate,
                                                                     std::uint32_t out_rate,
                                                                     std::uint16_t channels,
                                                                     std::size_t frame_frames) {
  // With a size of 0, pop() would succeed forever, even on an empty FIFO.
  if (frame_frames == 0) return core::err("resampler frame size must not be 0");
  auto r = Resampler::create(in_rate, out_rate, channels);
  if (!r) return core::err(r.error());
  return std::unique_ptr<FrameResampler>(
      new FrameResampler(std::move(r).value(), channels, frame_frames));
}

core::Status FrameResampler::push(std::span<const float> in) {
  // Drops the consumed front only once it makes up half of the FIFO, which saves shifting the rest
  // on each push: 960 of 2000 stays, 1000 of 2000 is erased.
  if (head_ > 0 && head_ * 2 >= fifo_.size()) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return r_->process(in, fifo_);
}

// One push may complete several frames, so draining takes calls until false; a remainder waits for
// the next push. head_ moves only after the length check, so the subtraction cannot wrap.
bool FrameResampler::pop(std::vector<float>& frame) {
  const std::size_t n = frame_frames_ * channels_;
  if (fifo_.size() - head_ < n) return false;
  frame.assign(fifo_.begin() + static_cast<std::ptrdiff_t>(head_),
               fifo_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
  head_ += n;
  return true;
}

} // namespace audio
