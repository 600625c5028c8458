/*
 * Wraps a shell app in a set of callables that forward events, listener changes and page queries
 * to it, next to its run time pointer.
 */
#pragma once
// The shell's side of the conversation's ports, as the assembly hands it.
#include "shell/app.hpp"
#include "webrtc/session.hpp"

namespace support {

// The callables hold `app` by reference, so it must outlive the returned ports and every copy of
// them.
inline webrtc::ShellPorts webrtc_shell_ports(shell::App& app) {
  // C++ requires these designated initializers to keep the order in which ShellPorts declares its
  // fields.
  return {
      .runtime = app.runtime_ptr(),
      .emit = [&app](const std::string& name,
                     const shell::Json& payload) { return app.emit(name, payload); },
      .emit_to = [&app](const std::string& label, const std::string& name,
                        const shell::Json& payload) { return app.emit_to(label, name, payload); },
      .emit_text = [&app](const std::string& name,
                          const std::string& text) { return app.emit_text(name, text); },
      .page_listens = [&app](const std::string& label,
                             const std::string& event) { return app.page_listens(label, event); },
      .listen =
          [&app](const std::string& name, shell::EventHandler handler) {
            // The id returned here is what `unlisten` takes later.
            return app.listen(name, std::move(handler));
          },
      .unlisten = [&app](shell::ListenerId id) { app.unlisten(id); },
  };
}

} // namespace support
