/*
 * Keeps windows, tray, dialogs and clipboard as plain in-memory state and records what was asked
 * of them, so that a test can read it back. run() takes work from one queue in order; the sink is
 * called from that posted work, except when page_emit() runs its command in place. Each window
 * guards its state with its own mutex and the backend guards its maps, queue and records with
 * another. The backend may take a window's mutex while holding its own, so a window must release
 * its mutex before calling back into the backend. Changes that a waiter may look for are followed
 * by a notify on the one condition variable.
 */
#include "shell/fake/fake_backend.hpp"

#include "shell/geometry.hpp"
#include "shell/main_wait.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace shell::fake {

FakeWindow::FakeWindow(FakeBackend& backend, WindowConfig config)
    : backend_(backend), config_(std::move(config)), url_(config_.url), visible_(config_.visible) {
  // The configured size is multiplied by the monitor's scale and rounded: a width of 801 at 1.5 is
  // 1201.5 and becomes 1202. The position is taken as given, unscaled. A later change of the
  // monitor's scale does not resize the window.
  double scale = backend.monitor.scale_factor;
  size_ = {static_cast<int>(std::lround(config_.width * scale)),
           static_cast<int>(std::lround(config_.height * scale))};
  if (config_.position) position_ = *config_.position;
}

// The caller must hold mutex_. A closed window reports that first, even when an error was also set
// with fail_with().
Status FakeWindow::check() const {
  if (closed_) return core::err("window closed: " + config_.label);
  if (!fail_.empty()) return core::err(fail_);
  return {};
}

// The body runs under the window's mutex and only when check() passes, so a failing call changes
// and records nothing. The macro takes one argument: a comma in the body must stand inside
// parentheses. The body must not call a backend method that takes the backend's mutex.
#define FAKE_OP(body)                                                                              \
  std::lock_guard lock(mutex_);                                                                    \
  if (auto s = check(); !s.ok()) return s;                                                         \
  body;                                                                                            \
  return {}

// Does not go through check(), so the address can still be read after the window closed or while
// it is set to fail.
std::string FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}
Status FakeWindow::show() {
  // Showing also ends the minimized state, and is recorded in the order of the other presentation
  // calls; hide() leaves no record.
  FAKE_OP(visible_ = true; minimized_ = false; presentation_calls_.push_back("show"));
}
Status FakeWindow::hide() {
  FAKE_OP(visible_ = false);
}
Status FakeWindow::set_focus() {
  FAKE_OP(focused_ = true; presentation_calls_.push_back("set_focus"));
}
// Each makes the page a new document, as a real page's reload or navigation does.
Status FakeWindow::reload() {
  {
    std::lock_guard lock(mutex_);
    if (auto s = check(); !s.ok()) return s;
    ++reloads_;
  }
  // Called after the inner block has released the window's mutex. The backend takes its own mutex
  // here, and elsewhere it holds that one while asking a window whether it is closed; keeping this
  // lock would reverse the order and could deadlock.
  backend_.document_replaced(config_.label);
  return {};
}
Status FakeWindow::navigate(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (auto s = check(); !s.ok()) return s;
    url_ = url;
    // As the engine's URL parser gives it: the scheme in lower case.
    if (auto colon = url_.find(':'); colon != std::string::npos)
      std::transform(url_.begin(), url_.begin() + static_cast<std::ptrdiff_t>(colon), url_.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  backend_.document_replaced(config_.label);
  return {};
}
Status FakeWindow::close() {
  {

    std::lock_guard lock(mutex_);
    if (auto s = check(); !s.ok()) return s;
    // Set before the backend is told, so that a waiter woken by window_closed() already sees the
    // window as closed. A second close() fails in check() and reports nothing more to the sink.
    closed_ = true;
  }
  backend_.window_closed(config_.label);
  return {};
}
Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return visible_;
}
Result<bool> FakeWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return focused_;
}
Result<bool> FakeWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return minimized_;
}
Result<bool> FakeWindow::is_maximized() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return maximized_;
}
Status FakeWindow::set_title(const std::string& title) {
  FAKE_OP(config_.title = title);
}
Result<std::string> FakeWindow::title() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return config_.title;
}
Status FakeWindow::set_size(PhysicalSize size) {
  // A refused size leaves both the old size and the record untouched; an accepted one is recorded
  // like "size 800x600".
  FAKE_OP(ORU_TRY(check_window_size(size)); size_ = size; geometry_calls_.push_back(
      "size " + std::to_string(size.width) + "x" + std::to_string(size.height)));
}
Status FakeWindow::set_min_size(std::optional<PhysicalSize> size) {
  FAKE_OP(if (size) ORU_TRY(check_window_size(*size)); min_size_ = size);
}
Status FakeWindow::set_position(PhysicalPosition position) {
  // Checked against the backend's single monitor with the window's present size, so the result can
  // depend on an earlier set_size().
  FAKE_OP(ORU_TRY(check_window_position(position, size_, {backend_.monitor})); position_ = position;
          geometry_calls_.push_back("position " + std::to_string(position.x) + "," +
                                    std::to_string(position.y)));
}
Result<PhysicalSize> FakeWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return size_;
}
Result<PhysicalSize> FakeWindow::outer_size() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  // The frame adds to the outer size alone; inner_position() and outer_position() give the same
  // point whatever the frame is.
  return PhysicalSize{size_.width + frame_.width, size_.height + frame_.height};
}
void FakeWindow::set_frame(PhysicalSize frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}
Result<PhysicalPosition> FakeWindow::inner_position() const {
  return outer_position();
}
Result<PhysicalPosition> FakeWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return position_;
}
Result<double> FakeWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return backend_.monitor.scale_factor;
}
Result<Monitor> FakeWindow::current_monitor() const {
  std::lock_guard lock(mutex_);
  ORU_TRY(check());
  return backend_.monitor;
}
Status FakeWindow::maximize() {
  FAKE_OP(maximized_ = true);
}
Status FakeWindow::unmaximize() {
  FAKE_OP(maximized_ = false);
}
Status FakeWindow::minimize() {
  FAKE_OP(minimized_ = true);
}
Status FakeWindow::unminimize() {
  FAKE_OP(minimized_ = false; presentation_calls_.push_back("unminimize"));
}
Status FakeWindow::start_dragging() {
  FAKE_OP((void)0);
}
Status FakeWindow::set_always_on_top(bool on) {
  FAKE_OP(config_.always_on_top = on);
}
Status FakeWindow::open_devtools() {
  FAKE_OP((void)0);
}
Status FakeWindow::set_visible_on_all_workspaces(bool on) {
  FAKE_OP(config_.all_workspaces = on;
          presentation_calls_.push_back(on ? "all_workspaces" : "one_workspace"));
}
Status FakeWindow::set_shadow(bool on) {
  FAKE_OP(presentation_calls_.push_back(on ? "shadow" : "no_shadow"));
}
Status FakeWindow::request_attention() {
  FAKE_OP(presentation_calls_.push_back("request_attention"));
}
#undef FAKE_OP

int FakeWindow::reloads() const {
  std::lock_guard lock(mutex_);
  return reloads_;
}
bool FakeWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::vector<std::string> FakeWindow::presentation_calls() const {
  std::lock_guard lock(mutex_);
  return presentation_calls_;
}
std::vector<std::string> FakeWindow::geometry_calls() const {
  std::lock_guard lock(mutex_);
  return geometry_calls_;
}
// The error is answered by every later call that goes through check(), until an empty text is set.
void FakeWindow::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}

FakeBackend::FakeBackend() {
  monitor = Monitor{"fake", {0, 0}, {1920, 1080}, 1.0};
}

FakeBackend::~FakeBackend() {
  // A std::thread destroyed while joinable ends the program, and the loop uses this object, so it
  // is stopped and joined first. An exit code set earlier is kept.
  if (loop_thread_.joinable()) stop(0);
}

int FakeBackend::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before on_ready runs, so on_main_thread() is already true inside it.
    main_id_ = std::this_thread::get_id();
  }
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty() || quit_; });
      // Quitting alone does not end the loop: work queued before exit() still runs, and only an
      // empty queue breaks out.
      if (queue_.empty() && quit_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so the work can post more, create windows or call exit(). The
    // notify afterwards lets waiters look again at whatever the work changed.
    fn();
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void FakeBackend::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(3) followed by stop(0) still gives 3.
    if (!exit_code_) exit_code_ = code;
    quit_ = true;
  }
  cv_.notify_all();
}

void FakeBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Once exit() was called new work is dropped silently, including what the remaining queued
    // work posts.
    if (quit_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool FakeBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_id_;
}

std::size_t FakeBackend::queued() const {
  std::lock_guard lock(mutex_);
  // Work that is running was already taken off the queue and is not counted.
  return queue_.size();
}

Result<std::shared_ptr<Window>> FakeBackend::create_window(const WindowConfig& config) {
  // With create_on_main_ set, a call from another thread is handed to the loop and waited for. The
  // queued work calls this method again, now on the main thread, and so falls through to the
  // direct creation below.
  if (create_on_main_ && !on_main_thread()) {
    using R = Result<std::shared_ptr<Window>>;
    return wait_on_main<R>(
        false,
        [this](std::function<void()> work) {
          // Queues by hand because post() does not tell whether it took the work; false says that
          // the loop is quitting and the work was not queued.
          std::lock_guard lock(mutex_);
          if (quit_) return false;
          queue_.push_back(std::move(work));
          cv_.notify_all();
          return true;
        },
        [this] {
          std::lock_guard lock(mutex_);
          return !quit_;
        },
        std::function<R()>([this, config] { return create_window(config); }), std::nullopt);
  }
  std::lock_guard lock(mutex_);
  if (!create_error_.empty()) return core::err(create_error_);
  auto w = std::make_shared<FakeWindow>(*this, config);
  // A label used again points to the newest window, while created_ keeps an entry for each
  // creation.
  windows_[config.label] = w;
  created_.push_back(config.label);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakeBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // Closed windows stay in the map and are filtered out here; fake_window() returns them too, so
  // that a test can still inspect them.
  if (it == windows_.end() || it->second->closed()) return nullptr;
  return it->second;
}

std::vector<std::string> FakeBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_)
    if (!w->closed()) labels.push_back(label);
  return labels;
}

void FakeBackend::fail_deliveries(std::string error) {
  std::lock_guard lock(mutex_);
  deliver_error_ = std::move(error);
}

void FakeBackend::before_delivery(DeliveryHook hook) {
  std::lock_guard lock(mutex_);
  // Held by shared pointer so that a delivery already using the hook keeps it alive while another
  // thread replaces it. An empty hook removes the present one.
  before_delivery_ = hook ? std::make_shared<const DeliveryHook>(std::move(hook)) : nullptr;
}

Status FakeBackend::deliver(const std::string& label, const std::string& name,
                            const std::string& payload_text) {
  // Parsed without exceptions: text that is not JSON gives a discarded value, which becomes an
  // error before the hook or the window is looked at.
  Json payload = Json::parse(payload_text, nullptr, false);
  if (payload.is_discarded()) return core::err("the payload of " + name + " is not JSON");
  std::shared_ptr<const DeliveryHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_delivery_;
  }
  // Runs with no lock held, so the hook may call the backend. The window is looked up only
  // afterwards: if the hook closes it, the delivery fails with "window not found".
  if (hook) (*hook)(label, name, payload);
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->closed())
      return core::err("window not found: " + label);
    if (!deliver_error_.empty()) return core::err(deliver_error_);
    // Keeps the original text beside the parsed value, so that a test can also check the exact
    // text, such as the order of its keys.
    delivered_[label].push_back({name, std::move(payload), payload_text});
  }
  cv_.notify_all();
  return {};
}

Status FakeBackend::set_tray(const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  tray_icon_set_ = true;
  return {};
}

Status FakeBackend::set_tray_menu(const std::vector<TrayMenuItem>& items) {
  std::lock_guard lock(mutex_);
  if (!tray_menu_error_.empty()) return core::err(tray_menu_error_);
  tray_menu_ = items;
  // Counts only menus that were accepted; tray_visible() needs at least one of them as well as an
  // icon.
  ++tray_menus_set_;
  return {};
}

std::optional<std::string> FakeBackend::message_dialog(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(dialog);
  return dialog_answer_;
}

std::optional<std::filesystem::path> FakeBackend::save_dialog(const SaveDialog& dialog) {
  std::lock_guard lock(mutex_);
  save_dialogs_.push_back(dialog);
  return save_answer_;
}

std::vector<SaveDialog> FakeBackend::save_dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return save_dialogs_;
}

Status FakeBackend::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return {};
}

Status FakeBackend::open_external(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

// Returns only when on_ready has finished on the loop's thread. That wait also keeps `started`,
// which the thread uses by reference, alive until it is set.
void FakeBackend::start(std::function<void()> on_ready) {
  std::promise<void> started;
  auto f = started.get_future();
  loop_thread_ = std::thread([this, on_ready = std::move(on_ready), &started]() mutable {
    bool signalled = false;
    run([&] {
      if (on_ready) on_ready();
      started.set_value();
      signalled = true;
    });
    if (!signalled) started.set_value();
  });
  f.wait();
}

int FakeBackend::stop(int code) {
  exit(code);
  return wait_exit();
}

int FakeBackend::wait_exit() {
  // Blocks until some call to exit() ends the loop. With no thread to join it returns at once,
  // with 0 if no code was set.
  if (loop_thread_.joinable()) loop_thread_.join();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

std::optional<int> FakeBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// The origin of a URL is scheme://host[:port]; the fake passes a given one through.
std::string FakeBackend::origin_of(const std::string& label,
                                   const std::optional<std::string>& origin) const {
  if (origin) return *origin;
  auto w = fake_window(label);
  if (!w) return {};
  auto url = w->url();
  auto p = url.find("://");
  auto end = p == std::string::npos ? std::string::npos : url.find('/', p + 3);
  return end == std::string::npos ? url : url.substr(0, end);
}

std::future<std::pair<bool, Json>> FakeBackend::invoke(const std::string& label,
                                                       const std::string& command,
                                                       std::optional<Json> payload,
                                                       std::optional<std::string> origin) {
  // Shared because posted work is a std::function, which must be copyable, and a promise is not.
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = promise->get_future();
  auto responder = std::make_shared<Responder>([promise](bool ok, Json value) {
    promise->set_value({ok, std::move(value)});
  });
  post([this, label, command, payload = std::move(payload), origin, responder]() mutable {
    // Built on the loop, so the origin comes from the window's address when the command runs, not
    // when invoke() was called.
    Invocation inv{command, std::move(payload), label, origin_of(label, origin), responder};
    if (sink_) sink_->on_invoke(std::move(inv));
  });
  return future;
}

std::pair<bool, Json> FakeBackend::page_emit(const std::string& label, const std::string& name,
                                             Json payload, std::optional<std::string> target,
                                             std::optional<std::string> origin) {
  Json args{{"event", name}, {"payload", std::move(payload)}};
  if (target) args["target"] = *target;
  const std::string command = target ? "plugin:event|emit_to" : "plugin:event|emit";
  bool looping;
  {
    std::lock_guard lock(mutex_);
    // No loop counts as running before run() has set main_id_ or once exit() was called.
    looping = main_id_ != std::thread::id() && !quit_;
  }
  if (looping && !on_main_thread()) return invoke(label, command, std::move(args), origin).get();
  // On the loop itself, or with no loop running (a fixture that never starts one), the command
  // runs here: waiting for the loop would never end.
  auto answer = std::make_shared<std::pair<bool, Json>>(false, Json("unanswered"));
  auto responder = std::make_shared<Responder>([answer](bool ok, Json value) {
    *answer = {ok, std::move(value)};
  });
  if (sink_)
    sink_->on_invoke(
        Invocation{command, std::move(args), label, origin_of(label, origin), responder});
  return *answer;
}

void FakeBackend::request_close(const std::string& label) {
  post([this, label] {
    // The sink hears of the request first and may close the window itself, in which case the
    // second step is skipped. Destroyed is posted by the close and so arrives in a later turn of
    // the loop.
    if (sink_) sink_->on_window_event(label, WindowEvent{WindowEvent::Kind::CloseRequested});
    if (auto w = fake_window(label); w && !w->closed()) (void)w->close();
  });
}

void FakeBackend::user_moved(const std::string& label, PhysicalPosition position) {
  post([this, label, position] {
    // Goes through the same setter as the program's own moves, so an accepted one also appears in
    // geometry_calls().
    if (auto w = fake_window(label)) (void)w->set_position(position);
    WindowEvent e{WindowEvent::Kind::Moved};
    e.position = position;
    if (sink_) sink_->on_window_event(label, e);
  });
}

void FakeBackend::user_resized(const std::string& label, PhysicalSize size) {
  post([this, label, size] {
    if (auto w = fake_window(label)) (void)w->set_size(size);
    WindowEvent e{WindowEvent::Kind::Resized};
    e.size = size;
    if (sink_) sink_->on_window_event(label, e);
  });
}

void FakeBackend::click_tray(const std::string& item_id) {
  post([this, item_id] {
    if (sink_) sink_->on_tray_menu(item_id);
  });
}

void FakeBackend::drain() {
  std::promise<void> done;
  auto f = done.get_future();
  // The queue runs in order, so this marker runs after everything queued before it. Work that
  // those items post in turn, such as the Destroyed event of a close, can land behind the marker
  // and need another drain().
  post([&] { done.set_value(); });
  if (exit_code()) return;
  f.wait_for(std::chrono::seconds(10));
}

void FakeBackend::window_closed(const std::string& label) {
  // Wakes wait_closed: the lock orders the window's flag before a waiter's look at it.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
  // Destroyed is reported from the main thread, as a real backend would.
  post([this, label] {
    if (sink_) sink_->on_window_event(label, WindowEvent{WindowEvent::Kind::Destroyed});
  });
}

void FakeBackend::document_replaced(const std::string& label) {
  // Posted rather than called, so the sink is not entered from inside reload() or navigate() on
  // the caller's stack.
  post([this, label] {
    if (sink_) sink_->on_document_gone(label);
  });
}

std::vector<Delivered> FakeBackend::delivered(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = delivered_.find(label);
  return it == delivered_.end() ? std::vector<Delivered>{} : it->second;
}

void FakeBackend::clear_delivered() {
  std::lock_guard lock(mutex_);
  delivered_.clear();
}

std::vector<Delivered> FakeBackend::delivered_named(const std::string& label,
                                                    const std::string& name) const {
  std::vector<Delivered> out;
  // Walks a copy taken by delivered(), so the mutex is not held while filtering.
  for (auto& d : delivered(label))
    if (d.name == name) out.push_back(d);
  return out;
}

bool FakeBackend::wait_delivered(const std::string& label, const std::string& name,
                                 std::chrono::milliseconds timeout) const {
  // Deliveries made before the call count as well; clear_delivered() first if only new ones
  // matter.
  return wait_deliveries(
      label,
      [&](const std::vector<Delivered>& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const Delivered& d) { return d.name == name; });
      },
      timeout);
}

bool FakeBackend::wait_deliveries(const std::string& label,
                                  const std::function<bool(const std::vector<Delivered>&)>& done,
                                  std::chrono::milliseconds timeout) const {
  static const std::vector<Delivered> none;
  std::unique_lock lock(mutex_);
  // `done` is called with the backend's mutex held, once at the start and again after each
  // wake-up, so it should only read the list it is given. A label with no deliveries yet is shown
  // as an empty list. The result is what `done` last said, false on a timeout.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = delivered_.find(label);
    return done(it == delivered_.end() ? none : it->second);
  });
}

void FakeBackend::answer_launch(const std::string& label, const LaunchNotice& launch) {
  auto w = fake_window(label);
  if (!w) return;
  // fake_window() has released the backend's mutex by now. There is no check(), so the launch is
  // recorded even on a closed window.
  std::lock_guard lock(w->mutex_);
  w->presentation_calls_.push_back("answer_launch " + launch.startup_id + " " +
                                   launch.activation_token);
}

std::shared_ptr<FakeWindow> FakeBackend::fake_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

bool FakeBackend::wait_closed(const std::string& label, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = windows_.find(label);
    // A label that was never created does not count as closed, so waiting for one lasts until the
    // timeout.
    return it != windows_.end() && it->second->closed();
  });
}

std::vector<std::string> FakeBackend::created_labels() const {
  std::lock_guard lock(mutex_);
  return created_;
}
std::vector<TrayMenuItem> FakeBackend::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_menu_;
}
bool FakeBackend::tray_visible() const {
  std::lock_guard lock(mutex_);
  return tray_icon_set_ && tray_menus_set_ > 0;
}
std::size_t FakeBackend::tray_menus_set() const {
  std::lock_guard lock(mutex_);
  return tray_menus_set_;
}
void FakeBackend::fail_tray_menu(std::string error) {
  std::lock_guard lock(mutex_);
  tray_menu_error_ = std::move(error);
}
std::vector<std::string> FakeBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::string FakeBackend::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}
std::vector<MessageDialog> FakeBackend::dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

} // namespace shell::fake
