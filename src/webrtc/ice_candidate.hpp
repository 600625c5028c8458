#pragma once
// Whether the peer connection's ICE agent takes a remote candidate. webrtcbin reports no outcome
// for "add-ice-candidate" and drops what its agent cannot use, so the decision is made here, by the
// agent's own candidate parser, and a refused candidate is an error with its reason.
#include "core/result.hpp"

#include <string_view>

namespace webrtc {

// A candidate line ("candidate:..." or "a=candidate:...") as the remote side sent it: refused
// with the light check's reason (check_candidate_line), when libnice's parser does not take it, or
// when it is not for the one component in use (RTCP shares the RTP transport, and webrtcbin drops
// candidates for any other).
core::Status check_candidate_for_agent(std::string_view candidate);

} // namespace webrtc
