// The connection's state: reports go out one at a time, none after "closed".
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_engine.hpp"

#include <memory>
#include <set>
#include <string>

namespace webrtc {

namespace {

using Engine = GstPeerConnection::Engine;

} // namespace

void GstPeerConnection::Engine::report(ConnectionState s) {
  std::lock_guard lock(report_mutex);
  if (reported_closed) return;
  {
    std::lock_guard st(state_mutex);
    if (state == s) return;
    state = s;
  }
  if (s == ConnectionState::Closed) reported_closed = true;
  if (handlers.on_connection_state) handlers.on_connection_state(s);
}

namespace {

// The mids of the media sections of the applied remote description that let this side send:
// accepted (a port other than 0) and not refused by the far side (sendonly or inactive there).
// webrtcbin parsed and bounded that description when it was applied.
std::set<std::string> sendable_mids(GstElement* webrtc) {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc, "current-remote-description", &raw, nullptr);
  gst::Description d(raw);
  std::set<std::string> mids;
  if (!d) return mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(d->sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(d->sdp, i);
    if (gst_sdp_media_get_port(m) == 0 || gst_sdp_media_get_attribute_val(m, "sendonly") ||
        gst_sdp_media_get_attribute_val(m, "inactive"))
      continue;
    if (const char* mid = gst_sdp_media_get_attribute_val(m, "mid")) mids.insert(mid);
  }
  return mids;
}

} // namespace

// Senders go live when the connection is up and an answer was applied: on either event.
void GstPeerConnection::Engine::refresh_live_senders() {
  if (base_state.load() != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  if (check_peer() != PeerCheck::Passed) return;
  std::vector<std::shared_ptr<SendTrack>> all;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    all = senders;
  }
  auto sendable = std::make_shared<std::set<std::string>>();
  if (!bounded("answer to a look at its remote description", [self = shared_from_this(), sendable] {
        *sendable = sendable_mids(self->webrtc.get());
      }))
    return;
  for (auto& sender : all)
    sender->refresh_live(*sendable);
}

void GstPeerConnection::Engine::on_base_state(GstWebRTCPeerConnectionState s) {
  // A connection that gave up on webrtcbin stays "failed" until its owner closes it.
  {
    std::lock_guard lock(mutex);
    if (closed || !gave_up_on.empty()) return;
  }
  // Up means the handshake is done: a peer that is not the one its description names fails here.
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && check_peer() != PeerCheck::Passed) return;
  base_state.store(s);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    liveness.restart(rt->clock().now()); // the grace period starts now
    if (!liveness_armed.exchange(true)) arm_liveness();
    refresh_live_senders();
  }
  report(connection_state_of(s));
}

void GstPeerConnection::Engine::fail(const std::string& why) {
  bool first;
  {
    std::lock_guard lock(mutex);
    first = gave_up_on.empty();
    if (first) gave_up_on = why;
  }
  if (first && !is_closed()) report(ConnectionState::Failed);
}

ConnectionState GstPeerConnection::connection_state() const {
  std::lock_guard lock(e_->state_mutex);
  return e_->state;
}

} // namespace webrtc
