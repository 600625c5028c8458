#pragma once
// The captures of a benchmark's in-process app: "start_recording" on PulseAudio devices, each on
// a track of the app's connection, with the volume meter running, as the program sets them up.
#include "analytics/analytics.hpp"
#include "audio/api.hpp"
#include "audio/stream_table.hpp"
#include "pulse/host.hpp"
#include "shell/app.hpp"
#include "support/netns.hpp"
#include "webrtc/api.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bench {

inline void manage_pulse_captures(shell::App& app) {
  class Connections final : public audio::ConnectionSource {
  public:
    explicit Connections(shell::App& app) : app_(app) {}
    core::Result<std::shared_ptr<webrtc::PeerConnection>>
    get(webrtc::ConnectionSlot& slot) override {
      return webrtc::get_or_create_connection(app_, slot);
    }

  private:
    shell::App& app_;
  };
  app.manage(audio::make_stream_table({.host = std::make_shared<pulse::PulseHost>(),
                                       .connection = std::make_shared<Connections>(app),
                                       .analytics = std::make_shared<analytics::LogTracker>()}));
  (void)audio::setup_volume_meter(app);
}

// Enters the network namespace of scripts/test-services; false, said why, outside it or without
// its sound server.
inline bool enter_test_services(int argc, char** argv) {
  webrtc_test::enter_netns(argc, argv);
  if (webrtc_test::in_netns() && std::getenv("PULSE_SERVER")) return true;
  std::fprintf(stderr, "needs a network namespace and the test sound server (run it under "
                       "scripts/test-services --netns)\n");
  return false;
}

} // namespace bench
