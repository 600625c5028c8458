// The resources plugin: closes a file that fs create opened.
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

R close(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto rid, r.uint("rid", true, 0, UINT32_MAX));
  std::lock_guard lock(s.mutex);
  if (s.resources.erase(rid) == 0)
    return core::err("resource id " + std::to_string(rid) + " is invalid");
  return Json(nullptr);
}

constexpr Command kCommands[] = {
    {"plugin:resources|close", Both, close},
};

} // namespace

std::span<const Command> resources_commands() {
  return kCommands;
}

} // namespace shell::plugins
