#pragma once
// The names webrtcbin's states and directions go by in our reports and logs (W3C spellings).
#define GST_USE_UNSTABLE_API
#include "webrtc/api.hpp"

#include <gst/webrtc/webrtc.h>
#include <optional>
#include <string>

namespace webrtc {

ConnectionState connection_state_of(GstWebRTCPeerConnectionState s);
std::string ice_state_text(GstWebRTCICEConnectionState s);
std::string signaling_state_text(GstWebRTCSignalingState s);
std::string direction_text(GstWebRTCRTPTransceiverDirection d);
std::optional<GstWebRTCSDPType> sdp_type(const std::string& type);
// The W3C name ("have-local-offer") as the log spells it ("HaveLocalOffer").
std::string signaling_state_log_name(const std::string& w3c_name);

} // namespace webrtc
