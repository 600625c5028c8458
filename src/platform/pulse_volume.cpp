/*
 * Reads and sets the level and mute flag of PulseAudio's default sink. Each read or write makes a
 * Session on its stack, connects, looks up the sink and then sends its requests one after the
 * other, turning the main loop on the calling thread. The callbacks run inside those turns and
 * fill the caller's locals, so a result counts only once wait() has returned true. The deadline is
 * fixed when the Session is made and is shared by all steps of the call.
 */
#include "platform/volume.hpp"

#include <cmath>
#include <pulse/pulseaudio.h>
#include <string>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One connection to the server, driven on the calling thread. Every wait ends at the deadline.
class Session {
public:
  explicit Session(std::chrono::milliseconds budget) : deadline_(Clock::now() + budget) {
    loop_ = pa_mainloop_new();
  }
  // The context goes first because it uses the loop's API. Either pointer may still be null if
  // connect() stopped early.
  ~Session() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool connect() {
    if (!loop_) return false;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Orupa");
    if (!context_) return false;
    // Without autospawn, a server that is not running makes the connection fail instead of being
    // started by a volume request.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      switch (pa_context_get_state(context_)) {
      case PA_CONTEXT_READY:
        return true;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return false;
      default:
        break;
      }
      if (!iterate()) return false;
    }
  }

  // Waits for `op` to finish; false (and the operation cancelled) at the deadline.
  bool wait(pa_operation* op) {
    // A request that could not be made is a null operation, so callers can pass the request call's
    // result straight in.
    if (!op) return false;
    bool done = true;
    // True means only that the operation is no longer running; what the server answered is in the
    // callback's data, so callers test both.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!iterate()) {
        // Cancelling keeps the callback from firing later into locals of a caller that has
        // returned.
        pa_operation_cancel(op);
        done = false;
        break;
      }
    }
    pa_operation_unref(op);
    return done;
  }

  pa_context* context() { return context_; }
  std::string last_error() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no connection";
  }

private:
  bool iterate() {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    // The timeout is an int of microseconds, hence the cap. With 500 ms of a 2000 ms budget used
    // up, the poll may last 1,500,000.
    if (pa_mainloop_prepare(loop_,
                            static_cast<int>(std::min<long long>(left.count(), 1'000'000'000))) < 0)
      return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SinkInfo {
  bool found = false;
  bool failed = false;
  std::uint32_t index = 0;
  pa_cvolume volume{};
  bool muted = false;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* out = static_cast<SinkInfo*>(user);
  if (eol < 0) {
    out->failed = true;
    return;
  }
  // The list ends with a call that has eol above 0 and carries no sink; of the sinks reported, the
  // first is kept.
  if (eol > 0 || !info || out->found) return;
  out->found = true;
  out->index = info->index;
  out->volume = info->volume;
  out->muted = info->mute != 0;
}

// Callers start the int at 0, so an operation that ends without this callback counts as failed.
void on_success(pa_context*, int success, void* user) {
  *static_cast<int*>(user) = success;
}

// The default sink, through the server's own alias for it.
bool default_sink(Session& session, SinkInfo& info) {
  if (!session.connect()) return false;
  auto* op =
      pa_context_get_sink_info_by_name(session.context(), "@DEFAULT_SINK@", on_sink_info, &info);
  return session.wait(op) && info.found && !info.failed && info.volume.channels > 0;
}

class PulseMasterControl final : public MasterControl {
public:
  explicit PulseMasterControl(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  core::Result<MasterState> read() override {
    Session session(deadline_);
    SinkInfo info;
    if (!default_sink(session, info)) return core::err(kNoMasterSession);
    // The loudest channel stands for the whole sink. PA_VOLUME_NORM is 100%, so a sink amplified
    // to 150% gives 1.5 here; get_volume() does the clamping.
    float level = static_cast<float>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM;
    return MasterState{level, info.muted};
  }

  core::Status write(std::optional<bool> mute, float level) override {
    Session session(deadline_);
    SinkInfo info;
    if (!default_sink(session, info)) return core::err(kNoMasterSession);
    // Without a value the flag is left alone. Mute and volume are separate requests, so a mute
    // change stays in place if the volume request then fails.
    if (mute) {
      int ok = 0;
      if (!session.wait(pa_context_set_sink_mute_by_index(session.context(), info.index, *mute,
                                                          on_success, &ok)) ||
          !ok)
        return core::err("failed to set the mute flag: " + session.last_error());
    }
    // Level 0.5 gives 32768, half of PA_VOLUME_NORM; channels at 65536 and 32768 are then scaled
    // to 32768 and 16384.
    auto raw = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
    pa_cvolume volume = info.volume;
    // Scaling keeps the channels' balance; from silence there is no balance left to keep.
    if (pa_cvolume_max(&volume) == PA_VOLUME_MUTED)
      pa_cvolume_set(&volume, info.volume.channels, raw);
    else
      pa_cvolume_scale(&volume, raw);
    int ok = 0;
    if (!session.wait(pa_context_set_sink_volume_by_index(session.context(), info.index, &volume,
                                                          on_success, &ok)) ||
        !ok)
      return core::err("failed to set the master volume: " + session.last_error());
    return {};
  }

private:
  std::chrono::milliseconds deadline_;
};

} // namespace

std::shared_ptr<MasterControl> make_pulse_master_control(std::chrono::milliseconds deadline) {
  return std::make_shared<PulseMasterControl>(deadline);
}

} // namespace platform
