/*
 * Connects the updater's ports to the desktop shell: timers, posted work, the update question and
 * ending the program go to `app`, while tracking goes to the caller's function.
 */
#include "updater/shell_ports.hpp"

namespace updater {

// The callbacks hold `app` by reference, so it must outlive the returned ports.
Ports shell_ports(shell::App& app, std::string main_label,
                  std::function<void(const std::string&, const nlohmann::json&)> track) {
  return {
      .after = app.timer(),
      .post = app.spawner(),
      .track = std::move(track),
      .ask =
          [&app, main_label = std::move(main_label)] {
            shell::MessageDialog dialog{.title = kDialogTitle,
                                        .text = kDialogText,
                                        .buttons = {kYes, kRemindMeLater},
                                        .information = true};
            // Without an open main window the dialog has no parent.
            if (app.window(main_label)) dialog.parent = main_label;
            return app.backend().message_dialog(dialog);
          },
      .end_program = [&app] { app.exit(0); },
      .ending = [&app] { return app.exiting(); },
  };
}

} // namespace updater
