/*
 * Lends out a set of reusable windows by number and keeps the books on them. Public operations go
 * through queue(), which runs a private step on the UI thread; the step takes the lock, changes
 * the books, calls the window through the ports and returns a status for the answer. A number is
 * in available_ or in used_, not in both, and id_to_index_ mirrors the ids in used_. last_set_
 * keeps the latest payload per label, so that a page that starts to listen late can catch up.
 * Helpers without a lock of their own expect the caller to hold it.
 */
#include "aux_windows/pool.hpp"

#include "aux_windows/placement.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <array>
#include <fmt/format.h>
#include <random>

namespace aux_windows {

namespace {

constexpr const char* kTarget = "oru-aux";

const char* kind_name(shell::WindowEvent::Kind kind) {
  using K = shell::WindowEvent::Kind;
  switch (kind) {
  case K::CloseRequested:
    return "CloseRequested";
  case K::Moved:
    return "Moved";
  case K::Resized:
    return "Resized";
  case K::Focused:
    return "Focused(true)";
  case K::Unfocused:
    return "Focused(false)";
  case K::ScaleFactorChanged:
    return "ScaleFactorChanged";
  case K::Destroyed:
    return "Destroyed";
  }
  return "Unknown";
}

// Writes whole numbers with a fraction: 100 becomes "100.0". Text that already has a point or an
// exponent stays as it is, and so do "inf" and "nan", which the "n" in the search set catches.
std::string number(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

} // namespace

// The same text names the window for the ports and is the key in last_set_, so both must come from
// here.
std::string label_of(std::uint8_t index) {
  return fmt::format("aux-{}", index);
}

// Fills 16 bytes from four random words, low byte first, then overwrites the version and variant
// bits. A seventh byte of 0xff becomes 0x4f and a ninth byte of 0xff becomes 0xbf.
std::string new_window_id() {
  std::random_device device;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    auto word = device();
    for (std::size_t j = 0; j < 4; ++j)
      b[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping of a UUID.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return "aux_window_" + hex;
}

shell::WindowConfig window_config(std::uint8_t index,
                                  const std::optional<std::filesystem::path>& app_data_dir) {
  shell::WindowConfig c;
  c.label = label_of(index);
  c.url = std::string(shell::kLocalOrigin) + "/aux";
  c.title = fmt::format("Oru {}", index);
  c.width = 100;
  c.height = 100;
  c.visible = false;
  c.decorations = false;
  c.always_on_top = true;
  c.transparent = true;
  c.all_workspaces = true;
  // Each number has its own directory, so a number given out again after its window has gone meets
  // the same one.
  if (app_data_dir) c.data_dir = *app_data_dir / fmt::format("aux-{}_webview", index);
  return c;
}

// The strand is built from ports_.spawn, not from the parameter, which has been moved from by
// then. This relies on ports_ being declared before strand_.
AuxPool::AuxPool(Ports ports, std::function<std::string()> make_id)
    : ports_(std::move(ports)), make_id_(std::move(make_id)),
      strand_(runtime::Strand::make(ports_.spawn)) {}

// The strand's task only hands the step to the UI thread and returns. The operation counts as
// ended when done() is called after the step, which keeps the next one from starting while this
// one still waits for the UI thread. The pool must already be owned by a shared_ptr, since
// shared_from_this() throws otherwise.
void AuxPool::queue(std::function<void()> step) {
  strand_->post(runtime::Strand::Task(
      [self = shared_from_this(), step = std::move(step)](runtime::Strand::Done done) {
        self->ports_.on_ui([step, done] {
          step();
          done();
        });
      }));
}

void AuxPool::open(std::string variant, Json props, AuxWindowOptions options,
                   std::shared_ptr<shell::Window> calling, Answer answer) {
  queue([self = shared_from_this(), variant = std::move(variant), props = std::move(props),
         options = std::move(options), calling = std::move(calling), answer = std::move(answer)] {
    // The step has released the pool's lock when it returns, so the answer runs without it and may
    // read the pool's state.
    answer(self->open_step(variant, props, options, *calling));
  });
}

void AuxPool::close_by_id(std::string id, Answer answer) {
  queue([self = shared_from_this(), id = std::move(id), answer = std::move(answer)] {
    answer(self->close_step(id));
  });
}

void AuxPool::on_window_event(std::uint8_t index, const shell::WindowEvent& event) {
  // Moves come in bursts while a window is dragged and change nothing here.
  if (event.kind == shell::WindowEvent::Kind::Moved) return;
  queue([self = shared_from_this(), index, event] { self->window_event_step(index, event); });
}

void AuxPool::on_page_listening(std::uint8_t index) {
  queue([self = shared_from_this(), index] { self->page_listening_step(index); });
}

// Works directly and not through the strand, so it takes the lock that get_or_create() expects.
void AuxPool::setup() {
  std::lock_guard lock(mutex_);
  (void)get_or_create();
}

// Returns the lowest free number, or creates a window when none is free. The number stays in
// available_: open_step() takes it out, while setup() and the end of an opening leave it there as
// the spare. The caller holds the lock.
core::Result<std::uint8_t> AuxPool::get_or_create() {
  if (!available_.empty()) return *available_.begin();
  if (used_.size() >= kMaxWindows) {
    std::string text =
        fmt::format("Too many auxiliary windows: at most {} can be on show at once", kMaxWindows);
    ORU_WARN(kTarget, "{}", text);
    return core::err(text);
  }
  // The next number after the last one given, skipping 0 and any number whose window is still
  // there (after a wrap, or one the pool forgot when it was destroyed).
  std::uint8_t n = last_index_used_;
  // After 3 the search tries 4, and after 255 it goes on with 1. 255 tries visit each number from
  // 1 to 255 once.
  for (int tries = 0; tries < 255; ++tries) {
    n = static_cast<std::uint8_t>(n == 255 ? 1 : n + 1);
    if (!used_.count(n) && !ports_.window(label_of(n))) break;
  }
  // Recorded before the creation, so after a failure the next attempt starts with the number that
  // follows instead of trying this one again.
  last_index_used_ = n;
  if (auto created = ports_.create_window(n); !created) {
    ORU_WARN(kTarget, "error creating window: {}", created.error());
    return core::err("Error creating window: " + created.error());
  }
  available_.insert(n);
  return n;
}

core::Status AuxPool::emit_set(std::uint8_t index, std::string payload) {
  // Stored before the emit, so that page_listening_step() can still deliver the payload when the
  // page was not listening or the emit failed.
  last_set_[label_of(index)] = payload;
  return ports_.emit_text(kSetEvent, payload);
}

// Undoes an opening that failed part way. With page_told the opening payload is already stored in
// last_set_ and may have reached the page, so a release payload has to replace it. No closed event
// goes out, because the opener gets an error instead of an open window. Failures in here are only
// logged, so the caller can return its own error.
void AuxPool::give_back(std::uint8_t index, bool page_told) {
  auto it = used_.find(index);
  if (it != used_.end()) {
    id_to_index_.erase(it->second.id);
    used_.erase(it);
  }
  auto window = ports_.window(label_of(index));
  if (!window) {
    last_set_.erase(label_of(index));
    return; // no window to use again: the number is forgotten
  }
  if (auto hidden = window->hide(); !hidden)
    ORU_WARN(kTarget, "error hiding window: {}", hidden.error());
  available_.insert(index);
  if (page_told) {
    if (auto sent = emit_set(index, release_payload(label_of(index))); !sent)
      ORU_WARN(kTarget, "error emitting aux_window_set: {}", sent.error());
  }
}

// Reserves a slot, sends the content, then sizes, places and shows the window. Each failure after
// the reservation passes through give_back() before it returns, and a new early return needs the
// same call. The page hears of its content before the window is shown.
core::Status AuxPool::open_step(const std::string& variant, const Json& props,
                                const AuxWindowOptions& options, shell::Window& calling) {
  ORU_DEBUG(kTarget, "open_aux_window: variant={}, props={}, options={}", variant,
            shell::json_text(props), aux_windows::debug_text(options));
  std::lock_guard lock(mutex_);
  ORU_DEBUG(kTarget, "current state: {}", debug_text_locked());
  ORU_TRY_ASSIGN(std::uint8_t index, get_or_create());
  std::string id = make_id_();
  std::string label = label_of(index);
  ORU_DEBUG(kTarget, "will use window_id: {}, with index: {}", id, index);
  // Moves the number from free to used before the window is touched, so that give_back() finds a
  // complete slot to undo. The relative position stays at zero until the window has been placed.
  available_.erase(index);
  used_[index] = AuxWindowState{options, id, {}};
  id_to_index_[id] = index;
  ORU_DEBUG(kTarget, "current state: {}", debug_text_locked());

  auto window = ports_.window(label);
  if (!window) {
    give_back(index, false);
    return core::err(fmt::format("Window {} not found", id));
  }
  if (auto sent = emit_set(index, opening_payload(id, label, props, variant)); !sent) {
    ORU_WARN(kTarget, "error emitting aux_window_set: {}", sent.error());
    // True even though the emit failed: emit_set() has stored the opening payload by now.
    give_back(index, true);
    return core::err("Error emitting aux_window_set: " + sent.error());
  }
  double s = window->scale_factor().value_or(1.0);
  ORU_DEBUG(kTarget, "setting size to LogicalSize {{ width: {}, height: {} }}",
            number(options.size.width), number(options.size.height));
  if (auto sized = window->set_size(shell::PhysicalSize{to_physical(options.size.width, s),
                                                        to_physical(options.size.height, s)});
      !sized) {
    ORU_WARN(kTarget, "error setting size: {}", sized.error());
    give_back(index, true);
    return core::err("Error setting size: " + sized.error());
  }
  auto monitor = calling.current_monitor();
  if (!monitor) {
    give_back(index, true);
    return core::err("Failed to get current monitor: " + monitor.error());
  }
  // A position or size that cannot be read is no error: the field stays empty and
  // requested_point() picks its fallback.
  CallerGeometry caller;
  if (auto p = calling.inner_position()) caller.inner_position = *p;
  if (auto z = calling.inner_size()) caller.inner_size = *z;
  LogicalRect area = logical_area(*monitor);
  LogicalPoint at =
      clamp_to_area(requested_point(options.position, caller, s, area), options.size, area);
  if (auto moved =
          window->set_position(shell::PhysicalPosition{to_physical(at.x, s), to_physical(at.y, s)});
      !moved) {
    ORU_WARN(kTarget, "error setting position: {}", moved.error());
    give_back(index, true);
    return core::err("Error setting position: " + moved.error());
  }
  // Both sides are in logical pixels of the auxiliary window's scale. With scale 2, a caller at
  // physical x 300 and a window placed at logical x 200, the stored x is 200 - 150 = 50.
  if (caller.inner_position)
    used_[index].relative_position = {at.x - caller.inner_position->x / s,
                                      at.y - caller.inner_position->y / s};
  // A page that does not listen yet missed the set: it is shown once it listens and has it.
  if (!ports_.page_listens(label)) {
    ORU_DEBUG(kTarget, "showing window once its page listens");
  } else {
    ORU_DEBUG(kTarget, "showing window");
    if (auto shown = window->show(); !shown) {
      ORU_WARN(kTarget, "error showing window: {}", shown.error());
      give_back(index, true);
      return core::err("Error showing window: " + shown.error());
    }
  }
  // The next opening finds a window ready; at the cap there is none to make.
  if (used_.size() < kMaxWindows) (void)get_or_create();
  // A spare that could not be made does not fail this opening, whose window is already set up; the
  // next opening tries again.
  return {};
}

// Ends the use of a window that was opened in full, for a close by id or a loss of focus. The two
// early errors change nothing in the books. After them the slot is freed in any case, so an error
// from the emit below means that the page may not have been told, not that the window is still in
// use.
core::Status AuxPool::release(std::uint8_t index) {
  std::string label = label_of(index);
  auto window = ports_.window(label);
  if (!window) return core::err(fmt::format("Window {} not found", label));
  auto it = used_.find(index);
  if (it == used_.end()) return core::err("Window index not found in used windows");
  // A failed hide is logged and does not stop the release.
  if (auto hidden = window->hide(); !hidden)
    ORU_WARN(kTarget, "error hiding window: {}", hidden.error());
  // The pool first: whatever the emits meet below, the window is free again.
  std::string id = it->second.id;
  used_.erase(it);
  id_to_index_.erase(id);
  available_.insert(index);
  core::Status result;
  if (auto sent = emit_set(index, release_payload(label)); !sent) {
    ORU_WARN(kTarget, "error emitting aux_window_set: {}", sent.error());
    result = core::err("Error emitting aux_window_set: " + sent.error());
  }
  // The opener still hears that its window is gone: its id is no longer the pool's.
  if (auto sent = ports_.emit_text(kClosedEventPrefix + id, "{}"); !sent)
    ORU_WARN(kTarget, "error emitting aux-window-closed: {}", sent.error());
  // Carries only the failure of the release payload; a closed event that could not be sent is just
  // logged.
  return result;
}

core::Status AuxPool::close_step(const std::string& id) {
  ORU_DEBUG(kTarget, "close_aux_window_by_id: id={}", core::debug_quote(id));
  std::lock_guard lock(mutex_);
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return core::err(fmt::format("Window with id {} not found", id));
  ORU_DEBUG(kTarget, "will close window index: {}", it->second);
  // The number is passed by value, which matters because release() erases the entry that the
  // iterator points to. The iterator must not be used after this call.
  ORU_TRY(release(it->second));
  ORU_DEBUG(kTarget, "current state: {}", debug_text_locked());
  return {};
}

void AuxPool::window_event_step(std::uint8_t index, const shell::WindowEvent& event) {
  using K = shell::WindowEvent::Kind;
  ORU_DEBUG(kTarget, "aux_window_event: {} for index: {}", kind_name(event.kind), index);
  std::lock_guard lock(mutex_);
  // The books are cleared without hiding or emitting, since there is no window left.
  // last_index_used_ stays, so the search for a new number goes on from there.
  if (event.kind == K::Destroyed) {
    if (auto it = used_.find(index); it != used_.end()) {
      id_to_index_.erase(it->second.id);
      used_.erase(it);
    }
    available_.erase(index);
    last_set_.erase(label_of(index));
    return;
  }
  if (event.kind == K::Unfocused) {
    auto it = used_.find(index);
    // A window our own release hid is free already: its focus loss finds nothing to do.
    if (it == used_.end() || it->second.options.keep_open_on_lost_focus == true) return;
    if (auto released = release(index); !released)
      ORU_WARN(kTarget, "error hiding window: {}", released.error());
  }
}

// Sends the stored payload to this page alone, then shows the window if it is in use. This
// completes an opening that held back show() because the page was not listening yet.
void AuxPool::page_listening_step(std::uint8_t index) {
  std::lock_guard lock(mutex_);
  std::string label = label_of(index);
  auto set = last_set_.find(label);
  // Nothing has been sent for this label since its window was made, so there is nothing to catch
  // up on.
  if (set == last_set_.end()) return;
  if (auto sent = ports_.deliver_text(label, kSetEvent, set->second); !sent) {
    ORU_WARN(kTarget, "error delivering aux_window_set to {}: {}", label, sent.error());
    // Left hidden, because the page has no content to show.
    return;
  }
  // A free window gets its release payload above but stays hidden.
  if (!used_.count(index)) return;
  auto window = ports_.window(label);
  if (!window) return;
  if (auto shown = window->show(); !shown)
    ORU_WARN(kTarget, "error showing window: {}", shown.error());
}

// Returns a copy made under the lock, so the caller's text does not change when a later step
// stores a new payload.
std::optional<std::string> AuxPool::last_set(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = last_set_.find(label);
  if (it == last_set_.end()) return std::nullopt;
  return it->second;
}

std::set<std::uint8_t> AuxPool::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::map<std::uint8_t, AuxWindowState> AuxPool::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::map<std::string, std::uint8_t> AuxPool::ids() const {
  std::lock_guard lock(mutex_);
  return id_to_index_;
}

// The caller must hold mutex_, which is not recursive, so locking it again here would be an error.
// In the format string a doubled brace prints one brace: free windows 1 and 3 come out as {1, 3}.
std::string AuxPool::debug_text_locked() const {
  std::string available, used, ids;
  for (auto i : available_)
    available += (available.empty() ? "" : ", ") + std::to_string(i);
  for (const auto& [i, slot] : used_)
    used += fmt::format("{}{}: AuxWindowState {{ options: {}, id: {}, relative_position: "
                        "LogicalPosition {{ x: {}, y: {} }} }}",
                        used.empty() ? "" : ", ", i, aux_windows::debug_text(slot.options),
                        core::debug_quote(slot.id), number(slot.relative_position.x),
                        number(slot.relative_position.y));
  for (const auto& [id, i] : id_to_index_)
    ids += fmt::format("{}{}: {}", ids.empty() ? "" : ", ", core::debug_quote(id), i);
  return fmt::format("AuxWindowGlobalState {{ available_windows: {{{}}}, used_windows: {{{}}}, "
                     "id_to_index: {{{}}}, last_index_used: {} }}",
                     available, used, ids, last_index_used_);
}

} // namespace aux_windows
