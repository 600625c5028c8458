#include "audio/meter.hpp"

#include "audio/api.hpp"
#include "audio/stream_table.hpp"
#include "core/log.hpp"

#include <cmath>

namespace audio {

std::optional<float> LevelWindow::add(float v, runtime::TimePoint now) {
  auto elapsed = now > start_ ? now - start_ : runtime::Duration::zero();
  sum_ += v;
  if (v > peak_) peak_ = v;
  ++count_;
  if (elapsed <= length_) return std::nullopt;
  float q = sum_ / static_cast<float>(count_);
  q = q * 128.0f;
  float level = peak_ == 0.0f ? 0.0f : q / peak_;
  start_ = now;
  count_ = 0;
  sum_ = 0.0f;
  return level;
}

bool LevelMeter::add(float v) {
  std::optional<float> level;
  {
    std::lock_guard lock(mutex_);
    level = window_.add(v, clock_.now());
  }
  // Sent outside the lock, which stays a leaf; a window closes at most once per 250 ms, so the
  // levels of two captures cannot overtake each other on the way.
  return !level || levels_.send(*level);
}

bool LevelFeed::send(float level) const {
  return meter_ && meter_->add(level);
}

core::Status setup_level_meter(StreamTable& table) {
  auto [tx, rx] = LevelChannel::make();
  auto meter = std::make_shared<LevelMeter>(*table.ports.clock, std::move(tx));
  table.level_sender.open(LevelFeed(std::move(meter)));
  auto rx_ptr = std::make_shared<LevelChannel::Receiver>(std::move(rx));
  auto spawned = table.threads->spawn("oru-volume", [emit = table.ports.emit, rx_ptr] {
    while (auto level = rx_ptr->recv()) {
      shell::Json payload = std::isfinite(*level) ? shell::Json(*level) : shell::Json(nullptr);
      (void)emit("volume", payload);
    }
  });
  if (!spawned) return core::err(spawned.error());
  return {};
}

} // namespace audio
