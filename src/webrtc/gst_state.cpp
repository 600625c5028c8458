// The connection's state: reports go out one at a time, none after "closed".
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_engine.hpp"

namespace webrtc {

namespace {

constexpr const char* kTarget = kGstTarget;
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

// Senders go live when the connection is up and an answer was applied: on either event.
void GstPeerConnection::Engine::refresh_live_senders() {
  if (base_state.load() != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  std::vector<std::shared_ptr<SendTrack>> all;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    all = senders;
  }
  for (auto& sender : all)
    sender->refresh_live();
}

void GstPeerConnection::Engine::on_base_state(GstWebRTCPeerConnectionState s) {
  if (is_closed()) return;
  base_state.store(s);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    liveness.restart(rt->clock().now()); // the grace period starts now
    if (!liveness_armed.exchange(true)) arm_liveness();
    refresh_live_senders();
  }
  report(connection_state_of(s));
}

ConnectionState GstPeerConnection::connection_state() const {
  std::lock_guard lock(e_->state_mutex);
  return e_->state;
}

} // namespace webrtc
