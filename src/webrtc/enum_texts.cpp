/*
 * Turns webrtcbin's states and directions into the words that reports and logs use, and an SDP
 * type's word back into its enum value. The functions keep no state, so they can be called in any
 * order and from any thread. The connection state takes two steps, first to ConnectionState and
 * then to text, while the ICE and signalling states go to text directly. An enum value outside the
 * listed ones falls past its switch to a fixed answer instead of failing.
 */
#include "webrtc/enum_texts.hpp"

namespace webrtc {

std::string_view connection_state_text(ConnectionState s) {
  switch (s) {
  case ConnectionState::New:
    return "new";
  case ConnectionState::Connecting:
    return "connecting";
  case ConnectionState::Connected:
    return "connected";
  case ConnectionState::Disconnected:
    return "disconnected";
  case ConnectionState::Failed:
    return "failed";
  case ConnectionState::Closed:
    return "closed";
  }
  // With no default label above, a compiler that warns about switches can point at an enumerator
  // added later without a case.
  return "Unspecified";
}

ConnectionState connection_state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
  case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
    return ConnectionState::New;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
    return ConnectionState::Connecting;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
    return ConnectionState::Connected;
  case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    return ConnectionState::Disconnected;
  case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
    return ConnectionState::Failed;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
    return ConnectionState::Closed;
  }
  // A value not listed counts as New, so it is never taken for a failed or closed connection.
  return ConnectionState::New;
}

std::string ice_state_text(GstWebRTCICEConnectionState s) {
  switch (s) {
  case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
    return "new";
  case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
    return "checking";
  case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    return "connected";
  case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
    return "completed";
  case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
    return "failed";
  case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
    return "disconnected";
  case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
    return "closed";
  }
  return "Unspecified";
}

std::string signaling_state_text(GstWebRTCSignalingState s) {
  switch (s) {
  case GST_WEBRTC_SIGNALING_STATE_STABLE:
    return "stable";
  case GST_WEBRTC_SIGNALING_STATE_CLOSED:
    return "closed";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
    return "have-local-offer";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
    return "have-remote-offer";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
    return "have-local-pranswer";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
    return "have-remote-pranswer";
  }
  return "Unspecified";
}

std::string direction_text(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE:
    return "none";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
    return "inactive";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
    return "sendonly";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
    return "recvonly";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
    return "sendrecv";
  }
  // The same word as for DIRECTION_NONE, so a reader of the text cannot tell the two apart.
  return "none";
}

// The match is exact and case-sensitive: "answer" gives the enum value, while "Answer" or an empty
// string gives nullopt, which the caller has to handle.
std::optional<GstWebRTCSDPType> sdp_type(const std::string& t) {
  if (t == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (t == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (t == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (t == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return std::nullopt;
}

// Works on the text, not the enum, so these spellings must stay in step with signaling_state_text:
// HAVE_LOCAL_OFFER becomes "have-local-offer" there and "HaveLocalOffer" here.
std::string signaling_state_log_name(const std::string& s) {
  if (s == "stable") return "Stable";
  if (s == "have-local-offer") return "HaveLocalOffer";
  if (s == "have-remote-offer") return "HaveRemoteOffer";
  if (s == "have-local-pranswer") return "HaveLocalPranswer";
  if (s == "have-remote-pranswer") return "HaveRemotePranswer";
  if (s == "closed") return "Closed";
  return "Unspecified";
}

} // namespace webrtc
