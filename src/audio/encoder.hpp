#pragma once
// One capture's chunk-to-packet conversion: stereo, rate conversion to the Opus rate, Opus.
// libopus is used as specified: stereo, VoIP application, no control requests.
#include "audio/config.hpp"
#include "audio/resampler.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct OpusEncoder;

namespace audio {

class ChunkEncoder {
public:
  // The packet's bytes stay valid only during the call: one buffer serves every packet.
  using OnPacket = std::function<void(std::span<const std::uint8_t>)>;
  // Error: "Failed to create opus encoder: ..." or the resampler's text.
  static core::Result<std::unique_ptr<ChunkEncoder>> create(const CaptureConfig& config);
  ~ChunkEncoder();
  // One chunk of `channels` x `frames_per_chunk` samples in; one packet out with equal rates,
  // 0 to 2 while the resampler's FIFO settles otherwise. The error text is the log message.
  core::Status encode(std::span<const float> chunk, const OnPacket& on_packet);

private:
  ChunkEncoder(const CaptureConfig& c, OpusEncoder* e) : config_(c), enc_(e) {}
  core::Status encode_frame(std::span<const float> stereo, const OnPacket& on_packet);
  CaptureConfig config_;
  OpusEncoder* enc_;
  std::unique_ptr<FrameResampler> resampler_; // none with equal rates
  std::vector<float> stereo_;
  std::vector<float> input_;
  std::vector<std::uint8_t> packet_;
};

} // namespace audio
