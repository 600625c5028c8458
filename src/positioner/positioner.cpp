/*
 * Moves the main window between its UI modes and writes the user's own moves and resizes back to
 * the store. Mode changes and the start-up placement queue on one strand: a task reads its inputs
 * there, hops to the UI thread for the window calls, and ends with its Done. Move and resize
 * reports pass through the same strand, so they are handled after the placements queued before
 * them. The steps share state_ under mutex_, which is let go before apply starts its settle, and
 * closed_, which stops steps that are still waiting.
 */
#include "positioner/positioner.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace positioner {

namespace {

constexpr const char* kTarget = "oru-positioner";

} // namespace

std::string debug_text(const PositionerState& s) {
  return fmt::format("PositionerState {{ cc_mode: {}, conversation: {}, keyboard_open: {}, "
                     "positioned_at_startup: {}, target_state: {} }}",
                     s.cc_mode, s.conversation, s.keyboard_open, s.positioned_at_startup,
                     debug_text(s.target_state));
}

// The strand takes spawn from ports_, not from the parameter, which has been moved from by then;
// this relies on ports_ being declared before strand_.
Positioner::Positioner(Ports ports)
    : ports_(std::move(ports)), strand_(runtime::Strand::make(ports_.spawn)) {}

PositionerState Positioner::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

namespace {

// A window manager that refuses a style call still gets the geometry; the refusal is logged.
void checked(const char* what, const core::Status& st) {
  if (!st) ORU_WARN(kTarget, "failed to {}: {}", what, st.error());
}

} // namespace

Positioner::Inputs Positioner::read_inputs() const {
  Inputs in;
  // A port left empty reads as the flag being off, or as no record, where calling an empty
  // std::function would throw.
  in.v2 = ports_.desktop_v2 && ports_.desktop_v2();
  if (ports_.load) in.saved = ports_.load();
  return in;
}

core::Status Positioner::position_cc(std::string_view mode_text, bool value,
                                     const std::shared_ptr<MainWindow>& window) {
  ORU_INFO(kTarget, "command position_cc: {}, {}", mode_text, value);
  ORU_TRY_ASSIGN(auto found, window->current_monitor());
  // With no monitor there is no scale factor to size by: nothing may start, "close" included.
  if (!found) return core::err("Current window not found");
  shell::Monitor monitor = *found;
  // This scale serves the debug lines only; run_mode works out its own from the same monitor.
  double s = usable_scale(monitor.scale_factor);
  ORU_DEBUG(kTarget, "screen width: {}, screen height: {}", monitor.size.width / s,
            monitor.size.height / s);
  ORU_DEBUG(kTarget, "monitor position: PhysicalPosition {{ x: {}, y: {} }}", monitor.position.x,
            monitor.position.y);
  auto mode = parse_mode(mode_text);
  if (!mode) return {};
  // Close is carried out here rather than queued, so it does not wait behind a running settle. The
  // flag is set before the port is called, so that steps still waiting find it.
  if (*mode == Mode::Close) {
    closed_ = true;
    ports_.close_main_window();
    return {};
  }
  if (closed_) return {};
  // The monitor is captured by value: the mode is sized for the monitor the window was on when the
  // command came, even if its turn comes later.
  strand_->post(runtime::Strand::Task(
      [self = shared_from_this(), mode = *mode, window, monitor, value](Done done) {
        Inputs in = self->read_inputs();
        self->ports_.on_ui([self, mode, window, monitor, value, in, done] {
          self->run_mode(mode, window, monitor, value, in, done);
        });
      }));
  return {};
}

void Positioner::apply(const std::shared_ptr<MainWindow>& window, const WindowState& target,
                       std::function<void()> then) {
  // A target without a size skips the resize but still waits out the settle, and one without a
  // position stays where it is; `then` follows in both cases.
  if (target.size) {
    ORU_INFO(kTarget, "setting size to: {}, {}", target.size->width, target.size->height);
    checked("resize", window->set_size(*target.size));
  }
  // The window manager must take the size before the move, or it places the old size.
  ports_.after(kSettle, [self = shared_from_this(), window, position = target.position,
                         then = std::move(then)] {
    self->ports_.on_ui([self, window, position, then] {
      if (self->closed_) return; // `then` goes unrun, and with it the task's Done: it ends
      if (position) {
        ORU_INFO(kTarget, "setting position to: {}, {}", position->x, position->y);
        checked("position", window->set_position(*position));
      }
      then();
    });
  });
}

// Runs one mode's step on the UI thread. Each path must end in `done`, directly or through apply's
// continuation, or be dropped after a close, since the strand runs one task at a time. `value`
// matters to the keyboard mode only.
void Positioner::run_mode(Mode mode, const std::shared_ptr<MainWindow>& window,
                          const shell::Monitor& monitor, bool value, const Inputs& in,
                          const Done& done) {
  if (closed_) return done();
  std::unique_lock lock(mutex_);
  double s = usable_scale(monitor.scale_factor);
  auto finish = [done] { done(); };
  // The settle's continuation takes the lock again: it is let go first.
  auto go = [&](std::function<void()> then) {
    WindowState target = state_.target_state;
    lock.unlock();
    apply(window, target, std::move(then));
  };
  switch (mode) {
  case Mode::Home:
  case Mode::HomeSettings:
  case Mode::HomeJoinConversation:
  case Mode::Rating: {
    // These two flags together mark a compact mode, for which remember leaves both views' geometry
    // as it was.
    state_.cc_mode = true;
    state_.conversation = false;
    bool v2 = (mode == Mode::Home || mode == Mode::Rating) && in.v2;
    LogicalSize size = compact_size(mode, v2);
    // The position is left empty, so the window changes size in place. Lengths become physical
    // here: a logical 300 at scale 1.5 is 450.
    state_.target_state =
        WindowState{Size{physical_length(size.width, s), physical_length(size.height, s)}, {}};
    // The settings mode keeps the stacking, workspaces and minimum size of the mode before it; the
    // rating mode keeps only the minimum size. Elsewhere the minimum is lifted before the resize,
    // so that a limit set by the expanded view or the conversation bar cannot hold the window
    // larger.
    if (mode != Mode::HomeSettings) {
      checked("set always on top", window->set_always_on_top(true));
      checked("set visible on all workspaces", window->set_visible_on_all_workspaces(true));
      if (mode != Mode::Rating) checked("set min size", window->set_min_size(std::nullopt));
    }
    go(finish);
    return;
  }
  case Mode::Expand: {
    // Both flags false means the expanded view is already in force. That is also the initial
    // state, so "expand" does nothing until another mode has run.
    if (!state_.cc_mode && !state_.conversation) return done();
    state_.cc_mode = false;
    state_.conversation = false;
    state_.target_state = expanded_window_state(monitor, ports_.monitors(), in.saved, in.v2);
    checked("set always on top", window->set_always_on_top(false));
    checked("set visible on all workspaces", window->set_visible_on_all_workspaces(false));
    checked("set min size", window->set_min_size(LogicalSize{300, 150}));
    go(finish);
    return;
  }
  case Mode::Conversation: {
    if (state_.cc_mode && state_.conversation) return done();
    state_.cc_mode = true;
    state_.conversation = true;
    // The bar opens at its size without the keyboard. A flag left true would make the next
    // "keyboard" true look like no change, and would take the keyboard's height off remembered
    // sizes.
    state_.keyboard_open = false;
    state_.target_state = conversation_window_state(monitor, ports_.monitors(), in.saved, in.v2);
    checked("set always on top", window->set_always_on_top(true));
    checked("set visible on all workspaces", window->set_visible_on_all_workspaces(true));
    checked("set shadow", window->set_shadow(false));
    checked("set min size",
            window->set_min_size(in.v2 ? LogicalSize{480, 150} : LogicalSize{300, 150}));
    // With a settle of 100 ms, the size is set at once, the move and the second stacking call
    // follow after about 100 ms, and the window is shown after about 200 ms. Done waits for the
    // last step, so the next task cannot cut in.
    go([self = shared_from_this(), window, done] {
      // Changing the other settings can drop the stacking on some window managers.
      checked("set always on top", window->set_always_on_top(true));
      self->ports_.after(kSettle, [self, window, done] {
        self->ports_.on_ui([self, window, done] {
          // A close may have come during this second settle, so the flag is tested again.
          if (self->closed_) return done();
          checked("show", window->show());
          done();
        });
      });
    });
    return;
  }
  case Mode::Keyboard: {
    // A repeated value ends here, or the height would be added twice. At scale 1.0 a 300 x 100 bar
    // opens to 300 x 186 and closes back to 300 x 100.
    if (value == state_.keyboard_open) return done();
    state_.keyboard_open = value;
    ORU_INFO(kTarget, "current positioner state: {}", debug_text(state_));
    // The last size asked for is the base while it stands. Once a resize report has cleared it,
    // the window itself is asked.
    std::optional<Size> current = state_.target_state.size;
    if (!current) {
      if (auto inner = window->inner_size()) current = *inner;
    }
    if (!current) {
      ORU_WARN(kTarget, "window size is not available, cannot resize");
      return done();
    }
    ORU_INFO(kTarget, "current size: LogicalSize {{ width: {}, height: {} }}",
             logical_u32(current->width, s), logical_u32(current->height, s));
    state_.target_state = WindowState{keyboard_size(*current, s, value), {}};
    go(finish);
    return;
  }
  // position_cc handles this mode before anything is queued; the case only completes the switch.
  case Mode::Close:
    break;
  }
  done();
}

void Positioner::position_at_startup(std::shared_ptr<MainWindow> window) {
  strand_->post(runtime::Strand::Task([self = shared_from_this(), window](Done done) {
    Inputs in = self->read_inputs();
    self->ports_.on_ui([self, window, in, done] { self->startup_step(window, in, done); });
  }));
}

std::optional<Positioner::StartupGeometry> Positioner::startup_geometry() const {
  {
    // Held for the flag alone: the ports called below take locks of their own and must not run
    // under this one.
    std::lock_guard lock(mutex_);
    if (state_.positioned_at_startup) return std::nullopt;
  }
  const auto monitors = ports_.monitors ? ports_.monitors() : std::vector<shell::Monitor>{};
  if (monitors.empty()) return std::nullopt;
  const Inputs in = read_inputs();
  return StartupGeometry{expanded_window_state(monitors.front(), monitors, in.saved, in.v2),
                         usable_scale(monitors.front().scale_factor)};
}

void Positioner::startup_step(const std::shared_ptr<MainWindow>& window, const Inputs& in,
                              const Done& done) {
  if (closed_) return done();
  std::unique_lock lock(mutex_);
  if (state_.positioned_at_startup) {
    ORU_INFO(kTarget, "already positioned at startup");
    return done();
  }
  auto monitor = window->current_monitor();
  // Tried again at the next showing.
  if (!monitor || !*monitor) return done();
  WindowState geometry = expanded_window_state(**monitor, ports_.monitors(), in.saved, in.v2);
  // Recorded before the window calls, and the lock is released before apply, whose continuation
  // takes it again.
  state_.target_state = geometry;
  lock.unlock();
  // A window made where it is placed (startup_geometry) reports no resize or move: what it
  // was given is remembered as those reports would be, for a record without a size is not used
  // at the next start.
  const auto now = window->inner_size();
  const bool born_in_place = geometry.size && now.ok() && now.value() == *geometry.size;
  const double scale = usable_scale((*monitor)->scale_factor);
  apply(window, geometry, [self = shared_from_this(), done, geometry, born_in_place, scale] {
    {
      // The flag must be set before remember is called, which otherwise ignores what it is given.
      // A close during the settle leaves it false, as this continuation is then not run.
      std::lock_guard lock(self->mutex_);
      self->state_.positioned_at_startup = true;
      if (born_in_place) self->remember(scale, geometry.position, geometry.size);
    }
    done();
  });
}

void Positioner::on_run_event(const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Window || event.label != ports_.main_label) return;
  // Stands when the window or its monitor cannot be found. Only a caption bar size reported with
  // the keyboard open depends on it.
  double scale = 1.0;
  if (auto window = ports_.main_window ? ports_.main_window() : nullptr) {
    if (auto monitor = window->current_monitor(); monitor && *monitor)
      scale = (*monitor)->scale_factor;
  }
  const auto& w = event.window;
  // Negative lengths are raised to 0 before the cast, which would turn -1 into 4294967295.
  if (w.kind == shell::WindowEvent::Kind::Moved)
    on_moved(Position{w.position.x, w.position.y}, scale);
  else if (w.kind == shell::WindowEvent::Kind::Resized)
    on_resized(Size{static_cast<std::uint32_t>(std::max(0, w.size.width)),
                    static_cast<std::uint32_t>(std::max(0, w.size.height))},
               scale);
}

void Positioner::on_moved(Position position, double scale) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_move_ = {position, scale};
    // The old flag tells whether a task is already queued; if so, it will pick up the value just
    // stored. Fifty moves reported before its turn thus cost one task, which sees the last of
    // them.
    if (std::exchange(move_queued_, true)) return;
  }
  strand_->post([self = shared_from_this()] { self->handle_pending_move(); });
}

// Works as on_moved does, but with its own slot and flag, so a waiting move and a waiting resize
// do not replace each other.
void Positioner::on_resized(Size size, double scale) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_resize_ = {size, scale};
    if (std::exchange(resize_queued_, true)) return;
  }
  strand_->post([self = shared_from_this()] { self->handle_pending_resize(); });
}

void Positioner::handle_pending_move() {
  std::pair<Position, double> latest;
  {
    // Taken only once the task's turn on the strand has come: every report that came while it
    // waited is folded into this one.
    std::lock_guard pending(pending_mutex_);
    // The slot is filled here: a task is posted only after a report has been stored, and nothing
    // but this method empties it. Clearing the flag under the same lock makes the next report post
    // a new task.
    latest = *pending_move_;
    pending_move_.reset();
    move_queued_ = false;
  }
  std::lock_guard lock(mutex_);
  remember(latest.second, latest.first, std::nullopt);
}

void Positioner::handle_pending_resize() {
  std::pair<Size, double> latest;
  {
    std::lock_guard pending(pending_mutex_);
    latest = *pending_resize_;
    pending_resize_.reset();
    resize_queued_ = false;
  }
  std::lock_guard lock(mutex_);
  remember(latest.second, std::nullopt, latest.first);
}

// The caller holds mutex_. The stored record is read, changed in part and written back whole, so
// the other view's geometry and the part not reported survive.
void Positioner::remember(double scale, std::optional<Position> position,
                          std::optional<Size> size) {
  if (!state_.positioned_at_startup) {
    ORU_INFO(kTarget, "ignoring move event until positioned at startup");
    return;
  }
  // The reported part of the target no longer describes the window, so it is dropped; the keyboard
  // mode then measures the window instead.
  if (position) state_.target_state.position.reset();
  if (size) state_.target_state.size.reset();
  SavedPositionerState record = ports_.load().value_or(SavedPositionerState{});
  if (state_.cc_mode && state_.conversation) {
    if (position) record.cc_mode_state.position = position;
    if (size) {
      // With the keyboard open at scale 1.0, a reported 300 x 186 is kept as 300 x 100, while a
      // height of 80 leaves the earlier size standing.
      if (auto kept = remembered_caption_size(*size, scale, state_.keyboard_open))
        record.cc_mode_state.size = kept;
    }
  } else if (!state_.cc_mode) {
    if (position) record.expanded_view_state.position = position;
    if (size) record.expanded_view_state.size = size;
  }
  // A compact mode writes the record back unchanged, so the page hears a change all the same.
  if (auto st = ports_.save(record); !st)
    ORU_WARN(kTarget, "failed to save positioner state: {}", st.error());
}

} // namespace positioner
