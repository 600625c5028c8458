#include "webrtc/send_track.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <random>

namespace webrtc {

std::string random_letters(std::size_t n) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> d(0, 51);
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += letters[d(gen)];
  return s;
}

SendTrack::SendTrack(const void* owner, gst::Object<GstElement> appsrc,
                     gst::Object<GstWebRTCRTPTransceiver> transceiver, std::string track_id,
                     std::string stream_id)
    : owner_(owner), appsrc_(std::move(appsrc)), transceiver_(std::move(transceiver)),
      track_id_(std::move(track_id)), stream_id_(std::move(stream_id)), id_(random_letters(32)) {}

Status SendTrack::write_sample(std::span<const std::uint8_t> packet,
                               std::chrono::microseconds duration) {
  if (stopped_.load()) return core::err("connection closed");
  // Until the peer can play it, audio would only queue up and reach it late in a burst.
  if (!live_.load()) return {};
  std::lock_guard lock(mutex_);
  GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
  if (!GST_CLOCK_TIME_IS_VALID(pts_)) {
    pts_ = gst_element_get_current_running_time(appsrc_.get());
    if (!GST_CLOCK_TIME_IS_VALID(pts_)) pts_ = 0;
  }
  auto dur = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
  GST_BUFFER_PTS(buf) = pts_;
  GST_BUFFER_DURATION(buf) = dur;
  pts_ += dur;
  // The push takes the buffer whatever its outcome.
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buf) != GST_FLOW_OK)
    return core::err("connection closed");
  return {};
}

std::string SendTrack::debug() const {
  return fmt::format("RTCRtpSender {{ id: \"{}\" }}", id_);
}

void SendTrack::refresh_live() {
  if (live_.load() || stopped_.load()) return;
  GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
  g_object_get(transceiver_.get(), "current-direction", &d, nullptr);
  if (d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV ||
      d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY)
    live_.store(true);
}

} // namespace webrtc
