#pragma once
// The shell's side of the audio ports, as the assembly hands it: every page hears the events,
// tasks run on the shell's run time, the level meter reads its clock.
#include "audio/api.hpp"
#include "shell/app.hpp"

namespace support {

inline audio::Ports with_shell(shell::App& app, audio::Ports ports) {
  ports.emit = [&app](const std::string& name, const shell::Json& payload) {
    return app.emit(name, payload);
  };
  ports.emit_text = [&app](const std::string& name, const std::string& text) {
    return app.emit_text(name, text);
  };
  ports.spawn = [&app](std::function<void()> task) { app.runtime().spawn(std::move(task)); };
  ports.clock = app.runtime().clock_ptr();
  return ports;
}

} // namespace support
