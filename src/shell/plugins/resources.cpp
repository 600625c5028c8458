// The resources plugin: closes a file that fs create opened. A close may wait for the disk (the
// file's data is flushed), so it runs on the files strand, after the writes asked before it.
#include "shell/plugins/plugin.hpp"

#include <memory>

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

R close(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto rid, r.uint("rid", true, 0, UINT32_MAX));
  std::shared_ptr<core::UniqueFd> closing; // closed once the lock is let go
  {
    std::lock_guard lock(s.mutex);
    auto it = s.resources.find(rid);
    if (it == s.resources.end())
      return core::err("resource id " + std::to_string(rid) + " is invalid");
    closing = std::move(it->second);
    s.resources.erase(it);
  }
  return Json(nullptr);
}

constexpr Command kCommands[] = {
    {"plugin:resources|close", Both, close, Runs::OnFiles},
};

} // namespace

std::span<const Command> resources_commands() {
  return kCommands;
}

} // namespace shell::plugins
