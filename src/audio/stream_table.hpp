#pragma once
// The capture-stream table and the other long-lived state of the audio side.
//
// Locks: the order is the README's "Threads and locks" (the connection side's 1-6); what the
// audio side adds to it: the track port holds the conversation's slot from getting the
// connection through the track's addition, the start's table insert and the state report that
// follows (the start runs inside the port's add_track and never takes the slot itself); the
// connection's report lock is held while the state handler runs, and on "closed" that handler
// stops every capture (it takes StreamTable::mutex); StreamTable::mutex is held across a stop's
// remove_track and a start's table insert, and never while joining a thread. The signalling
// worker takes neither slot's lock.
//
// Threads: the stop functions below block only on these locks (a stop signals, it never joins);
// a start blocks on device queries and the connection's creation: run-time tasks only.
#include "audio/api.hpp"
#include "audio/meter.hpp"
#include "audio/threads.hpp"
#include "core/channel.hpp"
#include "shell/types.hpp"
#include "webrtc/api.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace audio {

struct CancelSignal {};
using CancelChannel = core::Channel<CancelSignal>;

struct CaptureState;

struct StreamEntry {
  ThreadRegistry::Id watcher = 0; // never joined by a stop; the registry reaps it
  CancelChannel::Sender cancel_tx;
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  std::shared_ptr<webrtc::TrackSender> rtp_sender;
  std::uint64_t capture_seq = 0; // order of starts
  std::shared_ptr<CaptureState> capture;
};

// Capture numbers. Every start takes its capture's number when it begins, before it stops the
// device's old capture; "internal" takes one block of consecutive numbers for all its devices
// before it starts their tasks. Each capture is marked with the number from which its watcher's
// stop-all spares captures (CaptureState::end_mark): a capture that a start stops (the old one
// at step 2, or one that another start of the same device stored meanwhile) is marked with the
// first number of the starting command, so however the tasks of one "internal" run interleave,
// no watcher stops a capture of that command or a later one.
struct StreamTable : std::enable_shared_from_this<StreamTable> {
  explicit StreamTable(Ports p) : ports(std::move(p)) {}
  const Ports ports; // fixed at assembly
  // The first feed of the level meter; empty until the meter's set-up.
  LevelSender level_sender;

  std::mutex mutex;
  std::unordered_map<std::string, StreamEntry> entries; // by device name, exact bytes

  std::shared_ptr<ThreadRegistry> threads = std::make_shared<ThreadRegistry>();
  std::atomic<std::uint64_t> next_capture_seq{1};
  std::atomic<bool> shutting_down{false};
};

// The numbers of one start: its capture's own, and the first number of the command that made
// the start (the same for a named start; the block's first for a task of "internal").
struct StartTicket {
  std::uint64_t seq = 0;
  std::uint64_t first = 0;
};

// Stops the named capture when it was started before `before` (a capture sequence number;
// none: any capture), and marks its end with `before` (none: the next number to be handed out).
bool stop_recording_before(StreamTable& table, const std::string& device_name,
                           std::optional<std::uint64_t> before);
// One stop-all run. A watcher passes its capture's end mark, so that a capture started after
// that end (a restart of the same device, say) is spared.
void stop_all_recording_before(StreamTable& table, std::optional<std::uint64_t> before);

} // namespace audio

namespace audio {

// The program's own loopback device: never asked whether it is an output, always internal.
inline constexpr const char* kOwnDeviceName = "Oru Computer Audio";

// The start of one device's capture (also used per output device for "internal"). A failed
// start leaves nothing behind: no track on the connection, no entry, no thread. When two starts
// of one device overlap, the one with the higher number keeps its capture and the other's is
// stopped; both answer success. The name is the caller's to bound (Recorder::start refuses a
// long one; the sound server names "internal"'s devices).
core::Status start_recording_for_device(StreamTable& streams, const std::string& device_name,
                                        StartTicket ticket);

// The level meter's set-up: opens the table's first feed and starts the meter thread.
core::Status setup_level_meter(StreamTable& table);

// Plays a received track on the default output device, on a thread of the table's registry.
core::Status play_remote_track(StreamTable& table, std::shared_ptr<webrtc::RemoteTrack> track);

// The "webrtc-metadata" payload in its own key order, compact.
std::string serialize_webrtc_metadata(const std::string& stream_id, const std::string& name,
                                      bool is_internal);
} // namespace audio
