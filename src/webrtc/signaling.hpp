#pragma once
// The signalling message exchanged with the web app on "webrtc-t2w" and "webrtc-w2t".
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webrtc {

struct SessionDescription {
  std::string type; // "offer", "pranswer", "answer" or "rollback"
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct SignalingMessage {
  std::optional<SessionDescription> offer;
  std::optional<SessionDescription> answer;
  std::optional<IceCandidateInit> ice_candidate;
};

// Compact JSON, the keys "offer", "answer", "iceCandidate" in this order, null when absent.
std::string serialize_signaling_message(const SignalingMessage& message);

// What a local candidate becomes: the stack's text, media-section index 0 and that section's
// media id `mid0` (every section shares one transport, and a peer may read either field).
IceCandidateInit local_candidate_init(std::string candidate, std::string mid0);

// Reads a "webrtc-w2t" payload text. Members that are not objects are absent; an error carries
// the text that follows "Error in webrtc-w2t handling: ".
core::Result<SignalingMessage> read_w2t_message(std::string_view text);

// "Offer: RTCSessionDescription { sdp_type: offer, sdp: \"...\" }"-like rendering for the log.
std::string render_description(const SessionDescription& d);

// Every "setup:active" becomes "setup:passive".
std::string rewrite_setup_active(std::string sdp);

// A light check of an ICE candidate line ("candidate:" foundation component transport priority
// address port "typ" type ...), so that garbage is refused with a reason.
core::Status check_candidate_line(std::string_view candidate);

} // namespace webrtc
