#pragma once
// One Opus send track: appsrc ! rtpopuspay ! webrtcbin's sink pad, on the pad's own transceiver.
//
// Threads: write_sample on the encoder thread; stop, refresh_live and the getters from any
// thread (the flags are atomic, the appsrc is written under the track's own leaf mutex).
#include "webrtc/api.hpp"
#include "webrtc/gst_handles.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace webrtc {

class SendTrack final : public TrackSender {
public:
  SendTrack(const void* owner, gst::Object<GstElement> appsrc,
            gst::Object<GstWebRTCRTPTransceiver> transceiver, std::string track_id,
            std::string stream_id);

  Status write_sample(std::span<const std::uint8_t> packet,
                      std::chrono::microseconds duration) override;
  const std::string& track_id() const override { return track_id_; }
  const std::string& stream_id() const override { return stream_id_; }

  std::string debug() const;
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // Live once the connection is up and an applied answer has this track sending.
  void refresh_live();
  bool live() const { return live_.load(); }
  const void* owner() const { return owner_; }
  GstWebRTCRTPTransceiver* transceiver() const { return transceiver_.get(); }

private:
  const void* owner_;
  gst::Object<GstElement> appsrc_;
  gst::Object<GstWebRTCRTPTransceiver> transceiver_;
  std::string track_id_, stream_id_, id_;
  std::atomic<bool> stopped_{false}, live_{false};
  std::mutex mutex_; // leaf
  GstClockTime pts_ = GST_CLOCK_TIME_NONE;
};

// Random letters for the debug name of a sender.
std::string random_letters(std::size_t n);

} // namespace webrtc
