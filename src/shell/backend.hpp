#pragma once
// What a windowing backend provides to `shell::App`. The Qt backend (shell/qt) is the real one;
// the fake backend (shell/fake) runs everything in-process with no display, for fast tests.
#include "shell/window.hpp"

namespace shell {

// The backend's calls into the application. Called on the main thread.
class BackendSink {
public:
  virtual ~BackendSink() = default;
  virtual void on_invoke(Invocation invocation) = 0;
  // A page's events come as the command "plugin:event|emit" (or emit_to) through on_invoke, so
  // the access-control list sees each one; there is no other way in.
  virtual void on_window_event(const std::string& label, const WindowEvent& event) = 0;
  // The window's page has a new document (it reloaded or navigated to another one; a change of
  // its address within the document is none), or its page's process ended: what the old
  // document listened for ended with it, whether or not the new one ever listens.
  virtual void on_document_gone(const std::string& label) = 0;
  virtual void on_tray_menu(const std::string& item_id) = 0;
  virtual void on_tray_click() = 0;
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual void set_sink(BackendSink* sink) = 0;
  // Runs the event loop on the calling (main) thread; `on_ready` runs once, first.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void exit(int code) = 0;
  // Queues `fn` on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The backend is the one registry of windows: a window exists from the moment its creation
  // begins until it is torn down, whatever a caller waiting for the creation saw. Any thread.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Delivers an event to one window's page, its payload as JSON text that is sent as it is (so
  // its keys keep their order). An error when the window is gone.
  virtual Status deliver(const std::string& label, const std::string& name,
                         const std::string& payload_text) = 0;

  virtual Status set_tray(const std::string& icon_png_path, const std::string& tooltip) = 0;
  virtual Status set_tray_menu(const std::vector<TrayMenuItem>& items) = 0;
  virtual bool tray_available() const = 0;
  // Every monitor, the primary first; empty when the backend cannot list them.
  virtual std::vector<Monitor> available_monitors() const { return {}; }
  // A later launch was answered by raising window `label`: the raise becomes the launch's own
  // (its time is the click that started it) and its start-up feedback ends. Any thread; does
  // nothing where the window system has neither.
  virtual void answer_launch(const std::string& label, const LaunchNotice& launch) {
    (void)label;
    (void)launch;
  }

  // Blocking dialogs; the answer is the chosen button's text, or nothing when dismissed.
  virtual std::optional<std::string> message_dialog(const MessageDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> save_dialog(const SaveDialog& dialog) = 0;
  virtual Status write_clipboard_text(const std::string& text) = 0;
  virtual Status open_external(const std::string& url) = 0;
};

// Every monitor; `w`'s own when the backend cannot list them; none when neither is known.
std::vector<Monitor> monitors_around(const Backend& backend, const Window& w);

} // namespace shell
