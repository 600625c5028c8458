#pragma once
// The volume meter: one level per audio chunk of every running capture arrives on one channel;
// the meter thread groups them into windows of a little more than 250 ms and emits "volume".
// The meter thread ends once every sending end is gone (VolumeSender::close at shutdown and the
// captures' ends) and is joined with the other audio threads.
#include "core/channel.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace audio {

using VolumeChannel = core::Channel<float>;

// Managed state: the first sending end of the volume channel. Each capture takes a clone; the
// first end never sends. close() (at shutdown) lets the meter thread end once captures are gone.
class VolumeSender {
public:
  explicit VolumeSender(VolumeChannel::Sender tx) : tx_(std::move(tx)) {}
  VolumeChannel::Sender clone() const {
    std::lock_guard lock(mutex_);
    return tx_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    tx_ = VolumeChannel::Sender();
  }

private:
  mutable std::mutex mutex_;
  VolumeChannel::Sender tx_;
};

// One window of the meter. add() returns the level when `v` closes the window.
class VolumeWindow {
public:
  VolumeWindow(runtime::TimePoint start, runtime::Duration length = std::chrono::milliseconds(250))
      : start_(start), length_(length) {}
  std::optional<float> add(float v, runtime::TimePoint now);
  float peak() const { return peak_; }

private:
  runtime::TimePoint start_;
  runtime::Duration length_;
  std::int32_t count_ = 0;
  float sum_ = 0.0f;
  float peak_ = 0.0f; // never reset: levels are relative to the loudest value since start-up
};

} // namespace audio
