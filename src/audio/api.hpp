#pragma once
// What the rest of the program uses of the audio side: what it is given (Dependencies), the
// capture-stream table, the volume meter's start-up step and the bodies of the recording
// commands. The module: host.hpp (device layer; pulse/ and fake/ backends), config (choice of a
// device's configuration), capture (recording, bufferer and encoder threads), encoder,
// resampler, convert, volume (the meter), playback (received tracks), stream_table (the running
// captures and the lock order), threads (the owner of every audio thread), dump and text.
//
// Threads: the command bodies block (device queries, thread joins) and run on run-time tasks,
// never on the UI thread; shutdown() runs once, after the event loop has ended.
#include "analytics/analytics.hpp"
#include "core/result.hpp"
#include "shell/types.hpp"
#include "webrtc/api.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace shell {
class App;
}

namespace audio {

struct StreamTable; // managed state; defined in audio/stream_table.hpp
class Host;         // audio/host.hpp

// How a start obtains the shared connection: called with ConnectionSlot::mutex held, it returns
// the slot's open connection or makes one (webrtc::get_or_create_connection in the program).
class ConnectionSource {
public:
  virtual ~ConnectionSource() = default;
  virtual core::Result<std::shared_ptr<webrtc::PeerConnection>>
  get(webrtc::ConnectionSlot& slot) = 0;
};

// What the audio side is handed by the assembly; every member is required.
struct Dependencies {
  std::shared_ptr<Host> host; // the device layer
  std::shared_ptr<ConnectionSource> connection;
  std::shared_ptr<analytics::Tracker> analytics;
};

// Created empty, holding its dependencies, and registered by the application assembly.
std::shared_ptr<StreamTable> make_stream_table(Dependencies dependencies);

// Start-up step: registers VolumeSender and starts the volume-meter thread. Always succeeds.
core::Status setup_volume_meter(shell::App& app);

// The longest device name a start or stop takes, in bytes; a longer one is refused before
// anything else is done with it (no device has such a name).
inline constexpr std::size_t kMaxDeviceNameBytes = 1024;

// Bodies of the commands; each looks up the managed states it needs through `app`.
// null, or an error text ("can't get output devices: ...", "device name too long: ...").
core::Result<shell::Json> start_recording(shell::App& app, const std::string& device_name);
bool stop_recording(shell::App& app, const std::string& device_name); // true: one was running
void stop_all_recording(shell::App& app);
// Array of Microphone records, or "can't get devices: ...".
core::Result<shell::Json> get_input_device_names(shell::App& app);

// Plays a received track on the default output device (on a thread of its own).
core::Status play_remote_track(shell::App& app, std::shared_ptr<webrtc::RemoteTrack> track);

// Stops every capture and joins the audio threads; called once at exit.
void shutdown(shell::App& app);

} // namespace audio
