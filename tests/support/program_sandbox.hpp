#pragma once
// The sandbox a test launches the built program in, as a user would start it: a private folder
// that is its home, runtime, config, data, cache and temporary folder (its single-instance socket,
// log, store and browser profiles go there), the environment it is started with, and on demand a
// session bus of its own with the stand-in tray watcher, and the development web app as its main
// page (port 3001, the local environment's origin). Everything it started ends with it.
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Bounds against a hang, not speed goals: the browser engine starts slowly in a sanitizer build.
inline constexpr std::chrono::seconds kProgramStartLimit{90};
inline constexpr std::chrono::seconds kProgramStepLimit{30};
inline constexpr int kDevappPort = 3001;

// Polls `done` every 100 ms until it holds, for at most `limit`: it looks at other processes.
template <class Pred> bool wait_until(Pred done, std::chrono::milliseconds limit) {
  return eventually(std::move(done), limit, std::chrono::milliseconds(100));
}

std::string env_or(const char* name);
std::string read_text(const std::filesystem::path& p);
// What a shell command printed, without its last line breaks ("" when it printed nothing).
std::string run_output(const std::string& command);
std::size_t count_of(const std::string& text, const std::string& part);

// An X window's place and size, as xdotool reads them (the window manager's frame not included).
struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XGeometry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const XGeometry& g);
// The first shown window whose whole title matches `title` (a regular expression), or "".
std::string visible_window(const std::string& title);
// nullopt when the window is gone or xdotool cannot read it.
std::optional<XGeometry> x_geometry(const std::string& id);

class ProgramSandbox {
public:
  // Why the program cannot be launched here (no X server or sound server), or "".
  static std::string unavailable();

  // `prefix` names the folder below the temporary folder.
  explicit ProgramSandbox(const std::string& prefix);
  ~ProgramSandbox();
  ProgramSandbox(const ProgramSandbox&) = delete;
  ProgramSandbox& operator=(const ProgramSandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The environment the program and the helpers start with.
  e2e::Env& env() { return env_; }
  // The built program of this build tree.
  static std::filesystem::path program();

  std::filesystem::path program_log() const { return dir_ / "program.log"; }
  std::string program_output() const { return read_text(program_log()); }
  std::filesystem::path log_file() const;
  std::filesystem::path store_file() const;

  // A session bus of the sandbox's own, with the stand-in watcher on it (the program looks for a
  // tray host once, when it shows its icon: the watcher comes first). "" once both run, else
  // what failed. Without the watcher the program's icon goes to an XEmbed tray, if one runs.
  std::string start_bus(bool with_watcher = true);
  const TrayHost& tray() const { return *tray_; }

  // The development web app with `options` (DEVAPP_* variables) on top of the quiet, muted
  // defaults, its output below the sandbox. "" once it answers, else what failed.
  std::string start_web_app(const e2e::Env& options = {});
  bool web_app_answers() const;
  // Queues a command for the page to invoke ("devapp:..." items are the page's own).
  bool page_invokes(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The page's last report (an empty object before the first).
  nlohmann::json report() const;
  // How often the page logged `line`, over the whole run.
  int page_count(const std::string& line) const;
  nlohmann::json login_tokens() const { return report().value("loginTokens", nlohmann::json()); }

  // Starts `argv` (argv[0] the program) in the sandbox's environment, its output appended to
  // program.log.
  std::unique_ptr<e2e::Process> launch(const std::vector<std::string>& argv) const;

  // The outputs of the program, the web app and the page's report, for a failed test.
  std::string diagnostics() const;

private:
  TempDir folder_; // removed after everything started in it has ended (the destructor's body)
  std::filesystem::path dir_;
  e2e::Env env_;
  std::unique_ptr<TrayHost> tray_;
  std::unique_ptr<e2e::Process> bus_, watcher_, devapp_;
};

} // namespace test_support
