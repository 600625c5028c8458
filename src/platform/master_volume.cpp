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

MasterVolumeWorker::MasterVolumeWorker(std::shared_ptr<MasterVolume> control)
    : control_(std::move(control)), thread_([this] { run(); }) {}

MasterVolumeWorker::~MasterVolumeWorker() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Whatever was still waiting is answered, not dropped.
  for (auto& job : queue_)
    job(nullptr);
}

bool MasterVolumeWorker::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      if (queue_.size() >= kMaxQueued) return false;
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  // Past closing nothing runs any more: answered now rather than never.
  job(nullptr);
  return true;
}

void MasterVolumeWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job(control_.get());
    } catch (const std::exception& e) {
      // A job answers for itself; one that throws must not end the worker for the others.
      ORU_ERROR("oru-main", "volume request failed: {}", e.what());
    }
  }
}

} // namespace platform
