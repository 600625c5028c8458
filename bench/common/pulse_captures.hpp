#pragma once
// The captures of a benchmark's in-process app: a recorder on PulseAudio devices, each capture on
// a track of the conversation's connection, with the level meter running, as the program sets
// them up.
#include "analytics/analytics.hpp"
#include "audio/api.hpp"
#include "audio/recorder.hpp"
#include "pulse/host.hpp"
#include "shell/app.hpp"
#include "support/netns.hpp"
#include "webrtc/api.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bench {

inline std::shared_ptr<audio::Recorder>
pulse_recorder(shell::App& app, std::shared_ptr<webrtc::TrackPort> conversation) {
  auto recorder = std::make_shared<audio::Recorder>(
      audio::with_shell(app, audio::Ports{.host = std::make_shared<pulse::PulseHost>(),
                                          .tracks = std::move(conversation),
                                          .analytics = std::make_shared<analytics::LogTracker>()}));
  (void)recorder->setup();
  return recorder;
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
