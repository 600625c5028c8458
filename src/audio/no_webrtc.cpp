#include "audio/stream_table.hpp"

namespace audio {

// Built when the WebRTC side is not part of the build: only a registered ConnectionProvider
// can supply a connection.
core::Result<std::shared_ptr<webrtc::PeerConnection>> default_connection(shell::App&,
                                                                         webrtc::ConnectionSlot&) {
  return core::err("new_peer_connection failed: no WebRTC support in this build");
}

} // namespace audio
