#pragma once
// What the rest of the program uses of the WebRTC session: the shared connection slot, the
// connection, its Opus send tracks and its received tracks. No GStreamer type appears here.
#include "core/result.hpp"
#include "shell/types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace shell {
class App;
}

namespace webrtc {

using core::Result;
using core::Status;

// One Opus send track (the track's RTP sender) on the shared connection.
class TrackSender {
public:
  virtual ~TrackSender() = default;
  // Hands one encoded packet to the track, in call order, without blocking. After the track
  // was removed or the connection closed: the error "connection closed". Encoder thread only.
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

class PeerConnection {
public:
  virtual ~PeerConnection() = default;
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  virtual std::string connection_state() const = 0;
  bool is_closed() const { return connection_state() == "closed"; }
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

// Managed state: the optional shared connection. Its place in the lock order: first (the whole
// order is written in audio/stream_table.hpp).
struct ConnectionSlot {
  std::mutex mutex;
  std::shared_ptr<PeerConnection> connection;
  // Which of the main window's documents the connection was made for (counted as they go): a
  // connection outlives no document that could negotiate it.
  std::uint64_t document = 0;
};

// What a connection hands to the audio side. Registered as managed state by the assembly; when
// it is absent, a closed connection stops nothing and a received track is linked to a sink.
struct MediaHooks {
  std::function<void(shell::App&)> stop_all_recording;
  std::function<Status(shell::App&, std::shared_ptr<RemoteTrack>)> play_remote_track;
};

// Start-up step: registers ConnectionSlot and IceServerSlot and listens to
// "webrtc-turn-credentials". Always succeeds.
Status setup_webrtc_state(shell::App& app);
struct Options;
// The same, handed the settings and the audio side's hooks (the assembly's form).
Status setup_webrtc_state(shell::App& app, Options options, MediaHooks hooks);

// Returns the shared connection unless it is closed; otherwise waits at most 2 s for the ICE
// server list and creates a new one. Call with `slot.mutex` held. Blocks (the ICE wait, the
// pipeline's start): not on the UI thread.
Result<std::shared_ptr<PeerConnection>> get_or_create_connection(shell::App& app,
                                                                 ConnectionSlot& slot);

// Body of "close_webrtc_connection": null, or "Failed to close WebRTC connection: ...". The
// closed connection leaves the slot, and goes with its last holder (a capture stopping may hold
// it a moment longer); the next start makes a new one.
Result<shell::Json> close_webrtc_connection(shell::App& app);

// Closes every connection made and joins each one's signalling worker. Call once at exit,
// before the application is destroyed (jobs use the application handle), on a thread that is
// not a signalling worker; it blocks until each worker's current job has returned.
void shutdown_webrtc(shell::App& app);

} // namespace webrtc
