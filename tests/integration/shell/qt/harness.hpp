#pragma once
// One shell::App over the real Qt backend per test process. The browser engine starts once per
// process and its loop must own the main thread, so main() runs the loop and the tests run on a
// thread of their own, driving the app through its thread-safe calls as subsystem code does.
//
// Local pages come from `pages` (app://local/<path>); remote pages from a loopback HTTP server.
// Test pages talk back through the commands below, so every observation crosses the real bridge.
#include "core/channel.hpp"
#include "shell/app.hpp"
#include "shell/qt/qt_backend.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <httplib.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using shell::Json;
using namespace std::chrono_literals;

// Long enough for a slow sanitizer build; only a guard against a hang.
inline constexpr auto kWait = 20s;

template <class T> struct Queue {
  Queue() { std::tie(tx, rx) = core::Channel<T>::make(); }
  typename core::Channel<T>::Sender tx;
  typename core::Channel<T>::Receiver rx;
  std::mutex mutex; // one consumer at a time
  std::optional<T> next(std::chrono::milliseconds wait = kWait) {
    std::lock_guard lock(mutex);
    return rx.recv_for(wait);
  }
  // Drops items until one satisfies `match`.
  template <class F> std::optional<T> until(F match, std::chrono::milliseconds wait = kWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::lock_guard lock(mutex);
    while (true) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return std::nullopt;
      auto item = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!item) return std::nullopt;
      if (match(*item)) return item;
    }
  }
  void clear() {
    std::lock_guard lock(mutex);
    while (rx.try_recv()) {
    }
  }
};

struct Report {
  std::string label;
  std::string origin;
  Json payload;
};

struct WindowEventSeen {
  std::string label;
  shell::WindowEvent event;
};

struct Handed {
  std::size_t characters; // of the message and its source
  std::string head;       // the message's first words, to name it
};

struct Hit {
  std::string path;
  std::string query; // decoded value of ?q=
};

struct Harness {
  shell::App* app = nullptr;
  shell::qt::QtBackend* backend = nullptr;
  std::filesystem::path temp; // TMPDIR, XDG_* and HOME of this run
  int port = 0;               // of the loopback HTTP server
  bool desktop = false;       // a display and the test services are there

  Queue<Report> reports;                // "report" invocations
  Queue<shell::Invocation> held;        // "hold" invocations, answered by the test
  Queue<shell::Invocation> plugin;      // "plugin:..." invocations
  Queue<WindowEventSeen> window_events; // every window event
  Queue<std::string> documents_gone;    // labels, as the backend reports each to the app
  Queue<std::string> opened;            // URLs handed to the system browser
  Queue<Hit> hits;                      // requests to the HTTP server
  Queue<std::string> log;               // formatted log lines
  Queue<Handed> console;                // console messages the engine handed the window's thread
  Queue<std::string> tray_menu;         // ids of chosen tray menu items
  Queue<bool> tray_clicks;

  // Local pages by path without the query; "%PORT%" becomes the HTTP server's port.
  std::map<std::string, std::string> pages;
  std::mutex asset_mutex;
  std::vector<std::string> asset_requests; // as the scheme handler passed them
  // Remote pages by path (guarded by asset_mutex as well).
  std::map<std::string, std::string> remote_pages;

  void local(const std::string& path, std::string html) {
    std::lock_guard lock(asset_mutex);
    pages[path] = std::move(html);
  }
  void remote(const std::string& path, std::string html) {
    std::lock_guard lock(asset_mutex);
    remote_pages[path] = std::move(html);
  }
  // The backend's clock: the real one unless a test holds it still. Let go, it runs on from
  // where the test left it, never back: a test that advanced it by more seconds than it took
  // would otherwise leave the opener's last launch in the next test's future second.
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(clock_mutex);
    return frozen_at.value_or(std::chrono::steady_clock::now() + ahead);
  }
  void freeze_clock() {
    std::lock_guard lock(clock_mutex);
    frozen_at = std::chrono::steady_clock::now() + ahead;
  }
  void advance_clock(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(clock_mutex);
    if (frozen_at) *frozen_at += by;
  }
  void thaw_clock() {
    std::lock_guard lock(clock_mutex);
    if (frozen_at) ahead = std::max(ahead, *frozen_at - std::chrono::steady_clock::now());
    frozen_at.reset();
  }
  std::mutex clock_mutex;
  std::optional<std::chrono::steady_clock::time_point> frozen_at;
  std::chrono::steady_clock::duration ahead{};

  std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> requested_assets() {
    std::lock_guard lock(asset_mutex);
    return asset_requests;
  }
};

Harness& h();

// A page's first report after it loaded: {"stage": "ready", ...}.
std::optional<Report> wait_report(const std::string& label, const std::string& stage);
std::optional<WindowEventSeen> wait_window_event(const std::string& label,
                                                 shell::WindowEvent::Kind kind);
struct Opened {
  std::shared_ptr<shell::Window> window;
  Report ready;
  explicit operator bool() const { return window != nullptr; }
};
// A small window on `path` of the local origin, titled and labelled `label`.
shell::WindowConfig local_window(const std::string& label, const std::string& path);
// Creates a window and waits for its page's "ready" report.
Opened open_page(const shell::WindowConfig& config);
// Waits until the main thread has finished what it was doing (say, the rest of a window event's
// handling after the hooks that tests observe).
void sync_main();
// Closes a window and waits until it is gone.
void close_window(const std::string& label);
// Runs a shell command and returns what it printed; nullopt when it failed.
std::optional<std::string> shell_output(const std::string& command);
// The script every test page starts with: reports "ready" with a per-document id.
std::string page(const std::string& body_script);

} // namespace harness
