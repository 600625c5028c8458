// What the ICE transport delivers, counted by kind, and the media it carries out.
#include "webrtc/gst_engine.hpp"
#include "webrtc/rtp.hpp"

#include <algorithm>
#include <string>

namespace webrtc {

namespace {

using Engine = GstPeerConnection::Engine;

} // namespace

// Incoming datagrams, on the ICE transport's streaming thread.
void GstPeerConnection::Engine::note_incoming(std::span<const std::uint8_t> datagram) {
  // One clock reading serves both liveness and the gaps below, so they agree on when this datagram
  // came.
  auto now = rt->clock().now();
  liveness.heard(now);
  auto kind = classify_datagram(datagram);
  std::lock_guard lock(stats_mutex);
  bool connected = base_state.load() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  // A default time point means nothing has come yet. The gap counts only while connected, but
  // `last_rx` moves on regardless, so the first gap counted may reach back to a handshake
  // datagram. With datagrams at 1.00 s, 1.02 s and 1.50 s, `max_gap` ends at 480 ms.
  if (connected && last_rx != runtime::TimePoint{})
    stats.max_gap = std::max(stats.max_gap, now - last_rx);
  last_rx = now;
  // Unlike `max_gap`, this gap does not ask whether the connection is up.
  if (is_rtcp(kind)) {
    if (last_rtcp != runtime::TimePoint{})
      stats.max_rtcp_gap = std::max(stats.max_rtcp_gap, now - last_rtcp);
    last_rtcp = now;
  }
  switch (kind) {
  case DatagramKind::Dtls:
    ++stats.dtls;
    break;
  case DatagramKind::Rtp:
    ++stats.rtp;
    break;
  case DatagramKind::RtcpSenderReport:
    ++stats.rtcp_sr;
    break;
  case DatagramKind::RtcpReceiverReport:
    ++stats.rtcp_rr;
    break;
  case DatagramKind::RtcpTransportCc:
    ++stats.rtcp_transport_cc;
    break;
  case DatagramKind::RtcpOtherFeedback:
    ++stats.rtcp_other_fb;
    break;
  case DatagramKind::RtcpOther:
    ++stats.rtcp_other;
    break;
  case DatagramKind::Stun:
  case DatagramKind::Other:
    ++stats.other;
    break;
  }
}

// Outgoing datagrams, on the streaming thread that hands them to the ICE transport.
void GstPeerConnection::Engine::note_outgoing(std::span<const std::uint8_t> datagram) {
  // RTCP, DTLS and STUN going out do not count as sending, neither for liveness nor in `sent_rtp`.
  if (classify_datagram(datagram) != DatagramKind::Rtp) return;
  liveness.sent(rt->clock().now());
  sent_rtp.fetch_add(1);
}

namespace {

// The method is a template argument, so each direction gets its own plain function for GStreamer
// and `data` need carry only the engine.
template <void (Engine::*Note)(std::span<const std::uint8_t>)>
GstPadProbeReturn on_datagrams(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  auto note = [e](GstBuffer* b) {
    gst::MappedBuffer map(b);
    if (!map.empty()) (e->*Note)({map.data(), map.size()});
  };
  // Packets may come singly or as a list. A list is noted buffer by buffer: three packets in one
  // list raise the counts by three.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    note(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      note(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

} // namespace

// Sees elements added at any depth of the pipeline, but only from the moment the signal is
// connected: a `nicesrc` or `nicesink` made earlier would go uncounted.
void engine::on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f) return;
  const std::string factory = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
  const bool incoming = factory == "nicesrc";
  if (!incoming && factory != "nicesink") return;
  if (auto pad = gst::adopt(gst_element_get_static_pad(element, incoming ? "src" : "sink")))
    gst_pad_add_probe(
        pad.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        incoming ? on_datagrams<&Engine::note_incoming> : on_datagrams<&Engine::note_outgoing>,
        data, nullptr);
}

IncomingStats GstPeerConnection::incoming_stats() const {
  // The copy is made under the lock, so its counts and gaps belong to one moment.
  std::lock_guard lock(e_->stats_mutex);
  return e_->stats;
}

std::uint64_t GstPeerConnection::sent_rtp() const {
  return e_->sent_rtp.load();
}

} // namespace webrtc
