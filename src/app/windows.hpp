#pragma once
// The three fixed windows: "orupa" (the remote web app), "quickstart" and "offline" (local
// pages), how they are shown, hidden and closed, and the program's end from its main window.
// Window operations are safe from any thread; call these from tasks, the set-up hook or the
// event-loop thread.
#include "app/config.hpp"
#include "app/options.hpp"
#include "app/ports.hpp"
#include "core/result.hpp"
#include "positioner/positioner.hpp"
#include "shell/single_instance.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"
#include "signin/signin.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shell {
class App;
}

namespace app {

inline constexpr const char* kMainLabel = config::kMainWindowLabel;
inline constexpr const char* kQuickstartLabel = config::kQuickstartWindowLabel;
inline constexpr const char* kOfflineLabel = config::kOfflineWindowLabel;

// What the end is given of the program.
struct EndingPorts {
  // Sends an event to every page ("request_end_conversation"); any thread.
  std::function<core::Status(const std::string& name, const shell::Json& payload)> emit;
  // Starts a task on the run time, without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  // Runs the continuation as a task once the delay has passed on the run time's clock, holding
  // no thread meanwhile.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Ends the program with the exit code; any thread.
  std::function<void(int)> exit;
  // The end has begun (its bound starts), before any of its work; any thread, returns at once.
  std::function<void()> begin;
};

// The ports over the shell, as the program hands them.
EndingPorts ending_ports(shell::App& app);

// The end of the program from its main window or from outside. Made before the positioner and
// the windows, which end the program through it.
class Ending {
public:
  // `recorder` and `conversation` may be null (a build without them).
  Ending(EndingPorts ports, std::shared_ptr<Recorder> recorder,
         std::shared_ptr<Conversation> conversation, std::chrono::milliseconds exit_grace);

  // Tells the pages that the conversation ends, then (after a short grace, so the pages can hear
  // it) stops every capture, closes the connection and exits with code 0. Runs once.
  void close_main_window();

  // The stop a signal asks for (logout, a service manager), from the UI thread: the exit of
  // "Quit" in the tray, with every capture stopped and the connection closed first, and a short
  // grace before the exit so that the pages hear "closed". Runs once, and not beside
  // close_main_window.
  void stop_from_outside();

private:
  const EndingPorts ports_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Conversation> conversation_;
  std::chrono::milliseconds exit_grace_;
  std::atomic<bool> ending_{false};
};

// The end's second half, once the loop has ended: the update task, the hand-off listener and
// sign-in stop; then the captures, the connection and the audio side, analytics, and the
// store's last save. What `program` lacks is skipped (analytics every program has). UI thread,
// after run() returned; before the run time's shutdown.
struct Program; // program.hpp
void finish_ending(Program& program);

// What the fixed windows are given of the program.
struct WindowsPorts {
  // Whether the calling thread is the UI thread.
  std::function<bool()> on_ui_thread;
  // Runs the step on the UI thread, without waiting for it.
  std::function<void(std::function<void()>)> on_ui;
  // Whether the program's exit has been asked: a wait for the UI thread gives up then.
  std::function<bool()> exiting;
  // The window of that label, or null; any thread.
  std::function<std::shared_ptr<shell::Window>(const std::string& label)> window;
  // Makes a window; called on the UI thread only.
  std::function<core::Result<std::shared_ptr<shell::Window>>(const shell::WindowConfig&)>
      create_window;
  // Runs the continuation as a task once the delay has passed on the run time's clock, holding
  // no thread meanwhile.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
};

// The ports over the shell, as the program hands them.
WindowsPorts windows_ports(shell::App& app);

class Windows {
public:
  // `options`: the data folder, the endpoints and the environment of the command line, the close
  // delay (the program's options, which outlive this). `conversation` (a live one keeps the main
  // window from reloading) and `positioner` (the main window's placement) may be null.
  Windows(WindowsPorts ports, const Options& options, std::shared_ptr<Conversation> conversation,
          std::shared_ptr<positioner::Positioner> positioner);

  // The main window's settings as created (tests read them).
  shell::WindowConfig main_window_config();

  // Shows the main window, creating it once. An existing one is reloaded first unless a
  // conversation is live on the shared connection (a reload would drop it).
  core::Result<std::shared_ptr<shell::Window>> show_main_window();
  core::Result<std::shared_ptr<shell::Window>> show_quickstart_window();
  core::Result<std::shared_ptr<shell::Window>> show_offline_window();
  // A sign-in's bring-forward: an existing main window asks for attention, is unminimized,
  // focused and shown (each call made whatever the one before it answered); a missing one is
  // shown as show_main_window() does.
  void bring_main_window_forward();
  // The tray's: an existing main window is unminimized, shown and focused (each call made
  // whatever the one before it answered); a missing one is not made, since while the set-up or
  // offline window is up the web app's service is out of reach. Says whether there was one.
  bool raise_main_window();

  // Hides the window now and closes it after the close delay, unless it is shown again meanwhile.
  void close_window_soon(const std::string& label);

  struct LocalPage; // windows.cpp

private:
  shell::WindowConfig quickstart_window_config();
  shell::WindowConfig offline_window_config();
  std::optional<std::filesystem::path> webview_dir(const std::string& label) const;
  void cancel_pending_close(const std::string& label);
  shell::WindowConfig local_window_config(const LocalPage& page, std::string title);
  core::Result<std::shared_ptr<shell::Window>>
  show_local_window(const LocalPage& page, std::function<shell::WindowConfig()> config);
  void close_window_after_delay(const std::string& label, std::uint64_t epoch);
  void start_placement(const std::shared_ptr<shell::Window>& window);

  const WindowsPorts ports_;
  const Options& options_;
  std::shared_ptr<Conversation> conversation_;
  std::shared_ptr<positioner::Positioner> positioner_;
  // A delayed close acts only when its label has not been shown since it was scheduled.
  std::mutex close_mutex_;
  std::map<std::string, std::uint64_t> show_epoch_;
};

// What the single-instance callback is given of the program.
struct SecondInstancePorts {
  // The main window, or null; any thread.
  std::function<std::shared_ptr<shell::Window>()> main_window;
  // Hands the first line of a later launch to the sign-in block (SignIn::on_deep_link_request),
  // which brings the main window forward (creating it when absent) and hands on a sign-in link's
  // token; any thread. Empty in a build without sign-in.
  std::function<void(std::string_view line)> deep_link;
  // Makes the raise the later launch's own and ends its start-up feedback (Backend::answer_launch
  // for the main window); any thread. Empty: nothing is done.
  std::function<void(const shell::LaunchNotice& launch)> answer_launch;
};

// The ports over the shell and the sign-in block (null in a build without it), as the program
// hands them.
SecondInstancePorts second_instance_ports(shell::App& app, signin::SignIn* sign_in);

// The single-instance callback: the first line handed over goes to the sign-in block; without
// one, an existing main window is shown and focused.
void on_second_instance(const SecondInstancePorts& ports, const shell::SecondInstance& second);

// What the window-event handler is given of the program.
struct WindowEventPorts {
  // The main window, or null; any thread.
  std::function<std::shared_ptr<shell::Window>()> main_window;
  // Ends the program from its main window (Ending::close_main_window); runs once, any thread.
  std::function<void()> close_main_window;
};

// The ports over the shell and the end, as the program hands them.
WindowEventPorts window_event_ports(shell::App& app, Ending& ending);

// A window event, as the run-event hook hands it on: a close request of "orupa" ends the
// application; other windows close.
void handle_window_event(const WindowEventPorts& ports, const std::string& label,
                         const shell::WindowEvent& event);

} // namespace app
