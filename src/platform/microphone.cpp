/*
 * Turns a provider's numeric status into the state reported to web content. Checking and
 * requesting differ only in the provider call they make: both results go through mapped(), where
 * an error skips the mapping.
 */
#include "platform/microphone.hpp"

namespace platform {
namespace {

class LinuxMicrophoneAccess final : public MicrophoneAccess {
public:
  core::Result<std::uint8_t> capability_status() override { return kStatusAllowed; }
  core::Result<std::uint8_t> request_access() override { return kStatusAllowed; }
};

core::Result<MicrophoneAccessState> mapped(core::Result<std::uint8_t> status) {
  if (!status.ok()) return core::err(status.error());
  return map_capability_status(status.value());
}

} // namespace

std::string_view to_string(MicrophoneAccessState state) {
  switch (state) {
  case MicrophoneAccessState::Authorized:
    return "Authorized";
  case MicrophoneAccessState::Denied:
    return "Denied";
  case MicrophoneAccessState::Unknown:
    // Leaves the switch, so a value outside the enumerators also gets a text.
    break;
  }
  return "Unknown";
}

MicrophoneAccessState map_capability_status(std::uint8_t status) {
  if (status == kStatusAllowed) return MicrophoneAccessState::Authorized;
  // Tested before the fall-through, so 200 gives Unknown and only 0 to 3 are left for Denied, a
  // required prompt (3) among them.
  if (status >= kStatusUnknown) return MicrophoneAccessState::Unknown;
  return MicrophoneAccessState::Denied;
}

std::shared_ptr<MicrophoneAccess> make_linux_microphone_access() {
  return std::make_shared<LinuxMicrophoneAccess>();
}

core::Result<MicrophoneAccessState> check_microphone_access(MicrophoneAccess& access) {
  return mapped(access.capability_status());
}

core::Result<MicrophoneAccessState> request_microphone_access(MicrophoneAccess& access) {
  return mapped(access.request_access());
}

} // namespace platform
