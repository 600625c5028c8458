#pragma once
// A received track read from its appsink as RTP payloads.
//
// Threads: read_payload blocks its caller (the playback thread) up to its time-out; end() from
// any thread makes a waiting read return within 100 ms.
#include "webrtc/api.hpp"
#include "webrtc/gst_handles.hpp"

#include <atomic>
#include <string>

namespace webrtc {

class ReceiveTrack final : public RemoteTrack {
public:
  ReceiveTrack(gst::Object<GstElement> appsink, std::string mime, std::uint32_t rate,
               std::uint16_t channels)
      : sink_(std::move(appsink)), mime_(std::move(mime)), rate_(rate), channels_(channels) {}
  std::string mime_type() const override { return mime_; }
  std::uint32_t clock_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }
  Result<std::optional<std::vector<std::uint8_t>>>
  read_payload(std::chrono::milliseconds timeout) override;
  void end() { ended_.store(true); }

private:
  gst::Object<GstElement> sink_;
  std::string mime_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::atomic<bool> ended_{false};
};

} // namespace webrtc
