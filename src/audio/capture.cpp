#include "audio/capture.hpp"

#include "audio/convert.hpp"
#include "audio/dump.hpp"
#include "audio/text.hpp"
#include "core/log.hpp"

#include <chrono>
#include <fmt/format.h>

namespace audio {
namespace {

using Samples = std::vector<float>;
using SampleChannel = core::Channel<Samples>;

constexpr const char* kTarget = "oru-audio";
// The channels' send errors carry no cause; this is their diagnostic form.
constexpr const char* kSendError = "SendError { .. }";

std::string describe_input_config(const ConfigRange& range, std::uint32_t rate) {
  std::string buffer = range.buffer_size
                           ? fmt::format("Range {{ min: {}, max: {} }}", range.buffer_size->min,
                                         range.buffer_size->max)
                           : "Unknown";
  return fmt::format(
      "SupportedStreamConfig {{ channels: {}, sample_rate: SampleRate({}), buffer_size: {}, "
      "sample_format: {} }}",
      range.channels, rate, buffer, short_name(range.sample_format));
}

// Buffers that a channel's consumer hands back for its producer to fill again, so that a running
// capture allocates no sample buffer once the first few are made. Either end may go first: a
// buffer returned after the producer went is dropped, and one that never came back is made anew.
class Spares {
public:
  static constexpr std::size_t kKept = 16;
  Spares() {
    auto [tx, rx] = SampleChannel::make(kKept);
    tx_ = std::move(tx);
    rx_ = std::make_shared<SampleChannel::Receiver>(std::move(rx));
  }
  // A buffer holding a copy of `samples`.
  Samples filled(std::span<const float> samples) const {
    auto spare = rx_->try_recv();
    Samples out = spare ? std::move(*spare) : Samples();
    out.assign(samples.begin(), samples.end());
    return out;
  }
  SampleChannel::Sender returns() const { return tx_; }

private:
  SampleChannel::Sender tx_;
  std::shared_ptr<SampleChannel::Receiver> rx_;
};

// Warns when a bounded queue has lost items since the last look.
void warn_dropped(std::size_t now, std::size_t& seen, const char* what) {
  if (now > seen) {
    ORU_WARN(kTarget, "dropped {} {} so far: the consumer fell behind", now, what);
    seen = now;
  }
}

struct RecordingInputs {
  std::unique_ptr<Device> device;
  StreamConfig stream_config;
  SampleChannel::Sender bufferer_tx;
  Spares spares; // of the bufferer channel
  std::size_t chunk_samples = 0;
  CancelChannel::Sender cancel_for_data;
  CancelChannel::Sender cancel_for_error;
  CancelChannel::Receiver cancel_rx;
};

core::Status recording_thread(RecordingInputs& in) {
  auto tx = std::move(in.bufferer_tx);
  auto cancel_data = std::move(in.cancel_for_data);
  auto cancel_error = std::move(in.cancel_for_error);
  // Device buffers travel to the bufferer gathered, one hand-over per chunk (convert.hpp).
  struct Gathering {
    Gatherer gatherer;
    Samples pending;
  };
  auto gathering = std::make_shared<Gathering>(Gathering{Gatherer(in.chunk_samples), {}});
  auto on_data = [tx, cancel_data, spares = in.spares, gathering](std::span<const float> samples) {
    if (!gathering->gatherer.push(samples, gathering->pending)) return;
    Samples next = spares.filled({});
    std::swap(next, gathering->pending);
    if (!tx.send(std::move(next))) {
      ORU_ERROR(kTarget, "error in bufferer_tx.send {}", kSendError);
      (void)cancel_data.send({});
    }
  };
  auto on_error = [cancel_error](const std::string& e) {
    ORU_ERROR(kTarget, "an error occurred on stream: {}", e);
    (void)cancel_error.send({});
  };
  // Only the callbacks may hold these from here on, so that destroying the stream ends the
  // bufferer.
  tx = SampleChannel::Sender();
  cancel_data = CancelChannel::Sender();
  cancel_error = CancelChannel::Sender();
  auto stream =
      in.device->build_input_stream(in.stream_config, std::move(on_data), std::move(on_error));
  if (!stream) {
    ORU_ERROR(kTarget, "Failed to create stream: {}", stream.error());
    return core::err("Failed to create stream: " + stream.error());
  }
  if (auto s = (*stream)->play(); !s) ORU_ERROR(kTarget, "Failed to play stream: {}", s.error());
  (void)in.cancel_rx.recv();
  (void)(*stream)->pause();
  ORU_INFO(kTarget, "Dropping recording thread");
  stream->reset();
  in.device.reset();
  return {};
}

} // namespace

namespace {

void run_bufferer(SampleChannel::Receiver& buffers, const SampleChannel::Sender& buffer_returns,
                  const SampleChannel::Sender& chunks, const Spares& chunk_spares,
                  const CancelChannel::Sender& cancel, std::size_t chunk_samples) {
  Bufferer bufferer(chunk_samples);
  std::size_t dropped_seen = 0;
  bool end = false;
  // Made once: a callable this size would be allocated again for every buffer.
  const Bufferer::Emit send_chunk = [&](const Samples& chunk) {
    if (end) return;
    if (!chunks.send(chunk_spares.filled(chunk))) {
      ORU_ERROR(kTarget, "err in tx_audio_data.send {}", kSendError);
      if (!cancel.send({})) end = true;
    }
  };
  while (auto buffer = buffers.recv()) {
    warn_dropped(buffers.dropped(), dropped_seen, "device buffers");
    bufferer.push(*buffer, send_chunk);
    (void)buffer_returns.send(std::move(*buffer));
    if (end) return;
  }
  ORU_INFO(kTarget, "bufferer thread finishing");
}

} // namespace

void bufferer_thread(SampleChannel::Receiver buffers, SampleChannel::Sender chunks,
                     CancelChannel::Sender cancel, std::size_t frames_per_chunk,
                     std::uint16_t channels) {
  run_bufferer(buffers, SampleChannel::Sender(), chunks, Spares(), cancel,
               frames_per_chunk * channels);
}

void opus_encoder_thread(SampleChannel::Receiver chunks, LevelFeed levels,
                         CancelChannel::Sender cancel, std::shared_ptr<webrtc::TrackSender> track,
                         CaptureConfig config, std::unique_ptr<ChunkEncoder> encoder,
                         std::optional<std::string> dump_path,
                         SampleChannel::Sender chunk_returns) {
  std::optional<DumpFile> dump;
  if (dump_path) {
    auto d = DumpFile::open(*dump_path);
    if (d) {
      dump.emplace(std::move(d).value());
    } else {
      ORU_ERROR(kTarget, "Failed to open raw audio debug file '{}': {}", *dump_path, d.error());
    }
  }
  const auto duration = std::chrono::microseconds(std::chrono::milliseconds(config.chunk_ms));
  // Set once the track is off the connection (a stop removed it, or the connection closed).
  bool track_closed = false;
  // A function object made once, not once per chunk.
  const ChunkEncoder::OnPacket write = [&](std::span<const std::uint8_t> packet) {
    if (track_closed) return;
    if (auto w = track->write_sample(packet, duration); !w) {
      if (w.error_kind() == core::ErrorKind::Closed) {
        // What is still queued when a stop takes the track away is lost, as a write to a
        // removed sender is: no error. The capture is stopping (or, with the connection gone,
        // has nowhere to send): ask for its end quietly, in case no stop did.
        ORU_DEBUG(kTarget, "track {} is closed: the rest of this capture's audio is dropped",
                  cut_for_log(track->track_id()));
        track_closed = true;
        (void)cancel.send({});
        return;
      }
      ORU_ERROR(kTarget, "error in write_sample: {}", w.error());
      if (!cancel.send({})) ORU_ERROR(kTarget, "can't cancel stream: {}", kSendError);
    }
  };
  // What the device delivered, whether it is sent or not: the dump and the level.
  auto observe = [&](const Samples& chunk) {
    if (dump) {
      if (auto e = dump->write(chunk)) {
        ORU_ERROR(kTarget, "Failed to write raw audio debug file '{}': {}", *dump_path, *e);
      }
    }
    if (!levels.send(chunk_level(chunk)))
      ORU_ERROR(kTarget, "error in level_sender.send {}", kSendError);
  };
  // A chunk not sent: observed all the same, and handed back to the bufferer.
  auto let_go = [&](Samples& chunk) {
    observe(chunk);
    (void)chunk_returns.send(std::move(chunk));
  };
  std::size_t dropped_seen = 0;
  bool waiting_for_live = false; // the track was seen unable to send
  // The first writes after the track went live: one of them can hold this thread for longer
  // than a chunk lasts (the connection sets up its side of the track with its first packet), and
  // the chunks queued meanwhile would follow the live one in a burst. They are dropped as those
  // captured before the track could send are.
  const std::size_t start_writes = std::max<std::uint32_t>(1, kLiveStartMs / config.chunk_ms);
  std::size_t start_writes_left = 0;
  while (auto chunk = chunks.recv()) {
    // Once the track is closed the chunks are only drained, so that the bufferer's sends go on
    // succeeding and the capture's threads end in order, as in any stop.
    if (track_closed) continue;
    warn_dropped(chunks.dropped(), dropped_seen, "audio chunks");
    // Audio captured before the track could send is lost, not queued: a track that has just
    // gone live starts with the newest chunk, whatever waited in the queue meanwhile.
    if (!track->live()) {
      waiting_for_live = true;
    } else if (waiting_for_live) {
      waiting_for_live = false;
      start_writes_left = start_writes;
      std::size_t skipped = 0;
      while (auto newer = chunks.try_recv()) {
        let_go(*chunk);
        chunk = std::move(newer);
        ++skipped;
      }
      if (skipped > 0)
        ORU_DEBUG(kTarget, "track {} is live: {} chunks captured before it are not sent",
                  cut_for_log(track->track_id()), skipped);
    }
    observe(*chunk);
    const bool starting = start_writes_left > 0;
    const auto began =
        starting ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (auto s = encoder->encode(*chunk, write); !s) {
      ORU_ERROR(kTarget, "{}", s.error());
      break;
    }
    const bool held = starting && std::chrono::steady_clock::now() - began > duration;
    (void)chunk_returns.send(std::move(*chunk));
    if (!starting) continue;
    --start_writes_left;
    std::size_t stale = 0;
    while (held && chunks.size() > 1) {
      auto old = chunks.try_recv();
      if (!old) break;
      let_go(*old);
      ++stale;
    }
    if (stale > 0)
      ORU_DEBUG(kTarget, "track {} is starting: {} chunks queued behind a slow write are not sent",
                cut_for_log(track->track_id()), stale);
  }
  ORU_INFO(kTarget, "Dropping opus encoder");
}

core::Result<PreparedCapture> prepare_capture(std::unique_ptr<Device> device) {
  auto reported = device->name();
  if (!reported) return core::err(reported.error());
  ORU_DEBUG(kTarget, "Device name: {}", cut_for_log(*reported));
  auto range = select_input_config(*device, true);
  if (!range) return core::err(range.error());
  auto choice = choose_rate_and_chunk(*range);
  // A rate too low to give one frame per chunk would make empty chunks.
  if (!choice || choice->sample_rate * choice->chunk_ms / 1000 == 0)
    return core::err("can't find sample rate");
  ORU_INFO(kTarget, "Building stream_config with input config {}",
           describe_input_config(*range, choice->sample_rate));
  const CaptureConfig config =
      make_capture_config(choice->sample_rate, range->channels, choice->chunk_ms);
  ORU_INFO(kTarget, "Preparing encoder. Rate is {}, sample rate for opus: {}",
           config.input_sample_rate, config.opus_sample_rate);
  ORU_INFO(kTarget, "Creating opus encoder with sample_rate: {} for sample_size: {}",
           config.opus_sample_rate, config.chunk_ms);
  auto encoder = ChunkEncoder::create(config);
  if (!encoder) return core::err(encoder.error());
  return PreparedCapture{std::move(device), config, std::move(encoder).value()};
}

core::Result<CaptureHandle>
record_and_stream_over_webrtc(StreamTable& table, std::shared_ptr<webrtc::TrackSender> track,
                              const std::string& device_name, LevelFeed levels, std::uint64_t seq) {
  ORU_TRY_ASSIGN(auto device, find_device_by_name(*table.ports.host, device_name));
  ORU_TRY_ASSIGN(auto prepared, prepare_capture(std::move(device)));
  return start_capture(table, std::move(prepared), std::move(track), std::move(levels), seq);
}

core::Result<CaptureHandle> start_capture(StreamTable& streams, PreparedCapture prepared,
                                          std::shared_ptr<webrtc::TrackSender> track,
                                          LevelFeed levels, std::uint64_t seq) {
  auto table = streams.shared_from_this();
  const CaptureConfig config = prepared.config;
  auto [bufferer_tx, bufferer_rx] = SampleChannel::make(kBuffererQueueBuffers);
  auto [cancel_tx, cancel_rx] = CancelChannel::make();

  const std::size_t chunk_bound = std::max<std::size_t>(1, kAudioDataQueueMs / config.chunk_ms);
  auto [audio_tx, audio_rx] = SampleChannel::make(chunk_bound);
  auto state = std::make_shared<CaptureState>();
  state->seq = seq;

  // The encoder hands each chunk back to the bufferer, the bufferer each device buffer back to
  // the data callback.
  Spares chunk_spares, buffer_spares;
  struct EncoderInputs {
    SampleChannel::Receiver rx;
    LevelFeed levels;
    CancelChannel::Sender cancel;
    std::shared_ptr<webrtc::TrackSender> track;
    std::unique_ptr<ChunkEncoder> encoder;
    std::optional<std::string> dump_path;
    SampleChannel::Sender returns;
  };
  auto enc_in = std::make_shared<EncoderInputs>(EncoderInputs{
      std::move(audio_rx), std::move(levels), cancel_tx, std::move(track),
      std::move(prepared.encoder), dump_path_for_capture(seq), chunk_spares.returns()});
  auto enc_id = table->threads->spawn("oru-encoder", [enc_in, config] {
    opus_encoder_thread(std::move(enc_in->rx), std::move(enc_in->levels), std::move(enc_in->cancel),
                        std::move(enc_in->track), config, std::move(enc_in->encoder),
                        std::move(enc_in->dump_path), std::move(enc_in->returns));
  });
  enc_in.reset();
  if (!enc_id) return core::err(enc_id.error());
  state->encoder = *enc_id;

  struct BuffererInputs {
    SampleChannel::Receiver rx;
    SampleChannel::Sender tx;
    CancelChannel::Sender cancel;
    SampleChannel::Sender returns;
    Spares spares;
  };
  auto buf_in = std::make_shared<BuffererInputs>(
      BuffererInputs{std::move(bufferer_rx), std::move(audio_tx), cancel_tx,
                     buffer_spares.returns(), std::move(chunk_spares)});
  auto buf_id = table->threads->spawn("oru-bufferer", [buf_in, config] {
    auto rx = std::move(buf_in->rx);
    auto tx = std::move(buf_in->tx);
    auto cancel = std::move(buf_in->cancel);
    auto returns = std::move(buf_in->returns);
    auto spares = std::move(buf_in->spares);
    run_bufferer(rx, returns, tx, spares, cancel, config.frames_per_chunk * config.channels);
  });
  buf_in.reset();
  if (!buf_id) return core::err(buf_id.error());
  state->bufferer = *buf_id;

  StreamConfig stream_config{config.channels, config.input_sample_rate,
                             stream_buffer_frames(config.frames_per_chunk)};
  ORU_INFO(kTarget, "creating input stream for stream_config: {}", describe(stream_config));
  auto rec_in = std::make_shared<RecordingInputs>(RecordingInputs{
      std::move(prepared.device), stream_config, std::move(bufferer_tx), std::move(buffer_spares),
      config.frames_per_chunk * config.channels, cancel_tx, cancel_tx, std::move(cancel_rx)});
  auto rec_id = table->threads->spawn("oru-recording", [rec_in, state, table] {
    CaptureState::Outcome outcome = CaptureState::Outcome::Ok;
    try {
      if (!recording_thread(*rec_in)) outcome = CaptureState::Outcome::Error;
    } catch (...) {
      outcome = CaptureState::Outcome::Panicked;
    }
    // Whatever is left (callbacks of a stream never built, the receiver) goes before the end
    // is announced.
    rec_in->device.reset();
    rec_in->cancel_rx.close();
    state->outcome = outcome;
    state->mark_end(table->next_capture_seq.load());
    state->ended = true;
  });
  rec_in.reset();
  if (!rec_id) return core::err(rec_id.error());
  state->recording = *rec_id;
  return CaptureHandle{std::move(cancel_tx), std::move(state)};
}

void audio_thread_watcher(StreamTable& streams, std::shared_ptr<CaptureState> state) {
  auto table = streams.shared_from_this();
  table->threads->join(state->recording);
  if (state->outcome == CaptureState::Outcome::Panicked) {
    ORU_ERROR(kTarget, "Audio thread panicked: {}", "Any { .. }");
  }
  if (!table->shutting_down) {
    const std::uint64_t before = state->end_mark.load();
    table->ports.spawn([table, before] { stop_all_recording_before(*table, before); });
  }
  table->threads->join(state->bufferer);
  table->threads->join(state->encoder);
}

} // namespace audio
