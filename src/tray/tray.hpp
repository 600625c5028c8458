#pragma once
// The tray icon's menu: Open, Sign in or Sign out, Start or End Captions, Quit, as the shared UI
// state says; its items bring the main window forward, ask the web app to start or end captions
// or to sign out, or end the program. Without a main window, "Open" and "Sign in" run the start
// routine: a closed offline window must not leave the tray as a way back to nothing.
//
// Threads: every change of the state posts a rebuild to the UI thread, which builds the menu
// there unless it already shows that state; a rebuild that failed is made again at the next
// change. Nothing here waits under a lock, and no worker of the run time is held.
#include "core/result.hpp"
#include "shell/types.hpp"
#include "ui_state/shared.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace shell {
class App;
}

namespace tray {

inline constexpr const char* kTarget = "orupa-tray";

// The menu of a state, top to bottom.
std::vector<shell::TrayMenuItem> menu_for(const ui_state::UiState& state);

// What the tray is given of the program.
struct Ports {
  // Runs the step on the UI thread, without waiting for it.
  std::function<void(std::function<void()>)> on_ui;
  // Gives the icon its menu; UI thread.
  std::function<core::Status(const std::vector<shell::TrayMenuItem>&)> set_menu;
  // Starts a task on the run time, without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  // Sends an event to every page (the web app's requests).
  std::function<core::Status(const std::string& name, const shell::Json& payload)> emit;
  // Ends the program with the exit code.
  std::function<void(int)> exit;
  // Brings the main window forward when it exists and says whether it did; a missing one is
  // not made. Run as a task. Empty: there is none to bring.
  std::function<bool()> show_main_window;
  // Runs the start routine (the online check, then the main or the offline window) unless a run
  // is queued or under way, and says whether it did; never waits for the run. Run as a task.
  // Empty: there is none.
  std::function<bool()> start_program;
};

// The ports over the shell, as the program hands them.
Ports shell_ports(shell::App& app, std::function<bool()> show_main_window,
                  std::function<bool()> start_program = nullptr);

// At the loop's start: the icon is `png`, which the tray takes from a file, so it is written into
// `data_dir` (made private at start-up) first. A failure is logged and leaves no icon.
void set_up_icon(shell::App& app, const std::optional<std::filesystem::path>& data_dir,
                 std::span<const unsigned char> png);

class Tray : public std::enable_shared_from_this<Tray> {
public:
  // Made with std::make_shared (the hooks the assembly adds, the state's changes and the shell's
  // menu and clicks, hold it weakly); nothing happens until start().
  Tray(std::shared_ptr<ui_state::SharedUiState> state, Ports ports);

  // Builds the first menu. UI thread, once.
  void start();

  // Any thread: the UI thread rebuilds when it gets to it.
  void state_changed();
  // UI thread: builds the menu of the current state unless it is shown already.
  void refresh();
  // UI thread: what the shell's menu and click hooks hand on.
  void on_menu(const std::string& item_id);
  void on_click();

private:
  // A task: "Open" and "Sign in" show the main window, true, or where there is none run the start
  // routine.
  bool show_or_start();

  std::shared_ptr<ui_state::SharedUiState> state_;
  const Ports ports_;
  std::optional<ui_state::UiState> shown_; // the state whose menu the icon has; UI thread
};

} // namespace tray
