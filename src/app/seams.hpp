#pragma once
// What the program's main plugs in from the other subsystems. Every member may be left empty:
// an empty set-up step logs that it is not available; a command whose body is empty answers
// "not available in this build"; an empty track_event sends nothing.
#include "core/result.hpp"
#include "shell/app.hpp"

#include <functional>
#include <string>

namespace app {

struct Seams {
  // Chained start-up steps, run in this order as the first two of the chain. An error ends
  // start-up ("Failed to setup app: " followed by it).
  std::function<core::Status(shell::App&)> setup_webrtc_state; // webrtc::setup_webrtc_state
  std::function<core::Status(shell::App&)> setup_volume_meter; // audio::setup_volume_meter

  // Command bodies. Each runs on a task of the run time.
  std::function<core::Result<shell::Json>(shell::App&)> close_webrtc_connection;
  std::function<core::Result<shell::Json>(shell::App&, const std::string& device_name)>
      start_recording;
  std::function<bool(shell::App&, const std::string& device_name)> stop_recording;
  std::function<void(shell::App&)> stop_all_recording;
  std::function<core::Result<shell::Json>(shell::App&)> get_input_device_names;

  // Assembly: registers the capture-stream table (and whatever else must exist before the
  // build) as managed state; called once, before the event loop starts.
  std::function<void(shell::App&)> register_stream_table;
  // Every run event, on the event-loop thread, after the set-up hook for the ready event.
  std::function<void(shell::App&, const shell::RunEvent&)> run_event_hook;
  // After the event loop has ended, before the run time stops (audio::shutdown belongs here).
  std::function<void(shell::App&)> at_exit;

  // Analytics: one event, fire and forget.
  std::function<void(shell::App&, const std::string& name, const shell::Json& properties)>
      track_event;
};

} // namespace app
