#pragma once
// The level meter: every running capture adds one level per audio chunk, on its encoder thread,
// to one shared window of a little more than 250 ms; only a closed window's level travels to the
// meter thread, which emits "volume". So the meter thread wakes about four times a second
// whatever the number of captures, and not at all while none runs. It ends once every feed is
// gone (LevelSender::close at shutdown and the captures' ends) and is joined with the other
// audio threads.
#include "core/channel.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace audio {

// The closed windows' levels, from the feeds to the meter thread.
using LevelChannel = core::Channel<float>;

class LevelMeter;

// What a capture adds its chunks' levels through. send() is false once the meter thread is gone.
class LevelFeed {
public:
  LevelFeed() = default;
  explicit LevelFeed(std::shared_ptr<LevelMeter> meter) : meter_(std::move(meter)) {}
  bool send(float level) const;
  explicit operator bool() const { return meter_ != nullptr; }

private:
  std::shared_ptr<LevelMeter> meter_;
};

// The first feed, held by the stream table. Each capture takes a clone; the first one never
// sends. Empty until the meter's set-up opens it; close() (at shutdown) lets the meter thread end
// once captures are gone.
class LevelSender {
public:
  LevelSender() = default;
  explicit LevelSender(LevelFeed feed) : feed_(std::move(feed)) {}
  void open(LevelFeed feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }
  LevelFeed clone() const {
    std::lock_guard lock(mutex_);
    return feed_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    feed_ = LevelFeed();
  }

private:
  mutable std::mutex mutex_;
  LevelFeed feed_;
};

// One window of the meter. add() returns the level when `v` closes the window.
class LevelWindow {
public:
  LevelWindow(runtime::TimePoint start, runtime::Duration length = std::chrono::milliseconds(250))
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

// The one window of every capture, read at each value's arrival on the run time's clock. Its
// lock is a leaf: nothing else is taken while it is held.
class LevelMeter {
public:
  LevelMeter(const runtime::Clock& clock, LevelChannel::Sender levels)
      : clock_(clock), window_(clock.now()), levels_(std::move(levels)) {}
  // False when the window it closed found the meter thread gone.
  bool add(float v);

private:
  const runtime::Clock& clock_;
  std::mutex mutex_;
  LevelWindow window_;
  LevelChannel::Sender levels_;
};

} // namespace audio
