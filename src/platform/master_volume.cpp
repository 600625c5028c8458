#include "platform/master_volume.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <cmath>

namespace platform {

core::Result<float> get_master_volume(MasterVolume& control) {
  auto state = control.read();
  if (!state.ok()) return core::err(state.error());
  if (state->muted) return 0.0f;
  return std::clamp(state->level, 0.0f, 1.0f);
}

core::Status set_master_volume(MasterVolume& control, float volume) {
  // Refused whole: a half-applied request (unmuted, level kept) would answer nothing useful.
  if (!(volume >= 0.0f && volume <= 1.0f)) return core::err(kMasterVolumeOutOfRange);
  std::optional<bool> mute;
  if (volume > 0) mute = false;
  return control.write(mute, volume);
}

MasterVolumeWorker::MasterVolumeWorker(std::shared_ptr<MasterVolume> control,
                                       runtime::Strand::Spawn spawn)
    : control_(std::move(control)), strand_(runtime::Strand::make(std::move(spawn))) {}

MasterVolumeWorker::~MasterVolumeWorker() {
  // Whatever was still waiting is answered, not dropped.
  strand_->close();
}

bool MasterVolumeWorker::submit(Job job) {
  if (waiting_.fetch_add(1) >= kMaxQueued) {
    waiting_.fetch_sub(1);
    return false;
  }
  // Run in its turn or, past the close, told it is closing: one of the two, once.
  auto held = std::make_shared<Job>(std::move(job));
  strand_->post(runtime::Strand::Task([this, held](runtime::Strand::Done done) {
                  waiting_.fetch_sub(1);
                  try {
                    (*held)(control_.get());
                  } catch (const std::exception& e) {
                    // A job answers for itself; one that throws must not end the worker for the
                    // others.
                    ORU_ERROR("oru-main", "volume request failed: {}", e.what());
                  }
                  done();
                }),
                [this, held] {
                  waiting_.fetch_sub(1);
                  (*held)(nullptr);
                });
  return true;
}

} // namespace platform
