/*
 * Joins the windowing backend to the program: it carries events out to pages and native listeners,
 * and brings page commands, page events, window events and tray actions back to the handlers and
 * hooks. The App registers itself as the backend's sink on construction and takes itself off on
 * destruction. Handlers and run hooks are read without a lock, so they must be in place before
 * run(). Native listeners, trusted origins and page listenings each have their own mutex, and
 * callbacks are called after it is released.
 */
#include "shell/app.hpp"

#include "core/log.hpp"
#include "shell/main_wait.hpp"

#include <cstdio>
#include <cstdlib>

namespace shell {

// Falls back to the window's own monitor when the backend lists none; the result is still empty if
// the window knows none either.
std::vector<Monitor> monitors_around(const Backend& backend, const Window& w) {
  auto all = backend.available_monitors();
  if (all.empty()) {
    if (auto m = w.current_monitor()) all.push_back(*m);
  }
  return all;
}

Responder::~Responder() = default;

bool Responder::answered() const {
  std::lock_guard lock(mutex_);
  return done_;
}

// The first answer wins and later ones are dropped, even if they come from another thread at the
// same moment.
void Responder::settle(bool ok, Json value) {
  {
    // Covers the flag alone. The sink runs after the release, so it may call answered() without
    // deadlock; answered() can thus be true while the sink is still at work.
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
  }
  if (sink_) sink_(ok, std::move(value));
}

App::App(std::unique_ptr<Backend> backend, std::shared_ptr<runtime::Runtime> runtime)
    : backend_(std::move(backend)), runtime_(std::move(runtime)) {
  backend_->set_sink(this);
}

App::~App() {
  // Detached while all members are still alive, so that the backend does not call into an App
  // whose parts are being destroyed.
  backend_->set_sink(nullptr);
}

void App::fatal(const std::string& text) {
  ORU_ERROR("oru-main", "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Flushed by hand because abort() runs no destructors and need not flush streams.
  std::fflush(stderr);
  std::abort();
}

// One failing window does not keep the event from the rest. If several fail, the error of the last
// one is returned.
Status App::deliver_all(const std::string& name, const std::string& payload_text) {
  Status result;
  for (const auto& label : window_labels()) {
    // A window that went away since the list was taken is not a failure of the emit.
    if (auto s = backend_->deliver(label, name, payload_text); !s.ok() && window(label)) result = s;
  }
  return result;
}

Status App::emit(const std::string& name, const Json& payload) {
  Status result = deliver_all(name, json_text(payload));
  // Native listeners are told even when a delivery failed. The empty source label and origin set a
  // native event apart from a page's, for which page_event() fills them in.
  notify_listeners(Event{name, payload, {}, {}});
  return result;
}

Status App::emit_text(const std::string& name, const std::string& payload_text) {
  // Parsed without exceptions, and before anything is sent, so invalid text reaches nobody. The
  // parsed value serves the native listeners, while the windows get the text untouched.
  Json payload = Json::parse(payload_text, nullptr, false);
  if (payload.is_discarded()) return core::err("the payload of " + name + " is not JSON");
  Status result = deliver_all(name, payload_text);
  notify_listeners(Event{name, std::move(payload), {}, {}});
  return result;
}

// Goes to the one window's page; native listeners of the same name do not hear it.
Status App::emit_to(const std::string& label, const std::string& name, const Json& payload) {
  if (!window(label)) return core::err("window not found: " + label);
  return backend_->deliver(label, name, json_text(payload));
}

ListenerId App::listen(const std::string& name, EventHandler handler) {
  std::lock_guard lock(listener_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(name, std::move(handler)));
  return id;
}

// An event already being handed out works on a copy of the handlers, so this handler may still be
// called once after unlisten() returns.
void App::unlisten(ListenerId id) {
  std::lock_guard lock(listener_mutex_);
  listeners_.erase(id);
}

void App::notify_listeners(const Event& event) {
  // Copied so that handlers run without the lock and may themselves call listen() or unlisten().
  // The map is ordered by id, so they run in the order they were added.
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(listener_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event.name) handlers.push_back(entry.second);
  }
  for (const auto& h : handlers)
    h(event);
}

Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  if (window(config.label))
    return core::err("a window with label " + config.label + " already exists");
  return backend_->create_window(config);
}

std::shared_ptr<Window> App::window(const std::string& label) const {
  return backend_->window(label);
}

std::vector<std::string> App::window_labels() const {
  return backend_->window_labels();
}

void App::set_trusted_origins(std::vector<std::string> origins) {
  std::lock_guard lock(origin_mutex_);
  trusted_origins_ = std::move(origins);
}

// An exact text comparison: a trailing slash makes a different origin, and with an empty list
// nothing is trusted.
bool App::origin_trusted(const std::string& origin) const {
  std::lock_guard lock(origin_mutex_);
  for (const auto& o : trusted_origins_)
    if (o == origin) return true;
  return false;
}

int App::run() {
  // The set-up hook runs inside the loop's start and before Ready, so run hooks see Ready only
  // after a set-up that succeeded; fatal() does not return.
  const int code = backend_->run([this] {
    if (setup_hook_) {
      if (auto s = setup_hook_(*this); !s.ok()) fatal("Failed to setup app: " + s.error());
    }
    run_event(RunEvent{RunEvent::Kind::Ready});
  });
  // However the loop ended: the tasks still running give up what waits for it.
  exiting_ = true;
  return code;
}

void App::run_event(const RunEvent& event) const {
  for (const auto& hook : run_hooks_)
    hook(event);
}

void App::exit(int code) {
  begin_end();
  // Set before the hooks run, so that work they wait on can already see exiting() and give up.
  exiting_ = true;
  if (!run_hooks_.empty()) {
    RunEvent e{RunEvent::Kind::ExitRequested};
    e.exit_code = code;
    // The event is captured by value, so the closure does not depend on this frame. A failure is
    // just logged: the loop must end even if the hooks could not run.
    if (auto ran = run_on_main([this, e] { run_event(e); }); !ran)
      ORU_WARN("oru-main", "exit request: {}", ran.error());
  }
  backend_->exit(code);
}

Status App::run_on_main(std::function<void()> fn) {
  return wait_on_main<Status>(
      backend_->on_main_thread(),
      [this](std::function<void()> work) {
        backend_->post(std::move(work));
        return true;
      },
      [] { return true; },
      [fn = std::move(fn)]() -> Status {
        // `fn` returns nothing, so having run counts as success; an error the caller sees comes
        // from the wait.
        fn();
        return {};
      });
}

void App::on_invoke(Invocation inv) {
  // Comes before the command is looked at, so it holds for plugin commands and the program's own
  // alike.
  if (!origin_trusted(inv.origin)) {
    ORU_WARN("oru-main", "refused command {} from untrusted origin {}", inv.command, inv.origin);
    inv.responder->answer(
        core::err("Command " + inv.command + " not allowed from origin " + inv.origin));
    return;
  }
  // True only for a prefix, as the search may start at position 0 alone. A plugin command never
  // falls through to the program's handler, even when no plugin handler is set.
  if (inv.command.rfind("plugin:", 0) == 0) {
    if (plugin_handler_) {
      plugin_handler_(std::move(inv));
      return;
    }
  } else if (invoke_handler_) {
    // Kept aside because the handler is given the invocation to move from, and `inv` may be empty
    // by the time it returns false.
    auto responder = inv.responder;
    std::string name = inv.command;
    if (invoke_handler_(std::move(inv))) return;
    responder->answer(core::err("Command " + name + " not found"));
    return;
  }
  // Reached when no handler of the command's kind is set; `inv` has not been moved from on this
  // path.
  inv.responder->answer(core::err("Command " + inv.command + " not found"));
}

void App::page_event(PageEventKey, const std::string& source_label, const std::string& origin,
                     const std::string& name, Json payload, std::optional<std::string> target) {
  // Made first, because the payload is moved into the listeners' event at the end.
  const std::string text = json_text(payload);
  // A targeted event stops here, and is dropped without an error if its window is gone. Otherwise
  // each window gets it, the sender's included.
  if (target) {
    if (window(*target)) (void)backend_->deliver(*target, name, text);
    return;
  }
  for (const auto& label : window_labels())
    (void)backend_->deliver(label, name, text);
  notify_listeners(Event{name, std::move(payload), source_label, origin});
}

void App::add_page_listening_hook(std::function<void(const PageListening&)> hook) {
  std::lock_guard lock(page_listen_mutex_);
  page_listen_hooks_.push_back(std::move(hook));
}

bool App::page_listens(const std::string& label, const std::string& event) const {
  std::lock_guard lock(page_listen_mutex_);
  auto w = page_listens_.find(label);
  // A name is in the map only while its count is at least 1, so presence is enough.
  return w != page_listens_.end() && w->second.events.contains(event);
}

// Counts listens per event and reports just the first and the last. Two listens for "x" give
// counts 1 and 2 and one report; two unlistens give 1 and 0 and again one report, at 0.
void App::page_listen(PageEventKey, const std::string& label, const std::string& origin,
                      const std::string& event, bool listening, const std::string& document) {
  // Gathered under the lock and reported after it, so a hook may call page_listens(). The old
  // document's endings come ahead of the new one's first listening.
  std::vector<PageListening> changes;
  {
    std::lock_guard lock(page_listen_mutex_);
    auto& page = page_listens_[label];
    if (page.document != document) {
      // The old document's unlisten comes after its end: nothing of it is left to end.
      if (!listening) return;
      // One ending for each event, whatever its count: the handlers all went with the document.
      for (const auto& [name, count] : page.events)
        changes.push_back({label, "", name, false, true});
      page.events.clear();
      page.document = document;
    }
    auto& events = page.events;
    if (listening) {
      if (events[event]++ == 0) changes.push_back({label, origin, event, true});
    } else if (auto it = events.find(event); it != events.end() && --it->second == 0) {
      // An unlisten without its listen changes nothing.
      events.erase(it);
      changes.push_back({label, origin, event, false});
    }
  }
  for (const auto& change : changes)
    report_listening(change);
}

void App::report_listening(const PageListening& change) {
  std::vector<std::function<void(const PageListening&)>> hooks;
  {
    std::lock_guard lock(page_listen_mutex_);
    hooks = page_listen_hooks_;
  }
  for (const auto& hook : hooks)
    hook(change);
}

// Erases the entry before reporting, so a second call for the same label, as when a document goes
// and then its window, finds nothing and reports nothing twice.
void App::end_page_listens(const std::string& label) {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(page_listen_mutex_);
    if (auto w = page_listens_.find(label); w != page_listens_.end()) {
      for (const auto& [name, count] : w->second.events)
        ended.push_back(name);
      page_listens_.erase(w);
    }
  }
  for (const auto& name : ended)
    report_listening({label, "", name, false, true});
}

void App::on_document_gone(const std::string& label) {
  end_page_listens(label);
}

void App::on_window_event(const std::string& label, const WindowEvent& event) {
  // Done before the run hooks hear of the event, so that they find the destroyed window listening
  // for nothing.
  if (event.kind == WindowEvent::Kind::Destroyed) end_page_listens(label);
  RunEvent e{RunEvent::Kind::Window};
  e.label = label;
  e.window = event;
  run_event(e);
}

// Every hook gets every item's id and must pick out its own; none can stop the rest from being
// called.
void App::on_tray_menu(const std::string& item_id) {
  for (const auto& hook : tray_menu_hooks_)
    hook(item_id);
}

void App::on_tray_click() {
  for (const auto& hook : tray_click_hooks_)
    hook();
}

} // namespace shell
