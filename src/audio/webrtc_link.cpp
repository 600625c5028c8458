/*
 * Forwards to the webrtc side to get or create a slot's connection.
 */
#include "audio/stream_table.hpp"

namespace audio {

core::Result<std::shared_ptr<webrtc::PeerConnection>>
default_connection(shell::App& app, webrtc::ConnectionSlot& slot) {
  return webrtc::get_or_create_connection(app, slot);
}

} // namespace audio
