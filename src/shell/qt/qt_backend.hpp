#pragma once
// The real windowing backend: Qt 6 Widgets with one WebEngine view per window. Only this folder
// includes Qt headers; this header stays Qt-free so that the program's entry point can build the
// backend without seeing Qt.
//
// Threading: construct, run() and destroy on the process's main thread (the one that owns the
// event loop). Every other call is safe from any thread; window operations run on the main thread
// and wait for the result at most 5 s.
#include "shell/asset.hpp"
#include "shell/backend.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace shell::qt {

// The Qt platform to run on when the user has not chosen one: "xcb" in a Wayland session that
// offers X11 (XWayland), since under Wayland the compositor places every window and this program's
// job is to place its windows; nullopt to leave Qt's own choice (QT_QPA_PLATFORM set, no Wayland,
// or no X server to reach). `env` reads one variable (nullptr when unset).
std::optional<std::string> platform_to_use(const std::function<const char*(const char*)>& env);

// Why no window could be shown, as one line for the user, when the program would run on X11 (no
// other platform chosen, no Wayland session to run on) and no X server answers at $DISPLAY;
// nullopt when one does, or when another platform will report for itself. Qt would abort there.
// Opens and closes one connection to the X server.
std::optional<std::string> display_problem(const std::function<const char*(const char*)>& env);

// Why the browser engine would refuse to start, as one line for the user: run as root (`root`)
// with its sandbox on, which it does not support. The sandbox counts as off when
// QTWEBENGINE_DISABLE_SANDBOX is set or QTWEBENGINE_CHROMIUM_FLAGS holds --no-sandbox; the
// program never turns it off itself. nullopt when the engine can start.
std::optional<std::string> sandbox_problem(const std::function<const char*(const char*)>& env,
                                           bool root);

struct QtBackendOptions {
  std::string app_id = "app.orupa";
  // The name tray hosts show for the icon (its title on the session bus).
  std::string app_name = "Orupa";
  // Serves app://local/<path>; gets the path as requested, query included ("/offline?x=1").
  // nullopt: not found. Called on the main thread.
  std::function<std::optional<shell::Asset>(const std::string& path)> assets;
  std::string tray_icon_path; // used when set_tray() gets no path
  // The program's icon (PNG, best 256 px) on every window; empty: the platform's default.
  std::span<const unsigned char> window_icon_png;
  // Opens a URL in the system browser; empty: the desktop's URL handler. Called on the main thread.
  std::function<bool(const std::string& url)> open_url;
  // The time for rate limits; empty: the steady clock. Called on the main thread.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class QtBackend final : public shell::Backend {
public:
  // Registers the local scheme and creates the process's one QApplication; at most once per
  // process (the browser engine cannot start twice). `argc` and `argv` must outlive the backend.
  QtBackend(int& argc, char** argv, QtBackendOptions options = {});
  ~QtBackend() override;
  QtBackend(const QtBackend&) = delete;
  QtBackend& operator=(const QtBackend&) = delete;

  void set_sink(BackendSink* sink) override;
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Status deliver(const std::string& label, const std::string& name,
                 const std::string& payload_text) override;

  Status set_tray(const std::string& icon_png_path, const std::string& tooltip) override;
  Status set_tray_menu(const std::vector<TrayMenuItem>& items) override;
  bool tray_available() const override;
  std::vector<Monitor> available_monitors() const override;
  void answer_launch(const std::string& label, const LaunchNotice& launch) override;

  std::optional<std::string> message_dialog(const MessageDialog& dialog) override;
  std::optional<std::filesystem::path> save_dialog(const SaveDialog& dialog) override;
  Status write_clipboard_text(const std::string& text) override;
  Status open_external(const std::string& url) override;

  // Asks to close a window as its title-bar button would: a close request, then it goes.
  Status request_close(const std::string& label);
  // The launches of the system browser the one limit refused so far, on every path.
  std::uint64_t launches_refused() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace shell::qt
