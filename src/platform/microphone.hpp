#pragma once
// Whether this program may use the microphone. Desktop Linux has no per-application capability
// check, so the real provider always reports access as allowed; the interface exists so that the
// start-up branches (granted, denied, unknown, failed check) can be driven in tests.
#include "core/result.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

enum class MicrophoneAccessState { Authorized, Denied, Unknown };

// "Authorized", "Denied" or "Unknown": the texts web content receives.
std::string_view to_string(MicrophoneAccessState state);

// Capability status numbers: 0 denied by the system, 1 not declared, 2 denied by the user,
// 3 prompt required, 4 allowed; 5 stands for every larger value.
inline constexpr std::uint8_t kStatusAllowed = 4;
inline constexpr std::uint8_t kStatusUnknown = 5;

MicrophoneAccessState map_capability_status(std::uint8_t status);

class MicrophoneAccess {
public:
  virtual ~MicrophoneAccess() = default;
  // The current status; never prompts the user. Callable from any thread.
  virtual core::Result<std::uint8_t> capability_status() = 0;
  // Asks for access (the system may prompt) and returns the resulting status. Runs on a task.
  virtual core::Result<std::uint8_t> request_access() = 0;
};

// The Linux provider: status 4 for both calls.
std::shared_ptr<MicrophoneAccess> make_linux_microphone_access();

// Bodies of "check_microphone_access" and "request_microphone_access": the status mapped, or the
// provider's error text unchanged.
core::Result<MicrophoneAccessState> check_microphone_access(MicrophoneAccess& access);
core::Result<MicrophoneAccessState> request_microphone_access(MicrophoneAccess& access);

} // namespace platform
