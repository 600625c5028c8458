#pragma once
// One Opus send track: a source pad of our own, linked to webrtcbin's sink pad on the pad's own
// transceiver. The encoder thread writes each packet as one RTP packet pushed straight through
// that pad: no queue or thread of ours between the encoder and webrtcbin, and the packets' buffers
// come back to a pool of the track's own.
//
// Threads: write_sample on the encoder thread (one writer); stop, refresh_live and the getters
// from any thread (the flags are atomic, the pad is pushed under the track's own leaf mutex).
#include "webrtc/api.hpp"
#include "webrtc/gst_handles.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace webrtc {

// What the track's pad sends: Opus in RTP, payload type 111, the 48 kHz RTP clock, stereo.
inline constexpr const char* kOpusRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1";

class SendTrack final : public TrackSender {
public:
  // `pipeline` gives the running time of each packet; `pad` must be linked already.
  SendTrack(const void* owner, GstElement* pipeline, gst::Object<GstPad> pad,
            gst::Object<GstWebRTCRTPTransceiver> transceiver, std::string track_id,
            std::string stream_id, std::uint32_t ssrc);
  ~SendTrack() override;

  // An active source pad for a track; it answers the latency query as a live source without
  // latency of its own.
  static gst::Object<GstPad> make_pad();
  // Sends the stream's start, caps and segment once the pad is linked and the pipeline plays, so
  // that webrtcbin knows the track's caps before its first packet, as from any source element.
  // Refused events stay on the pad and go with the first packet.
  void announce();

  Status write_sample(std::span<const std::uint8_t> packet,
                      std::chrono::microseconds duration) override;
  const std::string& track_id() const override { return track_id_; }
  const std::string& stream_id() const override { return stream_id_; }

  std::string debug() const;
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // Live once the connection is up and the applied remote description takes this track's own
  // media section: `sendable` holds the mids of the sections that let this side send. A
  // transceiver's current direction is no evidence: webrtcbin reports sendrecv for one that was
  // never negotiated, and a push into such a track waits inside webrtcbin for its answer.
  void refresh_live(const std::set<std::string>& sendable);
  bool live() const override { return live_.load(); }
  const void* owner() const { return owner_; }
  GstWebRTCRTPTransceiver* transceiver() const { return transceiver_.get(); }

private:
  GstBuffer* packet_buffer(std::size_t size);

  const void* owner_;
  GstElement* pipeline_; // owned by the connection, which outlives its tracks' writes
  gst::Object<GstPad> pad_;
  gst::Object<GstWebRTCRTPTransceiver> transceiver_;
  std::string track_id_, stream_id_, id_;
  std::atomic<bool> stopped_{false}, live_{false};
  std::mutex mutex_; // leaf
  GstBufferPool* pool_ = nullptr;
  const std::uint32_t ssrc_;
  std::uint16_t seq_;
  std::uint32_t rtp_time_;
  bool first_ = true;
};

// Random letters for the debug name of a sender.
std::string random_letters(std::size_t n);

} // namespace webrtc
