// The app plugin: the program's name and versions.
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

// A captureless lambda converts to the plain function pointer that Handler is, which lets the
// whole table be constexpr. The rows leave out Runs, so its default, Runs::Here, applies and the
// answers come on the calling thread.
constexpr Command kCommands[] = {
    {"plugin:app|name", Both,
     [](Context& s, const Invocation&, const Args&) -> R { return Json(s.settings.app_name); }},
    {"plugin:app|shell_version", Both,
     [](Context& s, const Invocation&, const Args&) -> R {
       return Json(s.settings.shell_version);
     }},
    {"plugin:app|version", Both,
     [](Context& s, const Invocation&, const Args&) -> R { return Json(s.settings.app_version); }},
};

} // namespace

std::span<const Command> app_commands() {
  return kCommands;
}

} // namespace shell::plugins
