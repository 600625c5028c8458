#pragma once
// Small platform answers that need no state.
#include "core/result.hpp"

#include <string>

namespace platform {

// "Linux": the system this build runs on.
std::string get_os_name();

// Always fails with "Not implemented".
core::Status open_sc_settings();

// The first-generation product only ever existed for another platform: there is nothing to look
// for or run here. Logs what it did (target "oru-windows") and always succeeds. It runs no
// command of any kind.
void uninstall_first_generation();

} // namespace platform
