#pragma once
// The update task: once per start, a while after set-up, ask the update endpoint for a newer
// release; when there is one, download it, verify its signature, ask the user, unpack it and start
// its installer, and end the program.
#include "core/result.hpp"
#include "updater/http.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/package.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace updater {

inline constexpr const char* kLogTarget = "oru-updater";
inline constexpr const char* kDialogTitle = "Orupa Update";
inline constexpr const char* kDialogText =
    "There is a new version of Orupa available, would you like to install it now?";
inline constexpr const char* kYes = "Yes";
inline constexpr const char* kRemindMeLater = "Remind me later";

struct Settings {
  std::chrono::milliseconds delay{20000}; // after set-up, before the check
  std::string public_key;                 // base64 of the minisign public-key file
  std::string current_version;
  Platform platform = this_platform();
  std::optional<std::filesystem::path> cache_dir; // where packages unpack; none: no install
  HttpLimits check_limits{.max_body_bytes = 1 << 20};
  HttpLimits download_limits{.max_body_bytes = 512u << 20};
  PackageLimits package_limits;
};

// What the task is given of the program.
struct Ports {
  // Runs `task` on the run time after `delay` (a timer, not a sleeping worker).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
  std::function<void(const std::string& name, const nlohmann::json& properties)> track;
  // The blocking question; the chosen button's text, or nothing when dismissed.
  std::function<std::optional<std::string>()> ask;
  // Ends the program by its normal shutdown, with exit code 0.
  std::function<void()> end_program;
  // True once the program is ending: a transfer under way gives up.
  std::function<bool()> ending;
};

enum class Outcome {
  NothingInstalled,
  InstallerStarted, // the program is ending
};

class UpdateTask : public std::enable_shared_from_this<UpdateTask> {
public:
  // `endpoint`: the URL with its placeholders, or nothing (no check at all). `allow_http`: the
  // endpoint is the local emulator on the loopback host. `args`: the program's command line.
  UpdateTask(Settings settings, Ports ports, std::optional<std::string> endpoint, bool allow_http,
             std::vector<std::string> args);

  // Schedules the one run of this start. Call once.
  void start();
  // The run itself, as the timer runs it: the outcome is logged and reported.
  void run_and_report();
  // Without the report: the installer started, nothing installed, or the failure.
  core::Result<Outcome> run();

private:
  core::Result<std::optional<AvailableUpdate>> check();
  core::Status install(const std::string& package);

  Settings settings_;
  Ports ports_;
  std::optional<std::string> endpoint_;
  bool allow_http_;
  std::vector<std::string> args_;
};

} // namespace updater
