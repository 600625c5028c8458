/*
 * Gives fixed answers for Linux: a constant name, a settings call that always fails and an
 * uninstall step that only logs.
 */
#include "platform/system.hpp"

#include "core/log.hpp"

namespace platform {

std::string get_os_name() {
  return "Linux";
}

core::Status open_sc_settings() {
  return core::err("Not implemented");
}

void uninstall_first_generation() {
  ORU_INFO("oru-windows", "attempting to uninstall old Oru");
  ORU_INFO("oru-windows",
           "uninstall result: Ok(()) (no first-generation product on this platform)");
}

} // namespace platform
