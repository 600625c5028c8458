#pragma once
// Makes the windows (a profile each, the view, the page with its navigation rule, the bridge and
// its scripts, the window flags) and keeps them by label until they go; what a window's widget
// reports goes to the sink as window events. Main thread only, except find() and labels().
#include "shell/asset.hpp"
#include "shell/backend.hpp"
#include "shell/qt/qt_window.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell::qt {

class MainThread;

class WindowFactory {
public:
  // `assets` serves app://local/<path>; `composited` says whether a compositing manager draws the
  // screen now. `sink` and the callers of `open_externally` outlive the factory.
  WindowFactory(std::function<std::optional<shell::Asset>(const std::string& path)> assets,
                std::shared_ptr<MainThread> main, const std::atomic<BackendSink*>& sink,
                WebPage::Opener open_externally, std::function<bool()> composited);

  Result<std::shared_ptr<Window>> create(const WindowConfig& config);
  // The window by its label, closed or not; null when there is none. Any thread.
  std::shared_ptr<WindowState> find(const std::string& label) const;
  // The labels of the windows that are not closed. Any thread.
  std::vector<std::string> labels() const;
  // Each see-through window's background again, after a compositing manager came or went, and
  // its page drawn anew with it a few times over the next 8 s.
  void see_through_all();
  // Tears every window down, reporting nothing: the backend's end.
  void close_all();

private:
  void report(const std::string& label, const WindowEvent& event);
  // Sets a see-through window's background for the compositing now; false for any other window.
  bool see_through(WindowState& state) const;
  void hook_up(const std::shared_ptr<WindowState>& state);
  void destroy(const std::string& label);
  static void tear_down(WindowState& state);

  std::function<std::optional<shell::Asset>(const std::string& path)> assets_;
  std::shared_ptr<MainThread> main_;
  const std::atomic<BackendSink*>& sink_;
  WebPage::Opener open_externally_;
  std::function<bool()> composited_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowState>> windows_;
};

} // namespace shell::qt
