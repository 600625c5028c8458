/*
 * Waits for the appsink's next sample with a usable RTP payload and returns that payload, an empty
 * optional on time-out, or an error once the track has ended.
 */
#include "webrtc/receive_track.hpp"

#include "webrtc/rtp.hpp"

#include <algorithm>

namespace webrtc {

Result<std::optional<std::vector<std::uint8_t>>>
ReceiveTrack::read_payload(std::chrono::milliseconds timeout) {
  auto* sink = GST_APP_SINK(sink_.get());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ended_.load()) return core::err("track ended");
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    // Short slices, so that end() is noticed while a read waits.
    auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
    // GstClockTime is unsigned, so a negative rest would turn into a huge wait. Zero still polls
    // once, which lets a zero time-out return a sample already queued.
    if (slice.count() < 0) slice = std::chrono::nanoseconds(0);
    gst::Sample sample(
        gst_app_sink_try_pull_sample(sink, static_cast<GstClockTime>(slice.count())));
    if (sample) {
      std::optional<std::vector<std::uint8_t>> payload;
      gst::MappedBuffer map(gst_sample_get_buffer(sample.get()));
      if (!map.empty()) payload = rtp_payload({map.data(), map.size()});
      if (payload) return std::optional<std::vector<std::uint8_t>>(std::move(*payload));
      continue;
    }
    // No sample means a slice that ran out or the end of the stream; only the former may go on
    // waiting.
    if (gst_app_sink_is_eos(sink)) return core::err("track ended");
    if (std::chrono::steady_clock::now() >= deadline)
      return std::optional<std::vector<std::uint8_t>>{};
  }
}

} // namespace webrtc
