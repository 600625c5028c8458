#pragma once
// One running capture: the recording thread (owns the device stream), the bufferer thread
// (fixed chunks) and the encoder thread (level, stereo, Opus rate, Opus, packet writes in
// order). Data: device callback -> bufferer channel -> bufferer -> audio-data channel ->
// encoder -> track. Control: any cancel sender -> recording thread. Every thread, the watcher
// included, belongs to the stream table's ThreadRegistry, which joins them all at shutdown
// (they use the application). start_capture never blocks on its threads; the watcher blocks in
// joins, on its own thread.
#include "audio/config.hpp"
#include "audio/encoder.hpp"
#include "audio/meter.hpp"
#include "audio/stream_table.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace audio {

struct CaptureState {
  enum class Outcome { Running, Ok, Error, Panicked };
  static constexpr std::uint64_t kNotEnded = ~std::uint64_t{0};
  std::uint64_t seq = 0;
  // The capture number from which this capture's watcher spares captures: it stops only those
  // numbered below it. Set once, by whichever comes first: a stop by a start (that start's
  // StartTicket::first, so that no capture of the starting command is touched), any other stop
  // (the next number to be handed out then), or the capture's own end (likewise).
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
// How long a track's start lasts, after it went live, for the encoder thread: chunks queued
// behind a write that held it are dropped, not sent late in a burst.
inline constexpr std::uint32_t kLiveStartMs = 100;
inline constexpr std::size_t kLevelQueueValues = 4096;

// A capture worked out but not started: the device, its configuration and its encoder. Making
// one opens nothing and starts no thread, so a start can do it before it adds a track.
struct PreparedCapture {
  std::unique_ptr<Device> device;
  CaptureConfig config;
  std::unique_ptr<ChunkEncoder> encoder;
};

// Chooses the device's configuration and creates the encoder. Errors: the device layer's texts,
// "No valid input config", "can't find sample rate", the encoder's and the resampler's texts.
core::Result<PreparedCapture> prepare_capture(std::unique_ptr<Device> device);

// Starts the three threads of a prepared capture; the stream is built on the recording thread.
// Error: "failed to spawn thread: ..." (the threads already started then end by themselves).
core::Result<CaptureHandle> start_capture(StreamTable& table, PreparedCapture prepared,
                                          std::shared_ptr<webrtc::TrackSender> track,
                                          LevelFeed levels, std::uint64_t seq);

// Finds the device, prepares and starts its capture. Errors: "No device with name: {:?}" and
// those of prepare_capture and start_capture.
core::Result<CaptureHandle>
record_and_stream_over_webrtc(StreamTable& table, std::shared_ptr<webrtc::TrackSender> track,
                              const std::string& device_name, LevelFeed levels, std::uint64_t seq);

// Body of a capture's watcher thread: waits for the capture's threads, then starts a stop-all
// run that spares captures newer than this one.
void audio_thread_watcher(StreamTable& table, std::shared_ptr<CaptureState> state);

// Encoder-thread body, exposed for the benchmark. Each chunk, once encoded, goes back through
// `chunk_returns` (when it has a receiver) for the bufferer to fill again.
void opus_encoder_thread(core::Channel<std::vector<float>>::Receiver chunks, LevelFeed levels,
                         CancelChannel::Sender cancel, std::shared_ptr<webrtc::TrackSender> track,
                         CaptureConfig config, std::unique_ptr<ChunkEncoder> encoder,
                         std::optional<std::string> dump_path,
                         core::Channel<std::vector<float>>::Sender chunk_returns = {});
void bufferer_thread(core::Channel<std::vector<float>>::Receiver buffers,
                     core::Channel<std::vector<float>>::Sender chunks, CancelChannel::Sender cancel,
                     std::size_t frames_per_chunk, std::uint16_t channels);

} // namespace audio
