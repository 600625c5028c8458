#pragma once
// The PulseAudio backend. Endpoints are the sources that are not monitors, then the sinks; a
// sink is captured through its monitor source. Each device reports one range {channels,
// native rate .. native rate, buffer unspecified, F32} (the server converts formats); sinks
// also offer stereo and mono at that rate for playback. A query opens a fresh connection
// (client.hpp) and blocks its caller for at most `deadline` in all, unless a list
// taken within `reuse` serves it or one being taken does (a burst of device-list calls then holds
// one connection, not one each); opening a stream waits at most `deadline` too. Streams are opened
// with DONT_MOVE: when their device goes, they fail (error callback) instead of being moved
// silently.
#include "audio/host.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace pulse {

struct HostOptions {
  std::optional<std::string> server; // none: the client default (PULSE_SERVER and so on)
  std::chrono::milliseconds deadline{3000};
  // How long a device list taken serves further queries; 0: only those that overlap it.
  std::chrono::milliseconds reuse{100};
};

struct SnapshotCache;

class PulseHost final : public audio::Host {
public:
  explicit PulseHost(HostOptions options = {});
  core::Result<std::vector<std::unique_ptr<audio::Device>>> devices() override;
  std::unique_ptr<audio::Device> default_input_device() override;
  std::unique_ptr<audio::Device> default_output_device() override;
  // Connections opened for device lists so far (for tests and benchmarks).
  std::size_t lists_taken() const;

private:
  HostOptions options_;
  std::shared_ptr<SnapshotCache> cache_;
};

} // namespace pulse
