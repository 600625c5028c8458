#pragma once
// What the rest of the program uses of the audio side: what it is given (Ports) and the control
// of the recorder (recorder.hpp) that runs the recording commands, the level meter and the
// playback. The module: host.hpp (device layer; pulse/ and fake/ backends), config (choice of a
// device's configuration), capture (recording, bufferer and encoder threads), encoder,
// resampler, convert, meter (the level meter), playback (received tracks), stream_table (the
// running captures and the lock order), commands (one device's start and stop in the table),
// recorder, threads (the owner of every audio thread), dump and text.
//
// Threads: the command bodies block (device queries, the connection's creation, thread joins)
// and run on run-time tasks, never on the UI thread; shutdown() runs once, after the event loop
// has ended.
#include "analytics/analytics.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/types.hpp"
#include "webrtc/api.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace shell {
class App;
}

namespace audio {

class Host; // audio/host.hpp

// What the audio side is given by the assembly; every member is required.
struct Ports {
  std::shared_ptr<Host> host; // the device layer
  // The conversation's track port: a start adds its track there, and never takes the
  // conversation's lock nor reports the connection's state itself.
  std::shared_ptr<webrtc::TrackPort> tracks;
  std::shared_ptr<analytics::Tracker> analytics;
  // The events it sends to the pages ("volume", "audio-all-stopped", "webrtc-metadata",
  // "screen-capture-error"); false: not sent.
  std::function<core::Status(const std::string& name, const shell::Json& payload)> emit;
  std::function<core::Status(const std::string& name, const std::string& payload_text)> emit_text;
  // Starts a task on the run time, without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  // The run time's clock: the level meter's windows.
  std::shared_ptr<const runtime::Clock> clock;
};

// `ports` with what it is given of the shell (emit, emit_text, spawn, clock) filled in over
// `app`: every page hears the events, tasks run on the shell's run time, the meter reads its clock.
Ports with_shell(shell::App& app, Ports ports);

// The longest device name a start or stop takes, in bytes; a longer one is refused before
// anything else is done with it (no device has such a name).
inline constexpr std::size_t kMaxDeviceNameBytes = 1024;

// The recorder as the program's start-up, commands and exit use it.
class RecorderControl {
public:
  virtual ~RecorderControl() = default;
  // The start-up step "setup_volume_meter": starts the level meter's thread. Always succeeds.
  virtual core::Status setup() = 0;
  // Body of "start_recording": null, or an error text ("can't get output devices: ...",
  // "device name too long: ...").
  virtual core::Result<shell::Json> start(const std::string& device_name) = 0;
  virtual bool stop(const std::string& device_name) = 0; // true: one was running
  virtual void stop_all() = 0;
  // Array of Microphone records, or "can't get devices: ...".
  virtual core::Result<shell::Json> input_device_names() = 0;
  // Stops every capture and joins the audio threads; once at exit, after the conversation's
  // shutdown (a playback thread ends with its received track).
  virtual void shutdown() = 0;
};

} // namespace audio
