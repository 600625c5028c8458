// The capture path's cost and latency.
//
// CapturePath: CPU time of one second of audio through the path up to the track interface:
// the device callback's copy, chunking, level, stereo, rate conversion, Opus and the write to a
// counting track, on one thread. BareOpus: opus_encode_float alone on the same audio, already
// stereo at the Opus rate. Both at 48 kHz stereo, 44.1 kHz mono and 96 kHz six channels.
//
// Latency: the real capture threads fed one chunk every 10 ms; from the moment the device
// callback that completes a chunk returns to the packet's hand-over to the track.
#include "audio/api.hpp"
#include "audio/capture.hpp"
#include "audio/config.hpp"
#include "audio/convert.hpp"
#include "audio/encoder.hpp"
#include "audio/host.hpp"
#include "audio/meter.hpp"
#include "audio/recorder.hpp"
#include "audio/resampler.hpp"
#include "audio/stream_table.hpp"
#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <mutex>
#include <opus/opus.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Format {
  std::uint32_t rate;
  std::uint16_t channels;
};
// The benchmarks pick an entry by index from state.range(0), so the registrations at the end of
// the file must keep to 0, 1 and 2 unless this table grows with them.
constexpr Format kFormats[] = {{48000, 2}, {44100, 1}, {96000, 6}};

// Speech-like: a swept tone with a syllable-rate envelope, different per channel.
std::vector<float> audio(std::uint32_t rate, std::uint16_t channels, double seconds) {
  // A frame holds one sample per channel, and the result is interleaved: 3 s at 44100 Hz mono is
  // 132300 floats, while 1 s at 96000 Hz with six channels is 576000.
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (std::uint16_t c = 0; c < channels; ++c) {
      double env = 0.5 + 0.4 * std::sin(2 * M_PI * (3.1 + c) * t);
      // The cosine term is the integral of the sweep. Differentiating the phase gives a momentary
      // frequency of 220 + 60c + 120 sin(2π 0.9 t) Hz, so channel 0 moves between 100 and 340 Hz,
      // 0.9 times a second. Dividing by 0.9 is what keeps the swing at 120 Hz.
      double phase = 2 * M_PI * (220.0 + 60 * c) * t - 120.0 / 0.9 * std::cos(2 * M_PI * 0.9 * t);
      // The envelope peaks at 0.9 and the two sines together at 1.3, so a sample stays within 0.4
      // * 0.9 * 1.3 = 0.468 and cannot clip.
      out[i * channels + c] =
          static_cast<float>(0.4 * env * (std::sin(phase) + 0.3 * std::sin(3.1 * phase)));
    }
  }
  return out;
}

// Ends the path in place of a real connection: packets are counted and dropped. The CPU benchmark
// reads the packet count on the thread that writes it; the latency benchmark turns on record_times
// and reads the arrival times from another thread, which is why those have a mutex.
class CountingTrack final : public webrtc::TrackSender {
public:
  core::Status write_sample(std::span<const std::uint8_t> packet,
                            std::chrono::microseconds) override {
    bytes += packet.size();
    ++packets;
    // Off by default, so that the CPU benchmark pays for neither the lock, the clock nor the
    // growing vector.
    if (record_times) {
      std::lock_guard lock(mutex);
      times.push_back(Clock::now());
    }
    return {};
  }
  const std::string& track_id() const override { return id_; }
  const std::string& stream_id() const override { return id_; }
  std::size_t bytes = 0, packets = 0;
  // Set it before the capture starts: the writing thread reads it without a lock.
  bool record_times = false;
  std::mutex mutex;
  std::vector<Clock::time_point> times;

private:
  std::string id_ = "bench";
};

// One iteration pushes one second of audio through the path on the calling thread. Encoder,
// bufferer and track live outside the timed loop, so their set-up is not measured and their state
// carries over from one iteration to the next.
void BM_CapturePath(benchmark::State& state) {
  const Format f = kFormats[state.range(0)];
  const auto cfg = audio::make_capture_config(f.rate, f.channels, 10);
  const auto in = audio(f.rate, f.channels, 1.0);
  // Counted in samples, not frames, as are the offsets below: 480 frames of stereo make 960.
  const std::size_t callback = cfg.frames_per_chunk * f.channels; // a device buffer of ~one chunk
  auto encoder = audio::ChunkEncoder::create(cfg);
  CountingTrack track;
  audio::Bufferer bufferer(cfg.frames_per_chunk * f.channels);
  // Summing the levels here and handing the sum to DoNotOptimize after the loop keeps the level
  // computation from being removed as unused.
  float level_sink = 0;
  auto on_packet = [&](std::span<const std::uint8_t> p) {
    (void)track.write_sample(p, std::chrono::milliseconds(10));
  };
  for (auto _ : state) {
    for (std::size_t off = 0; off < in.size(); off += callback) {
      // Shortens the last buffer when the second of audio is not a whole number of chunks.
      const std::size_t n = std::min(callback, in.size() - off);
      std::vector<float> copy(in.begin() + off, in.begin() + off + n); // the data callback's copy
      bufferer.push(copy, [&](std::vector<float> chunk) {
        level_sink += audio::chunk_level(chunk);
        (void)(*encoder)->encode(chunk, on_packet);
      });
    }
  }
  benchmark::DoNotOptimize(level_sink);
  state.counters["audio_s"] = benchmark::Counter(double(state.iterations()));
  // The track counts over the whole run and an iteration is one second of audio, so dividing by
  // the iterations gives packets per second of audio, not of run time.
  state.counters["packets_per_s"] = double(track.packets) / state.iterations();
  state.SetLabel(std::to_string(f.rate) + " Hz x" + std::to_string(f.channels));
}

// The floor to compare BM_CapturePath with: stereo and rate conversion are done before the timed
// loop, which leaves the encoder alone inside it.
void BM_BareOpus(benchmark::State& state) {
  const Format f = kFormats[state.range(0)];
  const auto cfg = audio::make_capture_config(f.rate, f.channels, 10);
  // The same audio as the capture path encodes: stereo at the Opus rate.
  auto in = audio(f.rate, f.channels, 1.0);
  std::vector<float> stereo;
  if (f.channels == 2) {
    stereo = in;
  } else {
    audio::to_stereo(in, f.channels, stereo);
  }
  std::vector<float> pcm;
  // Resampling follows the stereo step, hence the fixed two channels here whatever the device
  // format has.
  if (cfg.opus_sample_rate != f.rate) {
    auto r = audio::Resampler::create(f.rate, cfg.opus_sample_rate, 2);
    (void)(*r)->process(stereo, pcm);
  } else {
    pcm = stereo;
  }
  int error = 0;
  OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(cfg.opus_sample_rate), 2,
                                       OPUS_APPLICATION_VOIP, &error);
  // This length counts the samples of both channels, while Opus wants them per channel, so the
  // call passes half: 960 interleaved samples are a frame size of 480.
  const std::size_t frame = cfg.opus_frame_samples;
  std::vector<std::uint8_t> out(frame);
  for (auto _ : state) {
    // A tail shorter than a frame is left out, since Opus accepts only its fixed frame lengths.
    for (std::size_t off = 0; off + frame <= pcm.size(); off += frame) {
      benchmark::DoNotOptimize(opus_encode_float(e, pcm.data() + off, static_cast<int>(frame / 2),
                                                 out.data(), static_cast<opus_int32>(frame)));
    }
  }
  opus_encoder_destroy(e);
  state.SetLabel(std::to_string(f.rate) + " Hz x" + std::to_string(f.channels));
}

// A device whose stream callback the benchmark calls itself, as the device thread would.
struct BenchSlot {
  // Guards on_data, which the capture sets and clears through the stream while the benchmark
  // thread polls and calls it.
  std::mutex mutex;
  audio::InputCallback on_data;
};

class BenchStream final : public audio::Stream {
public:
  explicit BenchStream(std::shared_ptr<BenchSlot> s) : s_(std::move(s)) {}
  // The feeding loop holds the same mutex during a callback, so destruction waits for a call in
  // progress and the callback is not destroyed while it runs.
  ~BenchStream() override {
    std::lock_guard lock(s_->mutex);
    s_->on_data = nullptr;
  }
  core::Status play() override { return {}; }
  core::Status pause() override { return {}; }

private:
  std::shared_ptr<BenchSlot> s_;
};

class BenchDevice final : public audio::Device {
public:
  BenchDevice(Format f, std::shared_ptr<BenchSlot> s) : f_(f), s_(std::move(s)) {}
  core::Result<std::string> name() const override { return std::string("Bench"); }
  core::Result<std::vector<audio::ConfigRange>> input_configs() const override {
    // Minimum and maximum rate are equal, which leaves a single rate to choose and makes the
    // capture run at the benchmarked format.
    return std::vector<audio::ConfigRange>{
        {f_.channels, f_.rate, f_.rate, std::nullopt, audio::SampleFormat::F32}};
  }
  core::Result<std::vector<audio::ConfigRange>> output_configs() const override {
    return std::vector<audio::ConfigRange>{};
  }
  core::Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig&,
                                                                  audio::InputCallback d,
                                                                  audio::ErrorCallback) override {
    // The callback becomes callable here, not at play(), which does nothing; the benchmark takes
    // its presence as the sign that the stream is open.
    std::lock_guard lock(s_->mutex);
    s_->on_data = std::move(d);
    return std::unique_ptr<audio::Stream>(new BenchStream(s_));
  }
  core::Result<std::unique_ptr<audio::Stream>> build_output_stream(const audio::StreamConfig&,
                                                                   audio::OutputCallback,
                                                                   audio::ErrorCallback) override {
    return core::err("no output");
  }

private:
  Format f_;
  std::shared_ptr<BenchSlot> s_;
};

// Lists one device, named "Bench" as the latency benchmark requests it, and has no defaults.
// Devices made by separate calls share one slot, so whichever is opened, the benchmark reaches its
// callback.
class BenchHost final : public audio::Host {
public:
  BenchHost(Format f, std::shared_ptr<BenchSlot> s) : f_(f), s_(std::move(s)) {}
  core::Result<std::vector<std::unique_ptr<audio::Device>>> devices() override {
    std::vector<std::unique_ptr<audio::Device>> v;
    v.push_back(std::make_unique<BenchDevice>(f_, s_));
    return v;
  }
  std::unique_ptr<audio::Device> default_input_device() override { return nullptr; }
  std::unique_ptr<audio::Device> default_output_device() override { return nullptr; }

private:
  Format f_;
  std::shared_ptr<BenchSlot> s_;
};

// Plays 3 s of audio in real time into a running capture, notes when each chunk was completed and
// afterwards matches the packets' arrival times to those moments. The second argument is the
// number of device buffers a chunk is split into.
void BM_CaptureToPacketLatency(benchmark::State& state) {
  const Format f = kFormats[state.range(0)];
  const auto pieces = static_cast<std::size_t>(state.range(1));
  const auto cfg = audio::make_capture_config(f.rate, f.channels, 10);
  const double seconds = 3.0;
  const auto in = audio(f.rate, f.channels, seconds);
  std::vector<double> latencies_us;
  for (auto _ : state) {
    auto slot = std::make_shared<BenchSlot>();
    shell::App app(std::make_unique<shell::fake::FakeBackend>(),
                   std::make_shared<runtime::Runtime>());
    audio::Recorder recorder(
        audio::with_shell(app, {.host = std::make_shared<BenchHost>(f, slot),
                                .tracks = nullptr, // the capture gets its track
                                .analytics = std::make_shared<analytics::LogTracker>()}));
    (void)recorder.setup();
    auto& table = recorder.table();
    auto track = std::make_shared<CountingTrack>();
    track->record_times = true;
    auto handle =
        audio::record_and_stream_over_webrtc(table, track, "Bench", table.level_sender.clone(), 1);
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    // Polls until the stream has been built. The lock is scoped to one pass, so build_input_stream
    // can get in between two of them.
    while (true) {
      std::lock_guard lock(slot->mutex);
      if (slot->on_data) break;
    }
    const std::size_t chunk = cfg.frames_per_chunk * f.channels;
    std::vector<Clock::time_point> completed;
    auto next = Clock::now();
    for (std::size_t off = 0; off + chunk <= in.size(); off += chunk) {
      // Each chunk in `pieces` device buffers spread over its 10 ms, as a server hands them on.
      for (std::size_t p = 0; p < pieces; ++p) {
        // Multiplying before dividing makes the pieces cover the chunk without gaps: 441 frames in
        // 4 pieces split at 110, 220 and 330, and the last takes 111. The channel count comes last
        // so that a piece never cuts a frame.
        const std::size_t from = cfg.frames_per_chunk * p / pieces * f.channels;
        const std::size_t to = cfg.frames_per_chunk * (p + 1) / pieces * f.channels;
        std::this_thread::sleep_until(next);
        {
          std::lock_guard lock(slot->mutex);
          // Taken before the call: once the callback has handed the chunk on, its packet may
          // come before this thread runs again.
          if (p + 1 == pieces) completed.push_back(Clock::now());
          slot->on_data(std::span<const float>(in.data() + off + from, to - from));
        }
        // Advancing a fixed schedule instead of sleeping for a duration keeps delays from adding
        // up; with 4 pieces a step is 2500 µs.
        next += std::chrono::microseconds(10000 / pieces);
      }
    }
    // Gives the last chunk's packet time to arrive before the capture is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)handle->cancel_tx.send({});
    table.threads->wait_until_only(1, std::chrono::seconds(5));
    // Each packet belongs to the last chunk completed before it (the path is idle between
    // chunks: it takes far less than 10 ms).
    std::lock_guard lock(track->mutex);
    for (auto t : track->times) {
      // Finds the first completion later than the packet; the one before it is the match. With
      // completions at 10 and 20 ms, a packet at 10.3 ms counts as 300 µs. A packet ahead of all
      // completions has no match and is skipped.
      auto it = std::upper_bound(completed.begin(), completed.end(), t);
      if (it == completed.begin()) continue;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(t - *(it - 1)).count());
    }
    // The recorder was built on `app`, so it is shut down while the app's runtime is still up.
    recorder.shutdown();
    app.runtime().shutdown();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    // Truncates to an index in the sorted list: of 300 latencies, 0.50 takes index 150. The bound
    // keeps the index inside the list, and an empty list reports 0.
    return latencies_us.empty() ? 0.0
                                : latencies_us[std::min(latencies_us.size() - 1,
                                                        std::size_t(p * latencies_us.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = latencies_us.empty() ? 0.0 : latencies_us.back();
  state.counters["packets"] = double(latencies_us.size());
  state.SetLabel(std::to_string(f.rate) + " Hz x" + std::to_string(f.channels) + ", " +
                 std::to_string(pieces) + " buffer(s) per chunk");
}

} // namespace

BENCHMARK(BM_CapturePath)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BareOpus)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
// Three formats by 1 or 4 buffers per chunk give six runs. One iteration already plays 3 s of
// audio, and real time is reported because the feeding thread mostly sleeps.
BENCHMARK(BM_CaptureToPacketLatency)
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
