/*
 * Turns chunks of interleaved samples into Opus packets. encode brings a chunk to two channels,
 * passes it through the resampler when the rates differ, and gives each resulting frame to
 * encode_frame, which calls on_packet. The Opus encoder and the resampler carry state from one
 * call to the next, so chunks must arrive in capture order.
 */
#include "audio/encoder.hpp"

#include "audio/convert.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

namespace audio {

core::Result<std::unique_ptr<ChunkEncoder>> ChunkEncoder::create(const CaptureConfig& config) {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(config.opus_sample_rate), 2,
                                       OPUS_APPLICATION_VOIP, &error);
  if (!e) return core::err(fmt::format("Failed to create opus encoder: {}", opus_strerror(error)));
  // The object owns e from here on, so a resampler error below still destroys the encoder.
  std::unique_ptr<ChunkEncoder> ce(new ChunkEncoder(config, e));
  ce->stereo_.reserve(config.frames_per_chunk * 2);
  ce->input_.reserve(config.opus_frame_samples);
  ce->packet_.resize(config.opus_frame_samples);
  if (config.input_sample_rate != config.opus_sample_rate) {
    auto r = FrameResampler::create(config.input_sample_rate, config.opus_sample_rate, 2,
                                    config.opus_frame_samples / 2);
    if (!r) return core::err(r.error());
    ce->resampler_ = std::move(r).value();
  }
  return ce;
}

ChunkEncoder::~ChunkEncoder() {
  opus_encoder_destroy(enc_);
}

core::Status ChunkEncoder::encode(std::span<const float> chunk, const OnPacket& on_packet) {
  std::span<const float> stereo = chunk;
  if (config_.channels != 2) {
    to_stereo(chunk, config_.channels, stereo_);
    stereo = stereo_;
  }
  if (!resampler_) {
    // The whole chunk becomes one Opus frame here, so its length must be one that Opus accepts,
    // such as 960 samples per channel at 48 kHz (20 ms).
    input_.assign(stereo.begin(), stereo.end());
    return encode_frame(input_, on_packet);
  }
  if (auto s = resampler_->push(stereo); !s) return core::err("Resampler failed " + s.error());
  while (resampler_->pop(input_)) {
    if (auto s = encode_frame(input_, on_packet); !s) return s;
  }
  return {};
}

core::Status ChunkEncoder::encode_frame(std::span<const float> stereo, const OnPacket& on_packet) {
  const std::size_t n = stereo.size();
  if (packet_.size() < n) packet_.resize(n);
  // Opus counts samples per channel, hence n / 2, while n also caps the packet's bytes: 1920
  // floats are 960 per channel and at most 1920 bytes.
  opus_int32 len = opus_encode_float(enc_, stereo.data(), static_cast<int>(n / 2), packet_.data(),
                                     static_cast<opus_int32>(n));
  if (len < 0) {
    return core::err(
        fmt::format("error in encode_vec_float: {} for length {}", opus_strerror(len), n));
  }
  on_packet(std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(len)));
  return {};
}

} // namespace audio
