#include "support/netns.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  webrtc_test::enter_netns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// GLib keeps a few process-wide buffers until exit, and OpenSSL (under GStreamer's DTLS) keeps its
// per-thread state in the dynamic TLS that the leak check no longer reads (below).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libcrypto.so\n";
}

// GCC 12's sanitizer runtime takes some dynamic TLS blocks for an old glibc's and reads past them:
// the leak check's tracer then crashes at exit now and then ("Tracer caught signal 11"), after
// every test passed. Not intercepting __tls_get_addr avoids it.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
