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

Positioner::Positioner(Services services) : services_(std::move(services)) {}

PositionerState Positioner::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

core::Status Positioner::position_cc(std::string_view mode_text, bool value,
                                     const std::shared_ptr<MainWindow>& window) {
  ORU_INFO(kTarget, "command position_cc: {}, {}", mode_text, value);
  ORU_TRY_ASSIGN(auto found, window->current_monitor());
  // With no monitor there is no scale factor to size by: nothing may start, "close" included.
  if (!found) return core::err("Current window not found");
  shell::Monitor monitor = *found;
  double s = usable_scale(monitor.scale_factor);
  ORU_DEBUG(kTarget, "screen width: {}, screen height: {}", monitor.size.width / s,
            monitor.size.height / s);
  ORU_DEBUG(kTarget, "monitor position: PhysicalPosition {{ x: {}, y: {} }}", monitor.position.x,
            monitor.position.y);
  auto mode = parse_mode(mode_text);
  if (!mode) return {};
  if (*mode == Mode::Close) {
    services_.close_main_window();
    return {};
  }
  services_.spawn([self = shared_from_this(), mode = *mode, window, monitor, value] {
    self->run_mode(mode, *window, monitor, value);
  });
  return {};
}

void Positioner::apply(MainWindow& window, const WindowState& target) {
  if (target.size) {
    ORU_INFO(kTarget, "setting size to: {}, {}", target.size->width, target.size->height);
    if (auto st = window.set_size(*target.size); !st)
      ORU_WARN(kTarget, "failed to resize: {}", st.error());
  }
  // The window manager must take the size before the move, or it places the old size.
  services_.sleep(kSettle);
  if (target.position) {
    ORU_INFO(kTarget, "setting position to: {}, {}", target.position->x, target.position->y);
    if (auto st = window.set_position(*target.position); !st)
      ORU_WARN(kTarget, "failed to position: {}", st.error());
  }
}

void Positioner::run_mode(Mode mode, MainWindow& window, const shell::Monitor& monitor,
                          bool value) {
  std::lock_guard lock(mutex_);
  double s = usable_scale(monitor.scale_factor);
  // Results of the style calls are ignored: a window manager that refuses one still gets the
  // geometry.
  switch (mode) {
  case Mode::Home:
  case Mode::HomeSettings:
  case Mode::HomeJoinConversation:
  case Mode::Rating: {
    state_.cc_mode = true;
    state_.conversation = false;
    bool v2 = (mode == Mode::Home || mode == Mode::Rating) && services_.desktop_v2();
    LogicalSize size = compact_size(mode, v2);
    state_.target_state =
        WindowState{Size{physical_length(size.width, s), physical_length(size.height, s)}, {}};
    if (mode != Mode::HomeSettings) {
      (void)window.set_always_on_top(true);
      (void)window.set_visible_on_all_workspaces(true);
      if (mode != Mode::Rating) (void)window.set_min_size(std::nullopt);
    }
    apply(window, state_.target_state);
    break;
  }
  case Mode::Expand: {
    if (!state_.cc_mode && !state_.conversation) return;
    state_.cc_mode = false;
    state_.conversation = false;
    bool v2 = services_.desktop_v2();
    state_.target_state =
        expanded_window_state(monitor, services_.monitors(), services_.load(), v2);
    (void)window.set_always_on_top(false);
    (void)window.set_visible_on_all_workspaces(false);
    (void)window.set_min_size(LogicalSize{300, 150});
    apply(window, state_.target_state);
    break;
  }
  case Mode::Conversation: {
    if (state_.cc_mode && state_.conversation) return;
    bool v2 = services_.desktop_v2();
    state_.cc_mode = true;
    state_.conversation = true;
    state_.keyboard_open = false;
    state_.target_state =
        conversation_window_state(monitor, services_.monitors(), services_.load(), v2);
    (void)window.set_always_on_top(true);
    (void)window.set_visible_on_all_workspaces(true);
    (void)window.set_shadow(false);
    (void)window.set_min_size(v2 ? LogicalSize{480, 150} : LogicalSize{300, 150});
    apply(window, state_.target_state);
    // Changing the other settings can drop the stacking on some window managers.
    (void)window.set_always_on_top(true);
    services_.sleep(kSettle);
    (void)window.show();
    break;
  }
  case Mode::Keyboard: {
    if (value == state_.keyboard_open) return;
    state_.keyboard_open = value;
    ORU_INFO(kTarget, "current positioner state: {}", debug_text(state_));
    std::optional<Size> current = state_.target_state.size;
    if (!current) {
      if (auto inner = window.inner_size()) current = *inner;
    }
    if (!current) {
      ORU_WARN(kTarget, "window size is not available, cannot resize");
      return;
    }
    ORU_INFO(kTarget, "current size: LogicalSize {{ width: {}, height: {} }}",
             logical_u32(current->width, s), logical_u32(current->height, s));
    state_.target_state = WindowState{keyboard_size(*current, s, value), {}};
    apply(window, state_.target_state);
    break;
  }
  case Mode::Close:
    break;
  }
}

void Positioner::position_at_startup(MainWindow& window) {
  std::lock_guard lock(mutex_);
  if (state_.positioned_at_startup) {
    ORU_INFO(kTarget, "already positioned at startup");
    return;
  }
  auto monitor = window.current_monitor();
  // Tried again at the next showing.
  if (!monitor || !*monitor) return;
  bool v2 = services_.desktop_v2();
  WindowState geometry =
      expanded_window_state(**monitor, services_.monitors(), services_.load(), v2);
  state_.target_state = geometry;
  apply(window, geometry);
  state_.positioned_at_startup = true;
}

void Positioner::on_run_event(const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Window || event.label != kMainLabel) return;
  double scale = 1.0;
  if (auto window = services_.main_window ? services_.main_window() : nullptr) {
    if (auto monitor = window->current_monitor(); monitor && *monitor)
      scale = (*monitor)->scale_factor;
  }
  const auto& w = event.window;
  if (w.kind == shell::WindowEvent::Kind::Moved)
    on_moved(Position{w.position.x, w.position.y}, scale);
  else if (w.kind == shell::WindowEvent::Kind::Resized)
    on_resized(Size{static_cast<std::uint32_t>(std::max(0, w.size.width)),
                    static_cast<std::uint32_t>(std::max(0, w.size.height))},
               scale);
}

void Positioner::on_moved(Position position, double scale) {
  std::lock_guard lock(pending_mutex_);
  pending_move_ = {position, scale};
  if (std::exchange(move_queued_, true)) return;
  services_.spawn([self = shared_from_this()] { self->handle_pending_move(); });
}

void Positioner::on_resized(Size size, double scale) {
  std::lock_guard lock(pending_mutex_);
  pending_resize_ = {size, scale};
  if (std::exchange(resize_queued_, true)) return;
  services_.spawn([self = shared_from_this()] { self->handle_pending_resize(); });
}

void Positioner::handle_pending_move() {
  std::lock_guard lock(mutex_);
  std::pair<Position, double> latest;
  {
    // Taken only once the positioner's lock is ours: every report that came while we waited
    // for it is folded into this one.
    std::lock_guard pending(pending_mutex_);
    latest = *pending_move_;
    pending_move_.reset();
    move_queued_ = false;
  }
  remember(latest.second, latest.first, std::nullopt);
}

void Positioner::handle_pending_resize() {
  std::lock_guard lock(mutex_);
  std::pair<Size, double> latest;
  {
    std::lock_guard pending(pending_mutex_);
    latest = *pending_resize_;
    pending_resize_.reset();
    resize_queued_ = false;
  }
  remember(latest.second, std::nullopt, latest.first);
}

void Positioner::remember(double scale, std::optional<Position> position,
                          std::optional<Size> size) {
  if (!state_.positioned_at_startup) {
    ORU_INFO(kTarget, "ignoring move event until positioned at startup");
    return;
  }
  if (position) state_.target_state.position.reset();
  if (size) state_.target_state.size.reset();
  SavedPositionerState record = services_.load().value_or(SavedPositionerState{});
  if (state_.cc_mode && state_.conversation) {
    if (position) record.cc_mode_state.position = position;
    if (size) {
      if (auto kept = remembered_caption_size(*size, scale, state_.keyboard_open))
        record.cc_mode_state.size = kept;
    }
  } else if (!state_.cc_mode) {
    if (position) record.expanded_view_state.position = position;
    if (size) record.expanded_view_state.size = size;
  }
  // A compact mode writes the record back unchanged, so the page hears a change all the same.
  if (auto st = services_.save(record); !st)
    ORU_WARN(kTarget, "failed to save positioner state: {}", st.error());
}

} // namespace positioner
