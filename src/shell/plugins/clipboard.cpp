// The clipboard-manager plugin: the web app copies text.
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

R write_text(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto text, r.str("text"));
  return done(s.app.backend().write_clipboard_text(text));
}

constexpr Command kCommands[] = {
    {"plugin:clipboard-manager|write_text", WebApp, write_text},
};

} // namespace

std::span<const Command> clipboard_commands() {
  return kCommands;
}

} // namespace shell::plugins
