#pragma once
// The three fixed windows: "orupa" (the remote web app), "quickstart" and "offline" (local
// pages), and how they are shown, hidden and closed. Window operations go through the shell and
// are safe from any thread; call these from tasks, the set-up hook or the event-loop thread.
#include "app/config.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/single_instance.hpp"

#include <memory>
#include <string>

namespace app {

inline constexpr const char* kMainLabel = config::kMainWindowLabel;
inline constexpr const char* kQuickstartLabel = config::kQuickstartWindowLabel;
inline constexpr const char* kOfflineLabel = config::kOfflineWindowLabel;

// The window settings as created (exposed for tests).
shell::WindowConfig main_window_config(shell::App& app);
shell::WindowConfig quickstart_window_config(shell::App& app);
shell::WindowConfig offline_window_config(shell::App& app);

// Shows the main window, creating it once. An existing one is reloaded first unless a
// conversation is live on the shared connection (a reload would drop it).
core::Result<std::shared_ptr<shell::Window>> show_main_window(shell::App& app);
core::Result<std::shared_ptr<shell::Window>> show_quickstart_window(shell::App& app);
core::Result<std::shared_ptr<shell::Window>> show_offline_window(shell::App& app);

// Hides the window now and closes it after the close delay, unless it is shown again meanwhile.
void close_window_soon(shell::App& app, const std::string& label);

// Tells the pages that the conversation ends, then (after a short grace, so the pages can hear
// it) stops every capture, closes the connection and exits with code 0. Runs once.
void close_main_window(shell::App& app);

// The stop a signal asks for (logout, a service manager), from the UI thread: the exit of "Quit"
// in the tray, with every capture stopped and the connection closed first, and a short grace
// before the exit so that the pages hear "closed". Runs once, and not beside close_main_window.
void stop_from_outside(shell::App& app);

// The single-instance callback: the first line handed over goes to the sign-in block, which
// brings the main window forward (creating it when absent) and hands on a sign-in link's token.
void on_second_instance(shell::App& app, const shell::SecondInstance& second);

// A window event, as the run-event hook hands it on: a close request of "orupa" ends the
// application; other windows close.
void handle_window_event(shell::App& app, const std::string& label,
                         const shell::WindowEvent& event);

} // namespace app
