/*
 * Turns the Opus packets of a remote track into sound on the default output device.
 * play_remote_track checks the track on the caller's thread, creates the decoder and hands both to
 * a new thread, which picks an output rate and then loops: read, decode, resample if needed,
 * queue. The device callback drains that queue under its mutex, and the error callback raises a
 * flag that the loop polls. The output stream comes and goes within one playback: it is built once
 * enough samples are queued and dropped after a timeout or an error.
 */
#include "audio/playback.hpp"

#include "audio/api.hpp"
#include "audio/config.hpp"
#include "audio/resampler.hpp"
#include "audio/stream_table.hpp"
#include "audio/text.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <opus/opus.h>

namespace audio {
namespace {

constexpr const char* kAudio = "oru-audio";
constexpr const char* kWebrtc = "oru-webrtc";
constexpr auto kReadTimeout = std::chrono::seconds(5);

// Interleaved samples at the output rate, written by the playback thread and read by the device
// callback; the mutex guards the deque on both sides.
struct SampleQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

struct DecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using Decoder = std::unique_ptr<OpusDecoder, DecoderDeleter>;

struct PlaybackConfig {
  std::shared_ptr<webrtc::RemoteTrack> track;
  std::shared_ptr<Host> host;
  Decoder decoder;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
};

std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : b - a;
}

Result<std::unique_ptr<Stream>> build_output_stream(Host& host, std::shared_ptr<SampleQueue> queue,
                                                    const StreamConfig& config,
                                                    std::shared_ptr<std::atomic<bool>> failed) {
  auto device = host.default_output_device();
  if (!device) return core::err("No default output device");
  auto on_data = [queue](std::span<float> out) {
    std::lock_guard lock(queue->mutex);
    auto& q = queue->samples;
    // All or nothing: when 960 samples are asked for and 500 are queued, the callback plays 960
    // zeros and the 500 stay for a later call.
    if (q.size() >= out.size()) {
      std::copy_n(q.begin(), out.size(), out.begin());
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(out.size()));
    } else {
      std::fill(out.begin(), out.end(), 0.0f);
    }
  };
  // Only raises the flag; the playback thread destroys the stream, so it is not torn down from
  // inside its own callback.
  auto on_error = [failed](const std::string& e) {
    ORU_ERROR(kAudio, "Error in audio stream: {}", debug_quote(e));
    failed->store(true);
  };
  auto stream = device->build_output_stream(config, std::move(on_data), std::move(on_error));
  if (!stream) {
    ORU_ERROR(kAudio, "Failed to create stream: {}", debug_quote(stream.error()));
    return core::err("Failed to create stream: " + debug_quote(stream.error()));
  }
  if (auto s = (*stream)->play(); !s)
    ORU_ERROR(kAudio, "Failed to play stream: {}", debug_quote(s.error()));
  return stream;
}

// The rate to resample the track to, if any, chosen on the playback thread: asking the sound
// server takes a round trip, which the thread that hands the track over must not wait for.
Result<std::optional<std::uint32_t>> choose_output(const PlaybackConfig& cfg) {
  auto device = cfg.host->default_output_device();
  if (!device) return core::err("No default output device");
  auto ranges = device->output_configs();
  if (!ranges) return core::err(ranges.error());
  auto range = closest_output_config(*ranges, cfg.channels, cfg.clock_rate);
  if (!range) return core::err(range.error());
  ORU_INFO(kAudio, "Found acceptable output config range: {}", describe(*range));
  auto target = resample_target(*range, cfg.clock_rate);
  ORU_INFO(kAudio, "Will resample to: {}", target ? fmt::format("Some({})", *target) : "None");
  return target;
}

void playback_thread(PlaybackConfig cfg) {
  auto chosen = choose_output(cfg);
  if (!chosen) {
    ORU_ERROR(kWebrtc, "Failed to play remote track: {}", chosen.error());
    return;
  }
  const std::optional<std::uint32_t> target = *chosen;
  const std::uint16_t ch = cfg.channels;
  const StreamConfig output{ch, target.value_or(cfg.clock_rate), std::nullopt};
  const std::uint32_t out_rate = output.sample_rate;
  auto queue = std::make_shared<SampleQueue>();
  std::unique_ptr<Resampler> resampler;
  if (target) {
    auto r = Resampler::create(cfg.clock_rate, *target, ch);
    if (!r) {
      ORU_ERROR(kAudio, "Failed to create resampler: {}", r.error());
      return;
    }
    resampler = std::move(r).value();
  }
  // An Opus packet holds at most 120 ms, so 48000 Hz needs room for 5760 frames, or 11520 floats
  // in stereo.
  const int max_frames = static_cast<int>(cfg.clock_rate * 120 / 1000);
  std::vector<float> decoded(static_cast<std::size_t>(max_frames) * ch, 0.0f);
  std::vector<float> converted;
  // A quarter of a second in samples, not frames: 48000 Hz stereo gives 24000. This head start
  // absorbs uneven packet arrival.
  const std::size_t threshold = static_cast<std::size_t>(out_rate) * ch / 4;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Stream> stream;
  int bad_in_a_row = 0;
  // Length for concealment before any packet has decoded: 20 ms, or 960 frames at 48000 Hz.
  int last_frames = static_cast<int>(cfg.clock_rate / 50);

  // exchange reads and clears the flag in one step, so an error is acted on once. The queue is
  // kept for the stream built next.
  auto drop_failed_stream = [&] {
    if (failed->exchange(false) && stream) {
      ORU_INFO(kAudio, "Rebuilding audio playback after a stream error");
      stream.reset();
    }
  };

  for (;;) {
    // Two layers: an error ends the playback, while a success without a value means that the
    // timeout passed with no packet.
    auto read = cfg.track->read_payload(kReadTimeout);
    if (!read) {
      ORU_ERROR(kWebrtc, "Failed to read RTP: {}", debug_quote(read.error()));
      break;
    }
    if (!read->has_value()) {
      if (stream) {
        ORU_INFO(kWebrtc, "Stopping audio playback after 5 seconds of no data");
        (void)stream->pause();
        stream.reset();
      }
      // Cleared after the reset, so that an error left by the dropped stream does not take down
      // the next one.
      failed->store(false);
      continue;
    }
    const auto& payload = **read;
    int n =
        opus_decode_float(cfg.decoder.get(), payload.data(),
                          static_cast<opus_int32>(payload.size()), decoded.data(), max_frames, 0);
    if (n < 0) {
      ORU_ERROR(kWebrtc, "Failed to decode opus packet: {}", opus_strerror(n));
      // The count is reset only by a real decode, not by concealment: nine bad packets in a row
      // are concealed and the tenth ends the playback.
      if (++bad_in_a_row >= kMaxBadPacketsInARow) break;
      // Conceal the lost packet so that the timing of what follows holds.
      n = opus_decode_float(cfg.decoder.get(), nullptr, 0, decoded.data(), last_frames, 0);
      if (n < 0) continue;
    } else {
      bad_in_a_row = 0;
      // Remembered so that a concealed gap lasts as long as the packet before it.
      last_frames = n;
    }
    std::span<const float> audio(decoded.data(), static_cast<std::size_t>(n) * ch);
    if (resampler) {
      converted.clear();
      if (auto s = resampler->process(audio, converted); !s) {
        ORU_ERROR(kAudio, "Resampler failed {}", s.error());
        continue;
      }
      audio = converted;
    }
    {
      std::lock_guard lock(queue->mutex);
      // Checked before the insert, so the queue may pass the limit by one packet. At 48000 Hz
      // stereo the limit is about 5.5 seconds; beyond it the new packet is dropped, not the oldest
      // samples.
      if (queue->samples.size() > kPlaybackQueueLimit) {
        ORU_ERROR(kAudio, "Resampled audio buffer is full, dropping data");
      } else {
        queue->samples.insert(queue->samples.end(), audio.begin(), audio.end());
      }
    }
    drop_failed_stream();
    if (stream) continue;
    bool ready;
    {
      std::lock_guard lock(queue->mutex);
      ready = queue->samples.size() >= threshold;
    }
    if (!ready) continue;
    // The stream is built without the queue lock: the sound server's callbacks take it.
    ORU_INFO(kWebrtc, "Starting audio playback");
    auto built = build_output_stream(*cfg.host, queue, output, failed);
    if (!built) {
      ORU_ERROR(kWebrtc, "Failed to play audio: {}", built.error());
      break;
    }
    stream = std::move(built).value();
  }
  stream.reset();
}

} // namespace

Result<ConfigRange> closest_output_config(std::span<const ConfigRange> ranges,
                                          std::uint16_t channels, std::uint32_t clock_rate) {
  std::optional<ConfigRange> best;
  std::uint32_t best_diff = 0;
  for (const auto& r : ranges) {
    if (r.channels != channels || r.sample_format != SampleFormat::F32) continue;
    auto d = abs_diff(r.max_sample_rate, clock_rate);
    // The !best test admits the first match, as best_diff starts at 0 and nothing is below that.
    if (!best || d < best_diff) {
      best = r;
      best_diff = d;
    }
  }
  if (!best) return core::err("No valid output config");
  return *best;
}

// Both ends count as inside. A 48000 Hz track needs no conversion on 44100..48000, but becomes
// 44100 on 44100..44100.
std::optional<std::uint32_t> resample_target(const ConfigRange& range, std::uint32_t clock_rate) {
  if (clock_rate < range.min_sample_rate || clock_rate > range.max_sample_rate)
    return range.max_sample_rate;
  return std::nullopt;
}

// Success means that the thread has started, not that sound will come out: later failures are only
// logged by that thread.
core::Status play_remote_track(StreamTable& table, std::shared_ptr<webrtc::RemoteTrack> track) {
  const std::string mime = track->mime_type();
  if (mime != "audio/opus") return core::err("Received track with unsupported codec: " + mime);
  const std::uint32_t rate = track->clock_rate();
  if (std::find(kOpusSampleRates.begin(), kOpusSampleRates.end(), rate) == kOpusSampleRates.end()) {
    return core::err(fmt::format("Received track with unsupported sample rate: {}", rate));
  }
  // A track of any other channel count is played as mono: the decoder gives one channel then.
  const std::uint16_t channels = track->channels() == 2 ? 2 : 1;
  int error = 0;
  Decoder decoder(opus_decoder_create(static_cast<opus_int32>(rate), channels, &error));
  if (!decoder) {
    return core::err(fmt::format("Failed to create opus decoder: opus_decoder_create: {} ({})",
                                 error, opus_strerror(error)));
  }
  PlaybackConfig cfg;
  cfg.track = std::move(track);
  cfg.host = table.ports.host;
  cfg.decoder = std::move(decoder);
  cfg.clock_rate = rate;
  cfg.channels = channels;
  // The decoder's unique_ptr makes PlaybackConfig move-only; behind a shared_ptr it can sit in a
  // copyable lambda, from which the thread moves it out.
  auto pack = std::make_shared<PlaybackConfig>(std::move(cfg));
  auto id = table.threads->spawn("oru-playback", [pack] { playback_thread(std::move(*pack)); });
  if (!id) return core::err(id.error());
  return {};
}

} // namespace audio
