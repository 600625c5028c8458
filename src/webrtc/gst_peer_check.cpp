// The peer's DTLS certificate against the fingerprint of its applied description: webrtcbin takes
// any certificate, so nothing is sent to the peer or played from it before this passed.
#include "core/log.hpp"
#include "webrtc/fingerprint.hpp"
#include "webrtc/gst_engine.hpp"

#include <fmt/format.h>
#include <string>

namespace webrtc {

namespace {

using Engine = GstPeerConnection::Engine;

// The certificate the handshake presented, from the first transport that has one: with
// max-bundle every transceiver shares one.
std::string peer_certificate(const Engine& e) {
  auto a = e.transceivers();
  if (!a) return {};
  for (guint i = 0; i < a->len; ++i) {
    GstWebRTCRTPSender* raw_sender = nullptr;
    g_object_get(g_array_index(a.get(), GstWebRTCRTPTransceiver*, i), "sender", &raw_sender,
                 nullptr);
    gst::GObjectRef sender(G_OBJECT(raw_sender));
    if (!sender) continue;
    GObject* raw_transport = nullptr;
    g_object_get(sender.get(), "transport", &raw_transport, nullptr);
    gst::GObjectRef transport(raw_transport);
    if (!transport) continue;
    gchar* raw_pem = nullptr;
    g_object_get(transport.get(), "remote-certificate", &raw_pem, nullptr);
    gst::Text pem(raw_pem);
    if (pem && *pem.get()) return pem.get();
  }
  return {};
}

std::string remote_description_text(GstElement* webrtc) {
  for (const char* which : {"current-remote-description", "remote-description"}) {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc, which, &raw, nullptr);
    gst::Description d(raw);
    if (d) return gst::sdp_text(d->sdp);
  }
  return {};
}

} // namespace

// Called once the handshake is done (the connection is up, or SRTP came in): a peer without a
// certificate by then is refused like one whose certificate does not match.
Engine::PeerCheck GstPeerConnection::Engine::check_peer() {
  {
    std::lock_guard lock(peer_mutex);
    if (peer_check == PeerCheck::Refused) return peer_check;
  }
  // Checked again at each call: a later answer may name another certificate.
  auto outcome =
      check_peer_certificate(remote_description_text(webrtc.get()), peer_certificate(*this));
  bool first_refusal = false;
  {
    std::lock_guard lock(peer_mutex);
    if (peer_check == PeerCheck::Refused) return peer_check;
    peer_check = outcome ? PeerCheck::Passed : PeerCheck::Refused;
    first_refusal = !outcome;
  }
  if (!first_refusal) return PeerCheck::Passed;
  auto text = fmt::format("the peer's DTLS certificate is refused: {}", outcome.error());
  ORU_ERROR(kGstTarget, "Failing the WebRTC connection: {}", text);
  fail(text);
  return PeerCheck::Refused;
}

} // namespace webrtc
