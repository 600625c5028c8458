#pragma once
// One running capture: the recording thread (owns the device stream), the bufferer thread
// (fixed chunks) and the encoder thread (level, stereo, Opus rate, Opus, packet writes in
// order). Data: device callback -> bufferer channel -> bufferer -> audio-data channel ->
// encoder -> track. Control: any cancel sender -> recording thread.
#include "audio/config.hpp"
#include "audio/encoder.hpp"
#include "audio/stream_table.hpp"
#include "audio/volume.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace audio {

struct CaptureState {
  enum class Outcome { Running, Ok, Error, Panicked };
  static constexpr std::uint64_t kNotEnded = ~std::uint64_t{0};
  std::uint64_t seq = 0;
  // The first capture sequence number handed out after this capture was asked to stop or
  // ended, whichever came first: its watcher stops only captures started before that.
  std::atomic<std::uint64_t> end_mark{kNotEnded};
  void mark_end(std::uint64_t next_seq) {
    std::uint64_t expected = kNotEnded;
    end_mark.compare_exchange_strong(expected, next_seq);
  }
  ThreadRegistry::Id recording = 0, bufferer = 0, encoder = 0;
  std::atomic<Outcome> outcome{Outcome::Running};
  std::atomic<bool> ended{false}; // the recording thread has ended
};

struct CaptureHandle {
  CancelChannel::Sender cancel_tx;
  std::shared_ptr<CaptureState> state;
};

// Queue bounds: a consumer that falls behind loses the oldest items, counted in a warning.
inline constexpr std::size_t kBuffererQueueBuffers = 4096;
inline constexpr std::uint32_t kAudioDataQueueMs = 500;
inline constexpr std::size_t kVolumeQueueValues = 4096;

// Finds the device, chooses its configuration and starts the three threads. Errors: "No device
// with name: {:?}", "No valid input config", "can't find sample rate", the resampler's and the
// device layer's texts, "failed to spawn thread: ...".
core::Result<CaptureHandle>
record_and_stream_over_webrtc(shell::App& app, std::shared_ptr<webrtc::TrackSender> track,
                              const std::string& device_name, VolumeChannel::Sender volume,
                              std::uint64_t seq);

// Body of a capture's watcher thread: waits for the capture's threads, then starts a stop-all
// run that spares captures newer than this one.
void audio_thread_watcher(shell::App& app, std::shared_ptr<CaptureState> state);

// Encoder-thread body, exposed for the benchmark.
void opus_encoder_thread(core::Channel<std::vector<float>>::Receiver chunks,
                         VolumeChannel::Sender volume, CancelChannel::Sender cancel,
                         std::shared_ptr<webrtc::TrackSender> track, CaptureConfig config,
                         std::unique_ptr<ChunkEncoder> encoder,
                         std::optional<std::string> dump_path);
void bufferer_thread(core::Channel<std::vector<float>>::Receiver buffers,
                     core::Channel<std::vector<float>>::Sender chunks, CancelChannel::Sender cancel,
                     std::size_t frames_per_chunk, std::uint16_t channels);

} // namespace audio
