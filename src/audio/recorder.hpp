#pragma once
// The audio side as the assembly makes it: the running captures, the level meter and the
// playback of received tracks, behind the control the commands use (api.hpp).
//
// Threads: the command bodies block (device queries, the connection's creation, thread joins)
// and run on run-time tasks, never on the UI thread; shutdown() runs once, after the event loop
// has ended.
#include "audio/api.hpp"

#include <memory>

namespace audio {

struct StreamTable; // audio/stream_table.hpp

// The audio side: the running captures, the level meter and the playback of received tracks.
class Recorder final : public RecorderControl {
public:
  explicit Recorder(Ports ports);

  core::Status setup() override;
  core::Result<shell::Json> start(const std::string& device_name) override;
  bool stop(const std::string& device_name) override;
  void stop_all() override;
  core::Result<shell::Json> input_device_names() override;
  void shutdown() override;

  // Plays a received track on the default output device (on a thread of its own).
  core::Status play_remote_track(std::shared_ptr<webrtc::RemoteTrack> track);

  StreamTable& table() { return *table_; }

private:
  std::shared_ptr<StreamTable> table_;
};

} // namespace audio
