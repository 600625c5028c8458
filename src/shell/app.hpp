#pragma once
// The application handle: the program it runs, events to and from web content, windows by
// label, the run time, and exit. Subsystems never touch Qt, nor take this handle: each is handed
// ports, built over it by one adapter next to the subsystem's Ports.
#include "runtime/runtime.hpp"
#include "shell/backend.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace shell {

using ListenerId = std::uint64_t;
using EventHandler = std::function<void(const Event&)>;
// Returns false when the command is not one of its own (the shell then answers "not found").
using InvokeHandler = std::function<bool(Invocation&&)>;
// Plugin commands ("plugin:<name>|<cmd>") go here after the origin check; see shell/plugins.hpp.
using PluginHandler = std::function<void(Invocation&&)>;

namespace plugins {
struct EventPlugin;
}

// Only the event plugin makes one, after the access-control check: a page's event reaches windows
// and native listeners by that path alone.
class PageEventKey {
  PageEventKey() = default;
  friend struct plugins::EventPlugin;
};

// What runs on the shell: the object its composition root made, handed to the App once before
// run() and held until the App goes, so that whatever the hooks hold of it lives as long as the
// App. The shell never looks inside, and nothing looks the program up.
class Program {
public:
  virtual ~Program() = default;
};

class App final : public BackendSink {
public:
  App(std::unique_ptr<Backend> backend, std::shared_ptr<runtime::Runtime> runtime);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The program, set once by the composition root before run(); null before.
  void set_program(std::shared_ptr<Program> program) { program_ = std::move(program); }

  // Events to web content (and to native listeners of the same name).
  Status emit(const std::string& name, const Json& payload);
  Status emit_to(const std::string& label, const std::string& name, const Json& payload);
  // The same with the payload as JSON text, sent as written: for payloads whose key order is part
  // of what the page is sent. The text must be valid JSON.
  Status emit_text(const std::string& name, const std::string& payload_text);
  // Native listeners. Handlers run on the main thread for page events, on the emitter's
  // thread for native emits; they must only hand work on.
  ListenerId listen(const std::string& name, EventHandler handler);
  void unlisten(ListenerId id);

  // Windows. Safe from any thread.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  std::shared_ptr<Window> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;

  runtime::Runtime& runtime() { return *runtime_; }
  std::shared_ptr<runtime::Runtime> runtime_ptr() { return runtime_; }
  Backend& backend() { return *backend_; }
  // The run time's spawn and after in the shape the parts' ports take them; they reach the run
  // time through the app, so they hold nothing and last as long as the app.
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) { runtime_->spawn(std::move(task)); };
  }
  std::function<void(std::chrono::milliseconds, std::function<void()>)> timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> task) {
      runtime_->after(delay, std::move(task));
    };
  }
  // The same for the UI thread: a step on its next turn, or at once when already on it.
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> step) { backend_->post(std::move(step)); };
  }
  std::function<void(std::function<void()>)> ui_runner() {
    return [this](std::function<void()> step) {
      if (backend_->on_main_thread())
        step();
      else
        backend_->post(std::move(step));
    };
  }

  // Handlers, one each, set before run(): the set-up, and the commands (the program's own and
  // the plugins'), which one handler answers.
  void set_setup_hook(std::function<Status(App&)> hook) { setup_hook_ = std::move(hook); }
  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void set_plugin_handler(PluginHandler handler) { plugin_handler_ = std::move(handler); }
  // Hooks, any number, added before run() and called in the order added. A window's events
  // arrive as run events of kind Window, by this road alone.
  void add_run_event_hook(std::function<void(const RunEvent&)> hook) {
    run_hooks_.push_back(std::move(hook));
  }
  void add_tray_hooks(std::function<void(const std::string&)> on_menu,
                      std::function<void()> on_click) {
    tray_menu_hooks_.push_back(std::move(on_menu));
    tray_click_hooks_.push_back(std::move(on_click));
  }
  // Origins whose content may invoke anything at all; everything else is refused.
  void set_trusted_origins(std::vector<std::string> origins);
  bool origin_trusted(const std::string& origin) const;

  // Runs the event loop until exit; returns the exit code. A failing set-up hook is fatal.
  int run();
  // Begins the end (begin_end()), then ends the event loop with `code`.
  void exit(int code);
  // Every way out calls this first, on its own thread, before any of its work (exit() does):
  // the end hook runs there and must return at once (it starts the end's bound). Set the hook
  // before run().
  void begin_end() const {
    if (end_hook_) end_hook_();
  }
  void set_end_hook(std::function<void()> hook) { end_hook_ = std::move(hook); }
  // True once exit() was called or the event loop has ended.
  bool exiting() const { return exiting_; }
  // Runs `fn` on the main thread and waits for it (inline when already there), at most
  // kMainDeadline (shell/main_wait.hpp); an error when it did not run.
  Status run_on_main(std::function<void()> fn);

  [[noreturn]] static void fatal(const std::string& text);

  // A page's event that passed the check: to every window and the native listeners, or to the
  // one window `target` (whose page alone hears it).
  void page_event(PageEventKey, const std::string& source_label, const std::string& origin,
                  const std::string& name, Json payload, std::optional<std::string> target);

  // Which events each window's page listens for, as its listen and unlisten calls say; a window
  // that goes away listens for nothing. Hooks run on the thread of the call (the main thread for
  // pages), when an event's first listening begins or its last one ends; they must only hand work
  // on. Each call names the page's document: a listen from a new document (the page reloaded or
  // navigated, and its handlers went with the old one) first ends everything the old document
  // listened for, and a late unlisten of the old document changes nothing. Whoever sends on a
  // listening must still check the window's page at that time.
  struct PageListening {
    std::string label;
    std::string origin;
    std::string event;
    bool listening = false;
    // The listening ended because its document went (a reload, a navigation, the window gone),
    // not by an unlisten.
    bool document_gone = false;
  };
  void add_page_listening_hook(std::function<void(const PageListening&)> hook);
  bool page_listens(const std::string& label, const std::string& event) const;
  void page_listen(PageEventKey, const std::string& label, const std::string& origin,
                   const std::string& event, bool listening, const std::string& document = {});

  // BackendSink
  void on_invoke(Invocation invocation) override;
  void on_window_event(const std::string& label, const WindowEvent& event) override;
  void on_document_gone(const std::string& label) override;
  void on_tray_menu(const std::string& item_id) override;
  void on_tray_click() override;

private:
  void notify_listeners(const Event& event);
  Status deliver_all(const std::string& name, const std::string& payload_text);

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<runtime::Runtime> runtime_;

  mutable std::mutex listener_mutex_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;

  void report_listening(const PageListening& change);
  // Ends what a window's page listened for, its document gone with the window or before it.
  void end_page_listens(const std::string& label);
  mutable std::mutex page_listen_mutex_; // a leaf: hooks run after it is released
  struct PageListens {
    std::string document;
    std::map<std::string, int> events; // event -> count
  };
  std::map<std::string, PageListens> page_listens_; // by label
  std::vector<std::function<void(const PageListening&)>> page_listen_hooks_;

  mutable std::mutex origin_mutex_;
  std::vector<std::string> trusted_origins_;

  void run_event(const RunEvent& event) const;

  std::function<Status(App&)> setup_hook_;
  InvokeHandler invoke_handler_;
  PluginHandler plugin_handler_;
  std::vector<std::function<void(const RunEvent&)>> run_hooks_;
  std::vector<std::function<void(const std::string&)>> tray_menu_hooks_;
  std::vector<std::function<void()>> tray_click_hooks_;
  std::atomic<bool> exiting_{false};
  std::function<void()> end_hook_;
  // Last: the program's parts hold the App's run time and backend by reference while they go.
  std::shared_ptr<Program> program_;
};

} // namespace shell
