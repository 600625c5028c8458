#pragma once
// The main window's positioner: its UI mode flags and the geometry it was last told to take,
// the "position_cc" command with its mode tasks, the start-up placement, and the remembering of
// the user's moves and resizes in the store.
//
// Every task runs on the positioner's strand, one at a time in the order asked (what the page
// expects of its mode changes), and holds no worker while it waits: the window calls are one
// step on the UI thread, and the settle between the size and the move is a timer. The state's
// lock is held for a step's decisions and window calls (on the UI thread, which answers them at
// once), or for a store write, and takes only what the README's "Threads and locks" lists under
// it; `desktop_v2` and the store's load are read before the step, never under it. The reports'
// lock is a leaf.
#include "core/result.hpp"
#include "positioner/geometry.hpp"
#include "runtime/strand.hpp"
#include "shell/types.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace positioner {

// What the positioner asks of the main window. The shell side implements it over its window;
// every call may fail with the shell's error text.
class MainWindow {
public:
  virtual ~MainWindow() = default;
  // nullopt: the window is on no monitor.
  virtual core::Result<std::optional<shell::Monitor>> current_monitor() = 0;
  virtual core::Result<Size> inner_size() = 0;
  virtual core::Status set_size(Size size) = 0;             // inner size
  virtual core::Status set_position(Position position) = 0; // outer position
  virtual core::Status set_always_on_top(bool on) = 0;
  virtual core::Status set_visible_on_all_workspaces(bool on) = 0;
  virtual core::Status set_shadow(bool on) = 0;
  virtual core::Status set_min_size(std::optional<LogicalSize> size) = 0;
  virtual core::Status show() = 0;
};

struct PositionerState {
  bool cc_mode = false;      // a compact mode or the conversation bar is in force
  bool conversation = false; // the conversation bar is in force
  bool keyboard_open = false;
  bool positioned_at_startup = false;
  WindowState target_state; // what the last mode change gave; reports clear its parts
  bool operator==(const PositionerState&) const = default;
};

std::string debug_text(const PositionerState& state);

// What the positioner is given; shell_ports() (shell_window.hpp) fills it over the shell and the
// store.
struct Ports {
  // The main window's label: its moves and resizes are remembered.
  std::string main_label;
  // Starts a task on the run time, without waiting for it; from any thread (the strand's).
  std::function<void(std::function<void()>)> spawn;
  // Runs the continuation once the delay has passed on the run time's clock, holding no thread
  // meanwhile; called on the UI thread.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Runs the step on the UI thread, without waiting for it (at once when already there); called
  // from a strand's task or a timer's continuation.
  std::function<void(std::function<void()>)> on_ui;
  // Whether the signed-in user has "desktop-v2"; takes the UI state's lock inside. Read by a
  // strand's task or on the UI thread, never under the state lock.
  std::function<bool()> desktop_v2;
  // Every monitor, for judging remembered geometry; empty when unknown. UI thread.
  std::function<std::vector<shell::Monitor>()> monitors;
  // The remembered record in the store's memory (none when absent or unreadable), and its
  // replacement, whose error is the change event's. A strand's task or the UI thread; the
  // remembering of a move reads and writes under the state lock.
  std::function<std::optional<SavedPositionerState>()> load;
  std::function<core::Status(const SavedPositionerState&)> save;
  // The main window "orupa", or null; read for the scale factor of its reports. UI thread.
  std::function<std::shared_ptr<MainWindow>()> main_window;
  // Ends the application (the "close" mode); on the thread of the command, the UI thread.
  std::function<void()> close_main_window;
};

// Made with std::make_shared: its tasks keep it alive.
class Positioner : public std::enable_shared_from_this<Positioner> {
public:
  static constexpr std::chrono::milliseconds kSettle{100};

  explicit Positioner(Ports ports);

  // The body of "position_cc": reads the calling window's monitor (an error, or "Current window
  // not found" when it is on none, and then nothing starts), then starts the mode's task and
  // answers at once. An unknown mode does nothing. After "close" no window call is made any more,
  // for a mode asked before it and still waiting its turn or its settle, or one asked later.
  core::Status position_cc(std::string_view mode, bool value,
                           const std::shared_ptr<MainWindow>& window);

  // Started at every showing of the main window: the expanded view's geometry, once per run, at
  // the first showing that finds a monitor. Queued behind the mode changes asked before it.
  void position_at_startup(std::shared_ptr<MainWindow> window);

  // Where that placement will put a main window about to be made, worked out on the primary
  // monitor (the one a new window opens on), with its scale. A window made there is not resized
  // and moved once on screen, which would lay its page out again while it loads; the placement
  // still runs and corrects a guess that was wrong. None once placed, or with no monitor known.
  struct StartupGeometry {
    WindowState state;
    double scale = 1.0;
  };
  std::optional<StartupGeometry> startup_geometry() const;

  // The run-event hook, on the main thread: a move or resize of the main window starts a task
  // that remembers it. Reports that arrive while one is waiting for the lock replace it, so a
  // drag costs one store write per turn of the strand rather than one per event.
  void on_run_event(const shell::RunEvent& event);
  void on_moved(Position position, double scale);
  void on_resized(Size size, double scale);

  PositionerState state() const;

  // Tasks queued on the strand and not yet ended, the running one included.
  std::size_t pending() const { return strand_->pending(); }

private:
  // What a step reads before it starts, away from the UI thread.
  struct Inputs {
    bool v2 = false;
    std::optional<SavedPositionerState> saved;
  };
  using Done = runtime::Strand::Done;
  void run_mode(Mode mode, const std::shared_ptr<MainWindow>& window, const shell::Monitor& monitor,
                bool value, const Inputs& in, const Done& done);
  void startup_step(const std::shared_ptr<MainWindow>& window, const Inputs& in, const Done& done);
  // The size now, the move after the settle (on the UI thread again), then `then` there.
  void apply(const std::shared_ptr<MainWindow>& window, const WindowState& state,
             std::function<void()> then);
  Inputs read_inputs() const;
  void remember(double scale, std::optional<Position> position, std::optional<Size> size);
  void handle_pending_move();
  void handle_pending_resize();

  Ports ports_;
  std::shared_ptr<runtime::Strand> strand_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_; // the positioner state's lock
  PositionerState state_;

  // The latest report of each kind not yet handled, and whether a task for it is queued.
  std::mutex pending_mutex_; // a leaf: never taken with the state's lock
  std::optional<std::pair<Position, double>> pending_move_;
  std::optional<std::pair<Size, double>> pending_resize_;
  bool move_queued_ = false;
  bool resize_queued_ = false;
};

} // namespace positioner
