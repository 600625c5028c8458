#include "pulse/client.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <pulse/pulseaudio.h>
#include <string>

namespace {

using namespace std::chrono_literals;
using pulse::Client;
using pulse::Clock;

// Asks the server its name; notes the index this connection has on the server.
core::Status server_info(Client& client, std::uint32_t* index = nullptr) {
  return client.run(
      [&](pa_context* c) {
        if (index) *index = pa_context_get_index(c);
        return pa_context_get_server_info(
            c, [](pa_context*, const pa_server_info*, void*) {}, nullptr);
      },
      Clock::now() + 3s);
}

TEST(PulseClient, NoServerIsAClearErrorEachTime) {
  Client client({.server = "unix:/nonexistent/oru-pulse-test"});
  for (int i = 0; i < 2; ++i) {
    auto s = server_info(client);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("PulseAudio: ", 0), 0u) << s.error();
  }
}

// The connection stays open between calls; when the server drops it, the next call (or, if the
// hang-up had not arrived yet, the one after a clear error) connects again.
TEST(PulseClient, ReconnectsAfterTheServerDroppedIt) {
  if (!std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "PULSE_SERVER not set (run under scripts/test-services)";
  Client client;
  std::uint32_t first = PA_INVALID_INDEX, again = PA_INVALID_INDEX;
  ASSERT_TRUE(server_info(client, &first).ok());
  ASSERT_TRUE(server_info(client, &again).ok());
  EXPECT_EQ(again, first) << "one connection for both calls";

  // Another client has the server drop this one.
  Client killer;
  int killed = 0;
  ASSERT_TRUE(killer
                  .run(
                      [&](pa_context* c) {
                        return pa_context_kill_client(
                            c, first,
                            [](pa_context*, int ok, void* ud) { *static_cast<int*>(ud) = ok; },
                            &killed);
                      },
                      Clock::now() + 3s)
                  .ok());
  ASSERT_EQ(killed, 1);
  auto after = server_info(client, &again);
  if (!after.ok()) {
    EXPECT_EQ(after.error().rfind("PulseAudio: ", 0), 0u) << after.error();
    after = server_info(client, &again);
  }
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_NE(again, first) << "a new connection";
}

} // namespace
