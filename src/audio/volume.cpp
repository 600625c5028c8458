/*
 * Turns the levels of the captures into one "volume" event per window, on a thread that feeds a
 * VolumeWindow.
 */
#include "audio/volume.hpp"

#include "audio/api.hpp"
#include "audio/stream_table.hpp"
#include "core/log.hpp"
#include "shell/app.hpp"

#include <cmath>

namespace audio {

std::optional<float> VolumeWindow::add(float v, runtime::TimePoint now) {
  auto elapsed = now > start_ ? now - start_ : runtime::Duration::zero();
  sum_ += v;
  if (v > peak_) peak_ = v;
  ++count_;
  // The closing value is already counted. Values 0.2 and 0.4 with a peak of 0.4 have the mean 0.3;
  // times 128 that is 38.4, and over the peak 96.
  if (elapsed <= length_) return std::nullopt;
  float q = sum_ / static_cast<float>(count_);
  q = q * 128.0f;
  float level = peak_ == 0.0f ? 0.0f : q / peak_;
  start_ = now;
  count_ = 0;
  sum_ = 0.0f;
  return level;
}

core::Status setup_volume_meter(shell::App& app) {
  auto [tx, rx] = VolumeChannel::make();
  app.manage(std::make_shared<VolumeSender>(std::move(tx)));
  auto table = app.state<StreamTable>();
  auto rx_ptr = std::make_shared<VolumeChannel::Receiver>(std::move(rx));
  const auto& clock = app.runtime().clock();
  const auto started = clock.now();
  // The body holds references to the application and its clock, so the thread must be joined
  // before they go.
  auto spawned = table->threads->spawn("oru-volume", [&app, &clock, rx_ptr, started] {
    VolumeWindow window(started);
    while (auto v = rx_ptr->recv()) {
      if (auto level = window.add(*v, clock.now())) {
        // JSON has no NaN or infinity, so null goes out instead.
        shell::Json payload = std::isfinite(*level) ? shell::Json(*level) : shell::Json(nullptr);
        (void)app.emit("volume", payload);
      }
    }
  });
  if (!spawned) return core::err(spawned.error());
  return {};
}

} // namespace audio
