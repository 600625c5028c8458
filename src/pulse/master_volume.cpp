/*
 * Reads and sets the level and mute flag of the server's default sink. Each call looks the sink up
 * afresh through default_sink and then acts on the index found, so a new default is picked up by
 * the next call. A mutex lets one call at a time use the shared Client, and the callbacks fill
 * records on the caller's stack while Client::run blocks.
 */
#include "pulse/master_volume.hpp"

#include "pulse/client.hpp"

#include <cmath>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <string>

namespace pulse {
namespace {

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
  if (eol > 0 || !info || out->found) return;
  out->found = true;
  out->index = info->index;
  out->volume = info->volume;
  out->muted = info->mute != 0;
}

// Stores the server's verdict. run() only tells that the operation ended, so callers test both.
void on_success(pa_context*, int success, void* user) {
  *static_cast<int*>(user) = success;
}

// The default sink, through the server's own alias for it.
bool default_sink(Client& client, SinkInfo& info, Clock::time_point deadline) {
  auto found = client.run(
      [&](pa_context* c) {
        return pa_context_get_sink_info_by_name(c, "@DEFAULT_SINK@", on_sink_info, &info);
      },
      deadline);
  // A finished query is not yet a found sink: the callback tells of a failure through `failed`, or
  // leaves `found` unset.
  return found && info.found && !info.failed && info.volume.channels > 0;
}

// One client, kept open between calls; the calls take turns.
class PulseMasterVolume final : public platform::MasterVolume {
public:
  explicit PulseMasterVolume(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  core::Result<platform::MasterVolumeState> read() override {
    std::lock_guard lock(mutex_);
    // Taken after the lock, so time spent waiting for another call does not count against this
    // one.
    const auto deadline = Clock::now() + deadline_;
    SinkInfo info;
    if (!default_sink(client_, info, deadline)) return core::err(platform::kNoMasterSession);
    // The loudest channel stands for the sink: 32768 of 65536 reads as 0.5, and an amplified sink
    // reads above 1.
    float level = static_cast<float>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM;
    return platform::MasterVolumeState{level, info.muted};
  }

  // The level is set in each call, the mute flag only when given. Mute goes first and stays
  // changed if the volume then fails.
  core::Status write(std::optional<bool> mute, float level) override {
    std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + deadline_;
    SinkInfo info;
    if (!default_sink(client_, info, deadline)) return core::err(platform::kNoMasterSession);
    if (mute) {
      int ok = 0;
      auto set = client_.run(
          [&](pa_context* c) {
            return pa_context_set_sink_mute_by_index(c, info.index, *mute, on_success, &ok);
          },
          deadline);
      if (!set || !ok)
        return core::err("failed to set the mute flag: " +
                         (set ? client_.last_error() : set.error()));
    }
    auto raw = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
    // Left 65536 and right 32768 scaled to 32768 become 32768 and 16384: the loudest channel gets
    // `raw`, the others keep their ratio to it.
    pa_cvolume volume = info.volume;
    // Scaling keeps the channels' balance; from silence there is no balance left to keep.
    if (pa_cvolume_max(&volume) == PA_VOLUME_MUTED)
      pa_cvolume_set(&volume, info.volume.channels, raw);
    else
      pa_cvolume_scale(&volume, raw);
    int ok = 0;
    auto set = client_.run(
        [&](pa_context* c) {
          return pa_context_set_sink_volume_by_index(c, info.index, &volume, on_success, &ok);
        },
        deadline);
    if (!set || !ok)
      return core::err("failed to set the master volume: " +
                       (set ? client_.last_error() : set.error()));
    return {};
  }

private:
  std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  Client client_;
};

} // namespace

std::shared_ptr<platform::MasterVolume> make_master_volume(std::chrono::milliseconds deadline) {
  return std::make_shared<PulseMasterVolume>(deadline);
}

} // namespace pulse
