#pragma once
// What the rest of the program uses of the WebRTC side: the connection, its Opus send tracks and
// its received tracks, the captures' track port, what the conversation tells of its connections
// (Hooks) and how the program drives it. The conversation itself: webrtc/conversation.hpp. No
// GStreamer type appears here.
#include "core/result.hpp"
#include "shell/types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

using core::Result;
using core::Status;

// One Opus send track (the track's RTP sender) on the shared connection.
class TrackSender {
public:
  virtual ~TrackSender() = default;
  // Hands one encoded packet to the track, in call order, without blocking. After the track
  // was removed or the connection closed: the error "connection closed" of kind Closed. Encoder
  // thread only.
  virtual Status write_sample(std::span<const std::uint8_t> packet,
                              std::chrono::microseconds duration) = 0;
  virtual const std::string& track_id() const = 0;  // snake(device name) + ":" + NNNNNN
  virtual const std::string& stream_id() const = 0; // "stream-" + NNNNNN
  // True once the peer can play what is written; until then a write is dropped. Any thread.
  virtual bool live() const { return true; }
};

// A received track, read as RTP payloads.
class RemoteTrack {
public:
  virtual ~RemoteTrack() = default;
  virtual std::string mime_type() const = 0; // "audio/" + lower-case encoding name
  virtual std::uint32_t clock_rate() const = 0;
  virtual std::uint16_t channels() const = 0;
  // Blocks up to `timeout`. An error: the track ended (read failure); nullopt: time-out.
  virtual Result<std::optional<std::vector<std::uint8_t>>>
  read_payload(std::chrono::milliseconds timeout) = 0;
};

// A connection's state. The W3C names (connection_state_text) are what the log and the
// "webrtc-connection-state-change" event carry.
enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view connection_state_text(ConnectionState state);

class PeerConnection {
public:
  virtual ~PeerConnection() = default;
  virtual ConnectionState connection_state() const = 0;
  bool is_closed() const { return connection_state() == ConnectionState::Closed; }
  // Adds an Opus send track for a device; the connection then negotiates by itself.
  virtual Result<std::shared_ptr<TrackSender>> add_opus_track(const std::string& device_name) = 0;
  // Stops sending on the track and renegotiates; "Failed to remove sender: ..." when closed.
  virtual Status remove_track(const std::shared_ptr<TrackSender>& sender) = 0;
  // The tracks added so far that were removed, and those still sending. A removed track's media
  // section stays in every later offer.
  virtual std::size_t removed_tracks() const { return 0; }
  virtual std::size_t sending_tracks() const { return 0; }
  // Reports "closed" (and stops the captures) on the calling thread before it returns; blocks
  // while the pipeline stops. Any thread but the signalling worker's.
  virtual Status close() = 0;
};

// What captures are given of the conversation: a send track on its shared connection. A capture
// never takes the conversation's lock nor reports the connection's state; the port does both.
class TrackPort {
public:
  virtual ~TrackPort() = default;
  // Given the connection and the new track; the track is the caller's to remove from then on.
  using TrackUse = std::function<Status(const std::shared_ptr<PeerConnection>&,
                                        const std::shared_ptr<TrackSender>&)>;
  // Takes the conversation's open connection or makes one, adds an Opus send track for the
  // device and hands both to `use`, all under the conversation's lock (a close waits for it).
  // When `use` succeeds, the connection's state is reported ("webrtc-connection-state-change").
  // Errors: "new_peer_connection failed: ...", "failed to create track: ...", or `use`'s. Blocks
  // (the ICE wait, the pipeline's start): not on the UI thread.
  virtual Status add_track(const std::string& device_name, const TrackUse& use) = 0;
};

// What the conversation tells of its connections, to the hooks the assembly registers on it
// (Conversation::add_closed_hook and set_track_player). None: a closed connection stops
// nothing, a received track is not played.
struct Hooks {
  // Run when a connection reports "closed", on the reporting thread.
  std::vector<std::function<void()>> closed;
  // Plays a received track; an error leaves it unplayed.
  std::function<Status(std::shared_ptr<RemoteTrack>)> play_track;
};

// The conversation as the program's start-up, commands and windows use it.
class ConversationControl {
public:
  virtual ~ConversationControl() = default;
  // The start-up step "setup_webrtc_state": checks the media plug-ins (a missing one is said once
  // and captions cannot start) and marks the side ready. Always succeeds.
  virtual Status setup() = 0;
  // True once setup() has run.
  virtual bool ready() const = 0;
  // A connection exists and is not closed: the web app is in a live conversation.
  virtual bool live() const = 0;
  // Body of "close_webrtc_connection": null, or "Failed to close WebRTC connection: ...". The
  // closed connection leaves the conversation; the next start makes a new one.
  virtual Result<shell::Json> close() = 0;
  // Closes every connection made and joins each one's signalling worker. Called once at exit,
  // after the captures have stopped and before the application is destroyed (jobs use it), on
  // a thread that is not a signalling worker.
  virtual void shutdown() = 0;
};

} // namespace webrtc
