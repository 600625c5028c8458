/*
 * Checks how a capability status byte maps to a microphone state and its text, and that the Linux
 * provider answers Authorized both to a check and to a request.
 */
#include "platform/microphone.hpp"

#include <gtest/gtest.h>

namespace {

using platform::MicrophoneAccessState;

// Of these rows only 4 gives Authorized: 0 to 3 are Denied, and the values above 4, up to the
// byte's largest, 255, are Unknown.
TEST(Platform, CapabilityStatusMapping) {
  struct Case {
    std::uint8_t status;
    MicrophoneAccessState state;
    const char* text;
  } cases[] = {
      {0, MicrophoneAccessState::Denied, "Denied"},
      {1, MicrophoneAccessState::Denied, "Denied"},
      {2, MicrophoneAccessState::Denied, "Denied"},
      {3, MicrophoneAccessState::Denied, "Denied"},
      {4, MicrophoneAccessState::Authorized, "Authorized"},
      {5, MicrophoneAccessState::Unknown, "Unknown"},
      {7, MicrophoneAccessState::Unknown, "Unknown"},
      {255, MicrophoneAccessState::Unknown, "Unknown"},
  };
  for (const auto& c : cases) {
    // Cast to int for the failure message, since a std::uint8_t would stream as a character.
    EXPECT_EQ(platform::map_capability_status(c.status), c.state) << int(c.status);
    EXPECT_EQ(platform::to_string(c.state), c.text);
  }
}

TEST(Platform, LinuxProviderAllowsAccess) {
  auto access = platform::make_linux_microphone_access();
  auto checked = platform::check_microphone_access(*access);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked.value(), MicrophoneAccessState::Authorized);
  auto requested = platform::request_microphone_access(*access);
  ASSERT_TRUE(requested.ok());
  EXPECT_EQ(requested.value(), MicrophoneAccessState::Authorized);
}

} // namespace
