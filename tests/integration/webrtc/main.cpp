#include "integration/webrtc/netns.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  webrtc_test::enter_netns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// GLib keeps a few process-wide buffers until exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\n";
}
