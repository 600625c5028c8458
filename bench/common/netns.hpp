#pragma once
// The network namespace of the WebRTC benchmarks, entered as the tests enter theirs: their
// candidates stay on the machine and no other program's traffic shares the interfaces.
#include "support/netns.hpp"

#include <cstdio>

namespace bench {

// False, having said why, when there is none to enter.
inline bool enter_netns(int argc, char** argv) {
  webrtc_test::enter_netns(argc, argv);
  if (webrtc_test::in_netns()) return true;
  std::fprintf(stderr,
               "needs a network namespace (run as root or under scripts/test-services --netns)\n");
  return false;
}

} // namespace bench
