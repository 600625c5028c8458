#pragma once
// The PulseAudio backend. Endpoints are the sources that are not monitors, then the sinks; a
// sink is captured through its monitor source. Each device reports one range {channels,
// native rate .. native rate, buffer unspecified, F32} (the server converts formats); sinks
// also offer stereo and mono at that rate for playback. Every query opens a fresh connection
// (platform/pulse_client.hpp) and blocks its caller for at most `deadline` in all; opening a
// stream waits at most that long too. Streams are opened with DONT_MOVE: when their
// device goes, they fail (error callback) instead of being moved silently.
#include "audio/host.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace audio::pulse {

struct Options {
  std::optional<std::string> server; // none: the client default (PULSE_SERVER and so on)
  std::chrono::milliseconds deadline{3000};
};

class PulseHost final : public Host {
public:
  explicit PulseHost(Options options = {}) : options_(std::move(options)) {}
  Result<std::vector<std::unique_ptr<Device>>> devices() override;
  std::unique_ptr<Device> default_input_device() override;
  std::unique_ptr<Device> default_output_device() override;

private:
  Options options_;
};

} // namespace audio::pulse
