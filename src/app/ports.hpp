#pragma once
// What the start-up code, the commands and the windows are handed of the subsystems below them.
// The assembly (assembly.cpp) builds the program's implementations; tests hand fakes.
//
// Threads: every call may block (device queries, a connection's close, thread joins) and runs
// on a run-time task, except setup() (the set-up hook, on the event-loop thread) and shutdown()
// (once, after the event loop has ended).
#include "analytics/analytics.hpp"
#include "core/result.hpp"
#include "shell/types.hpp"

#include <memory>
#include <span>
#include <string>

namespace app {

// The shared WebRTC connection, as the commands and the windows see it.
class Conversation {
public:
  virtual ~Conversation() = default;
  // The start-up step "setup_webrtc_state".
  virtual core::Status setup() = 0;
  // True once setup() has registered the connection's state.
  virtual bool ready() const = 0;
  // A connection exists and is not closed: the web app is in a live conversation.
  virtual bool live() const = 0;
  // Body of "close_webrtc_connection".
  virtual core::Result<shell::Json> close() = 0;
  // Closes the connection and waits for its worker; after the captures have stopped.
  virtual void shutdown() = 0;
};

// The audio side's recording commands.
class Recorder {
public:
  virtual ~Recorder() = default;
  // The start-up step "setup_volume_meter".
  virtual core::Status setup() = 0;
  virtual core::Result<shell::Json> start(const std::string& device_name) = 0;
  virtual bool stop(const std::string& device_name) = 0; // true: one was running
  virtual void stop_all() = 0;
  virtual core::Result<shell::Json> input_device_names() = 0;
  // Stops every capture and joins the audio threads; after the conversation's shutdown (a
  // playback thread ends with its received track).
  virtual void shutdown() = 0;
};

// The parts the assembly plugs in. A null conversation or recorder is a subsystem this build
// does not have: its set-up step says so and its commands answer "not available in this build".
struct Parts {
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<analytics::Tracker> analytics; // null: analytics::LogTracker
  std::span<const unsigned char> tray_icon;      // PNG; empty: no tray icon
  // The auxiliary windows, the main window's positioner and the geometry store they share.
  bool desktop_windows = false;
  // The shared UI state ("redux_state_update") and the tray menu that follows it.
  bool ui_state = false;
};

} // namespace app
