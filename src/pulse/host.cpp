/*
 * Lists the PulseAudio devices and opens capture and playback streams on them. A device query goes
 * through shared_snapshot, which hands out a recent list, waits for one being taken, or takes one
 * over a short-lived Client; its records are moved into PulseDevice objects, which keep no tie to
 * the cache. Building a stream makes a PulseStream with a context and loop thread of its own and
 * hands it out only once it is ready. Streams start corked, and play() sets them going.
 */
#include "pulse/host.hpp"

#include "core/log.hpp"
#include "pulse/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <pulse/pulseaudio.h>

namespace pulse {

using audio::BufferSize;
using audio::ConfigRange;
using audio::Device;
using audio::ErrorCallback;
using audio::InputCallback;
using audio::OutputCallback;
using audio::SampleFormat;
using audio::Stream;
using audio::StreamConfig;
using core::Result;
using core::Status;

namespace {

std::string context_error(pa_context* c) {
  return pa_strerror(pa_context_errno(c));
}

// Holds copies of its own: libpulse's records and the strings they point to are valid only during
// the callback that delivers them.
struct DeviceInfo {
  bool sink = false;
  std::string pa_name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source; // of a sink
  bool monitor = false;       // a source that monitors a sink
  bool unavailable = false;   // its active port is unplugged
};

// What sources and sinks have alike (PulseAudio's two record types share these fields).
template <class Info> DeviceInfo device_info(const Info& i) {
  DeviceInfo d;
  d.pa_name = i.name ? i.name : "";
  d.description = i.description ? i.description : "";
  d.spec = i.sample_spec;
  d.map = i.channel_map;
  // Only an explicit NO hides a device: one without an active port, or whose port cannot tell,
  // counts as plugged in.
  d.unavailable = i.active_port && i.active_port->available == PA_PORT_AVAILABLE_NO;
  return d;
}

struct Snapshot {
  std::string default_sink;
  std::string default_source;
  std::vector<DeviceInfo> sources;
  std::vector<DeviceInfo> sinks;
};

// A short-lived connection on the calling thread; one deadline bounds the whole snapshot.
// `answered`: whether a server took the connection, whatever came of the queries after.
Result<Snapshot> take_snapshot(const HostOptions& o, bool& answered) {
  Client client({.server = o.server});
  // A point in time, not a span, so the connection and the three queries share it: of 3000 ms, a
  // connection that takes 1000 leaves 2000 for the rest.
  const auto deadline = Clock::now() + o.deadline;
  answered = false;
  ORU_TRY(client.connect(deadline));
  // From here on a failed query returns with `answered` true, so shared_snapshot does not log it
  // as a missing server.
  answered = true;
  auto run = [&](const std::function<pa_operation*(pa_context*)>& start) {
    return client.run(start, deadline);
  };
  // The callbacks below are plain function pointers that cannot capture, so they reach this
  // through the user pointer. They run inside run(), so it outlives them.
  Snapshot snap;
  ORU_TRY(run([&](pa_context* c) {
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* sn = static_cast<Snapshot*>(ud);
          if (!i) return;
          sn->default_sink = i->default_sink_name ? i->default_sink_name : "";
          sn->default_source = i->default_source_name ? i->default_source_name : "";
        },
        &snap);
  }));
  ORU_TRY(run([&](pa_context* c) {
    return pa_context_get_source_info_list(
        c,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          if (eol != 0 || !i) return;
          DeviceInfo d = device_info(*i);
          d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          static_cast<Snapshot*>(ud)->sources.push_back(std::move(d));
        },
        &snap);
  }));
  ORU_TRY(run([&](pa_context* c) {
    return pa_context_get_sink_info_list(
        c,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          if (eol != 0 || !i) return;
          DeviceInfo d = device_info(*i);
          d.sink = true;
          d.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
          static_cast<Snapshot*>(ud)->sinks.push_back(std::move(d));
        },
        &snap);
  }));
  return snap;
}

// One stream on a threaded main loop of its own. Callbacks run on that loop's thread and only
// hand data on; the destructor stops the loop, after which none runs.
class PulseStream final : public Stream {
public:
  PulseStream(const HostOptions& o, InputCallback in, OutputCallback out, ErrorCallback err)
      : options_(o), on_input_(std::move(in)), on_output_(std::move(out)),
        on_error_(std::move(err)) {}

  // Tests each handle, since open() may have stopped at any step. It must not run on the loop's
  // own thread, because stopping waits for that thread to end: a callback cannot destroy its
  // stream.
  ~PulseStream() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    if (s_) {
      // Cleared before disconnecting, which itself moves the stream to a state that
      // on_stream_state would report as an error.
      pa_stream_set_state_callback(s_, nullptr, nullptr);
      pa_stream_set_read_callback(s_, nullptr, nullptr);
      pa_stream_set_write_callback(s_, nullptr, nullptr);
      pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    // Released before the stop, which joins a thread that may still need the lock to finish.
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  // Connects a context, then the stream, under one deadline for both. On failure it returns at
  // once and leaves what it has made to the destructor. `device_map` may be null.
  Status open(bool record, const std::string& device, const StreamConfig& config,
              const pa_channel_map* device_map) {
    const auto deadline = Clock::now() + options_.deadline;
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return core::err("PulseAudio: cannot create a main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "orupa");
    if (!ctx_) return core::err("PulseAudio: cannot create a context");
    pa_context_set_state_callback(ctx_, &PulseStream::on_context_state, this);
    if (pa_context_connect(ctx_, options_.server ? options_.server->c_str() : nullptr,
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return core::err("PulseAudio: " + context_error(ctx_));
    }
    // Named apart from the other PulseAudio clients of the process (the web engine's among
    // them), so that a thread listing tells a capture's stream thread from theirs.
    pa_threaded_mainloop_set_name(ml_, record ? "oru-pulse-in" : "oru-pulse-out");
    if (pa_threaded_mainloop_start(ml_) < 0)
      return core::err("PulseAudio: cannot start the main loop");
    // Before the start above there was no second thread, so the set-up needed no lock. Callbacks
    // hold this lock too, so from here they run only while wait() sleeps.
    Locked lock(ml_);
    auto s = wait(
        [&] {
          auto st = pa_context_get_state(ctx_);
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        deadline);
    if (!s) return s;
    // wait() also ends well for a failed context, so that the error comes at once and not at the
    // deadline.
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return core::err("PulseAudio: " + context_error(ctx_));

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate,
                        static_cast<std::uint8_t>(config.channels)};
    // Tests the 16-bit count, not the narrowed one in `spec`: 258 channels would become 2 there
    // and pass for valid.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return core::err("PulseAudio: invalid sample specification");
    }
    channels_ = config.channels;
    pa_channel_map map;
    // The device's layout fits only a stream with as many channels; stereo on a 6-channel sink
    // takes the default stereo map instead.
    if (device_map && device_map->channels == config.channels) {
      map = *device_map;
    } else {
      pa_channel_map_init_auto(&map, config.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    s_ = pa_stream_new(ctx_, record ? "orupa capture" : "orupa playback", &spec, &map);
    if (!s_) return core::err("PulseAudio: " + context_error(ctx_));
    pa_stream_set_state_callback(s_, &PulseStream::on_stream_state, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    int rc;
    if (record) {
      // In bytes, 4 to a float sample: 480 frames of stereo make 480 * 2 * 4 = 3840.
      if (config.buffer_frames) attr.fragsize = *config.buffer_frames * config.channels * 4;
      pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(s_, device.c_str(), &attr, flags);
    } else {
      // The server's default target length is about 2 s; playback wants little latency.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(30 * PA_USEC_PER_MSEC, &spec));
      pa_stream_set_write_callback(s_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(s_, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return core::err("PulseAudio: " + context_error(ctx_));
    s = wait(
        [&] {
          auto st = pa_stream_get_state(s_);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        deadline);
    if (!s) return s;
    if (pa_stream_get_state(s_) != PA_STREAM_READY)
      return core::err("PulseAudio: " + context_error(ctx_));
    // Set last: a failure before this point is open()'s return value, and report() stays silent
    // about it.
    running_ = true;
    return {};
  }

  // Neither call can be made from the stream's own callbacks: the loop's thread must not take the
  // lock again or wait for itself.
  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

private:
  struct Locked {
    explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Locked() { pa_threaded_mainloop_unlock(m_); }
    pa_threaded_mainloop* m_;
  };

  // With the loop locked. Each wait is bounded by a timer on the loop itself.
  Status wait(const std::function<bool()>& done, Clock::time_point deadline) {
    // State changes, cork replies and timers all signal the same loop, so a wake-up proves nothing
    // by itself and the condition is tested again.
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return core::err("PulseAudio: operation timed out");
      timeval tv;
      // The loop's timers take wall-clock time while the deadline is on the steady clock, so only
      // the time left is carried over: 250 ms becomes the present wall time plus 250000
      // microseconds.
      pa_gettimeofday(&tv);
      pa_timeval_add(&tv, static_cast<pa_usec_t>(left.count()));
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
      // Without this timer a silent server would leave the wait below asleep for good.
      pa_time_event* te = api->time_new(
          api, &tv,
          [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0);
          },
          ml_);
      // Gives up the lock while asleep, which lets the callbacks run, and holds it again on
      // return.
      pa_threaded_mainloop_wait(ml_);
      api->time_free(te);
    }
    return {};
  }

  Status cork(bool pause) {
    const auto deadline = Clock::now() + options_.deadline;
    Locked lock(ml_);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) return core::err("PulseAudio: stream is gone");
    pa_operation* op = pa_stream_cork(
        s_, pause ? 1 : 0,
        [](pa_stream*, int, void* ud) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0);
        },
        ml_);
    if (!op) return core::err("PulseAudio: " + context_error(ctx_));
    auto s = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    // Keeps the reply callback from running after this call has given up on it.
    if (!s) pa_operation_cancel(op);
    pa_operation_unref(op);
    return s;
  }

  // Passes on only the first failure after open(): a lost connection breaks both context and
  // stream, and would otherwise be told twice. `running_` is tested first, so that a failure
  // during open() does not use up the one report.
  void report(const std::string& text) {
    if (!running_ || reported_.exchange(true)) return;
    if (on_error_) on_error_(text);
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
      self->report("PulseAudio: " + context_error(c));
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->report("PulseAudio: stream failed: " + context_error(self->ctx_));
    }
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  // Drains what the call announces rather than asking for the readable size after each piece:
  // every libpulse call checks for a fork with a getpid() system call. Anything that arrives
  // later is announced, with what is left, by the next call.
  static void on_read(pa_stream* s, std::size_t readable, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    while (readable > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report("PulseAudio: " + context_error(self->ctx_));
        return;
      }
      // Nothing is buffered, and a drop is only allowed after a peek that found something.
      if (bytes == 0) return;
      const std::size_t n = bytes / sizeof(float);
      if (data) {
        self->on_input_(std::span<const float>(static_cast<const float*>(data), n));
      } else {
        // A hole in the recording: silence of the same length keeps the timing.
        if (self->zeros_.size() < n) self->zeros_.resize(n, 0.0f);
        self->on_input_(std::span<const float>(self->zeros_.data(), n));
      }
      // `data` points into libpulse's own buffer until this call, so the input callback must copy
      // what it wants to keep.
      pa_stream_drop(s);
      // A fragment may be longer than what is left; taking the smaller keeps the unsigned count
      // from wrapping: 100 left and 400 read give 0.
      readable -= std::min(bytes, readable);
    }
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    void* data = nullptr;
    std::size_t bytes = nbytes;
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
    // Rounds down to whole frames: in stereo, 1003 bytes give 125 frames, 250 samples and 1000
    // bytes.
    const std::size_t frames = bytes / (sizeof(float) * self->channels_);
    const std::size_t n = frames * self->channels_;
    if (n == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    // The whole span is sent as the callback leaves it and is not cleared first, so each sample
    // must be filled, with zeros for silence.
    self->on_output_(std::span<float>(static_cast<float*>(data), n));
    pa_stream_write(s, data, n * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  HostOptions options_;
  InputCallback on_input_;
  OutputCallback on_output_;
  ErrorCallback on_error_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* s_ = nullptr;
  std::uint16_t channels_ = 0;
  bool running_ = false;
  std::atomic<bool> reported_{false};
  std::vector<float> zeros_;
};

ConfigRange native_range(const DeviceInfo& d, std::uint16_t channels) {
  return ConfigRange{channels, d.spec.rate, d.spec.rate, std::nullopt, SampleFormat::F32};
}

// A device as the snapshot saw it; one that has gone since shows only as an error when a stream is
// built.
class PulseDevice final : public Device {
public:
  PulseDevice(HostOptions o, DeviceInfo info) : options_(std::move(o)), info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (info_.description.empty()) return core::err("PulseAudio: device has no description");
    return info_.description;
  }
  Result<std::vector<ConfigRange>> input_configs() const override {
    // Empty, not an error. build_input_stream still captures a sink through its monitor, so this
    // list alone does not rule capture out.
    if (info_.sink) return std::vector<ConfigRange>{};
    return std::vector<ConfigRange>{native_range(info_, info_.spec.channels)};
  }
  Result<std::vector<ConfigRange>> output_configs() const override {
    if (!info_.sink) return std::vector<ConfigRange>{};
    std::vector<ConfigRange> r{native_range(info_, info_.spec.channels)};
    // The server mixes any channel count into the sink: offer the two a track can have.
    for (std::uint16_t ch : {2, 1}) {
      // The native count comes first and is not repeated: a 6-channel sink offers 6, 2, 1 and a
      // stereo one 2, 1.
      if (ch != info_.spec.channels) r.push_back(native_range(info_, ch));
    }
    return r;
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     InputCallback on_data,
                                                     ErrorCallback on_error) override {
    auto s =
        std::make_unique<PulseStream>(options_, std::move(on_data), nullptr, std::move(on_error));
    const std::string& source = info_.sink ? info_.monitor_source : info_.pa_name;
    // On failure `s` is destroyed on return, and its destructor takes down whatever open() had
    // made.
    if (auto st = s->open(true, source, config, &info_.map); !st) return core::err(st.error());
    return std::unique_ptr<Stream>(std::move(s));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      OutputCallback on_data,
                                                      ErrorCallback on_error) override {
    if (!info_.sink) return core::err("PulseAudio: not an output device");
    auto s =
        std::make_unique<PulseStream>(options_, nullptr, std::move(on_data), std::move(on_error));
    if (auto st = s->open(false, info_.pa_name, config, &info_.map); !st)
      return core::err(st.error());
    return std::unique_ptr<Stream>(std::move(s));
  }

private:
  HostOptions options_;
  DeviceInfo info_;
};

} // namespace

// One device list for a burst of queries: the sound server refuses clients past its limit, and
// each connection costs it and us a round of set-up.
struct SnapshotCache {
  // Guards the fields below, but is let go while a list is taken, as that can last the whole
  // deadline.
  std::mutex mutex;
  std::condition_variable taken;
  bool taking = false;
  std::optional<Result<Snapshot>> last;
  Clock::time_point taken_at;
  // Counts finished attempts, failed ones included. Waiters watch this and not `taking`, which
  // another caller may have set again before they wake.
  std::uint64_t generation = 0;
  // No server answered the last list, and the log said so: said once until one answers again.
  bool told_absent = false;
};

namespace {

// Returns a copy, so the caller can move records out of it and the cache stays whole. One caller
// at a time takes a list.
Result<Snapshot> shared_snapshot(const HostOptions& o, SnapshotCache& c) {
  std::unique_lock lock(c.mutex);
  // A failure is not reused, however recent, so that the next query finds a server that has just
  // started.
  if (c.last && c.last->ok() && Clock::now() - c.taken_at <= o.reuse) return *c.last;
  if (c.taking) {
    // The list being taken was asked for before this query: it serves it, fresh or failed.
    const auto generation = c.generation;
    c.taken.wait(lock, [&] { return c.generation != generation; });
    return *c.last;
  }
  c.taking = true;
  lock.unlock();
  bool answered = false;
  auto snap = take_snapshot(o, answered);
  lock.lock();
  c.taking = false;
  c.last = snap;
  c.taken_at = Clock::now();
  ++c.generation;
  // Computed before told_absent changes: over absent, absent, answered, absent it is true the
  // first and the fourth time.
  const bool tell = !answered && !c.told_absent;
  c.told_absent = !answered;
  c.taken.notify_all();
  lock.unlock();
  // Without a server every device query fails alike: the log says why once, not at each query.
  if (tell)
    ORU_WARN("oru-audio",
             "no sound server answers at {} ({}): no microphone or speaker until one does",
             where_server_is(o.server, [](const char* name) { return std::getenv(name); }),
             snap.error());
  return snap;
}

} // namespace

PulseHost::PulseHost(HostOptions options)
    : options_(std::move(options)), cache_(std::make_shared<SnapshotCache>()) {}

std::size_t PulseHost::lists_taken() const {
  std::lock_guard lock(cache_->mutex);
  return static_cast<std::size_t>(cache_->generation);
}

Result<std::vector<std::unique_ptr<Device>>> PulseHost::devices() {
  auto snap = shared_snapshot(options_, *cache_);
  if (!snap) return core::err(snap.error());
  std::vector<std::unique_ptr<Device>> out;
  for (auto& d : snap->sources) {
    // A monitor is left out because capturing its sink, listed below, already goes through it.
    if (d.monitor || d.unavailable) continue;
    out.push_back(std::make_unique<PulseDevice>(options_, std::move(d)));
  }
  for (auto& d : snap->sinks) {
    if (d.unavailable) continue;
    out.push_back(std::make_unique<PulseDevice>(options_, std::move(d)));
  }
  return out;
}

// Null covers a failed query, no source by the default's name, and a default that is a monitor.
// Unlike devices(), this does not look at `unavailable`.
std::unique_ptr<Device> PulseHost::default_input_device() {
  auto snap = shared_snapshot(options_, *cache_);
  if (!snap) return nullptr;
  for (auto& d : snap->sources) {
    if (d.pa_name == snap->default_source && !d.monitor) {
      return std::make_unique<PulseDevice>(options_, std::move(d));
    }
  }
  return nullptr;
}

std::unique_ptr<Device> PulseHost::default_output_device() {
  auto snap = shared_snapshot(options_, *cache_);
  if (!snap) return nullptr;
  for (auto& d : snap->sinks) {
    if (d.pa_name == snap->default_sink)
      return std::make_unique<PulseDevice>(options_, std::move(d));
  }
  return nullptr;
}

} // namespace pulse
