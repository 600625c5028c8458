#pragma once
// The assembled program on the real Qt backend with the embedded local pages, for tests and
// benchmarks that need real windows. Its main window's page comes from a loopback server of its
// own and runs the scripts the caller hands it, so every command goes through the real bridge as
// the web app sends it, and the events the page hears come back to the caller.
//
// The auxiliary pages are the real bundle with one addition: a probe that emits "probe-aux-view"
// {label, text} after each change of what the page shows has been painted, and clicks the element
// that a "probe-aux-click" {label, selector} names.
//
// Threads: run() owns the main thread (the browser engine's loop must); the body runs on a thread
// of its own and may call everything else from there.
#include "shell/app.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using Json = shell::Json;

struct DesktopSettings {
  // Written as the store file before the program starts; empty: no file.
  std::string store_text;
};

// One event as the main page heard it; `at` is the page's clock (performance.now(), ms).
struct PageEvent {
  std::string name;
  Json payload;
  double at = 0;
};

class DesktopProgram {
public:
  // Gives the process private folders and a data folder; starts the loopback server.
  explicit DesktopProgram(DesktopSettings settings = {});
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  // Builds the program with the local environment and runs its loop on the calling thread; `body`
  // runs on a thread of its own once the loop is up, and its result is returned after the exit.
  int run(int& argc, char** argv, const std::function<int()>& body);

  // Waits until the main page has loaded and runs the scripts it is handed.
  bool wait_main_page(std::chrono::milliseconds bound);
  // Runs `script`, the body of an async function, in the main page: its value, or what it threw.
  core::Result<Json> eval(const std::string& script,
                          std::chrono::milliseconds bound = std::chrono::seconds(30));
  // The command as the web app invokes it: null or its answer, or the rejection's text.
  core::Result<Json> invoke(const std::string& command, const Json& args);
  // The main page hears `event` from now on and hands each one back.
  core::Status forward(const std::string& event);
  // The first event heard (and not yet taken) that `match` accepts, waiting up to `bound`;
  // earlier ones that do not match stay.
  std::optional<PageEvent> take_event(const std::function<bool(const PageEvent&)>& match,
                                      std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Drops every event heard so far.
  void clear_events();

  shell::App& app() { return *app_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

private:
  struct Server;
  DesktopSettings settings_;
  std::filesystem::path home_, data_dir_;
  std::unique_ptr<Server> server_;
  shell::App* app_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PageEvent> events_;
};

// Runs a shell command and returns what it printed without the last newline; nullopt when it
// failed.
std::optional<std::string> shell_output(const std::string& command);

} // namespace test_support
