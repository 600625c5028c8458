#pragma once
// The update task: once per start, a while after set-up, ask the update endpoint for a release
// (the server chooses which); when there is one, download it, verify its signature, ask the user,
// unpack it and start its installer, and end the program.
#include "core/result.hpp"
#include "net/http.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/package.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  net::Limits check_limits{.connect_timeout = std::chrono::seconds(15),
                           .total_timeout = std::chrono::minutes(1),
                           .low_speed_time = std::chrono::seconds(30),
                           .low_speed_bytes = 1,
                           .max_body_bytes = 1 << 20};
  net::Limits download_limits{.connect_timeout = std::chrono::seconds(15),
                              .total_timeout = std::chrono::minutes(30),
                              .low_speed_time = std::chrono::seconds(30),
                              .low_speed_bytes = 1,
                              .max_body_bytes = 512u << 20};
  PackageLimits package_limits;
};

// What the task is given of the program.
struct Ports {
  // Runs `task` on the run time after `delay` (a timer, not a sleeping worker).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
  // Runs `task` on the run time soon: where the run goes on once its transfers and question are
  // over.
  std::function<void(std::function<void()> task)> post;
  std::function<void(const std::string& name, const nlohmann::json& properties)> track;
  // The blocking question; the chosen button's text, or nothing when dismissed. Asked on the
  // task's own thread, never on a worker of the run time.
  std::function<std::optional<std::string>()> ask;
  // Ends the program by its normal shutdown, with exit code 0. The installer agreed to starts
  // once the program has let go of everything: the program then calls launch_installer().
  std::function<void()> end_program;
  // True once the program is ending: a transfer under way gives up.
  std::function<bool()> ending;
};

enum class Outcome {
  NothingInstalled,
  InstallerStarted, // the program is ending; its installer is ready to launch
};

class UpdateTask : public std::enable_shared_from_this<UpdateTask> {
public:
  // `endpoint`: the URL with its placeholders, or nothing (no check at all). `allow_http`: the
  // endpoint is the local emulator on the loopback host. `args`: the program's command line.
  UpdateTask(Settings settings, Ports ports, std::optional<std::string> endpoint, bool allow_http,
             std::vector<std::string> args);
  ~UpdateTask();
  UpdateTask(const UpdateTask&) = delete;
  UpdateTask& operator=(const UpdateTask&) = delete;

  // Schedules the one run of this start; or, when the last start recorded an installer that
  // could not be started, reports that failure as this start's outcome. Call once.
  void start();
  // The run itself, as the timer runs it: the outcome is logged and reported.
  void run_and_report();
  // Without the report: `done` gets the outcome (the installer made ready, nothing installed, a
  // failed check included, or the failure of the download or the install). The check, the download
  // and the question run on a thread of the task's own, so that no worker of the run time waits for
  // the network or the user; what follows the answer runs on the run time. Once.
  void run(std::function<void(core::Result<Outcome>)> done);
  // Ends the task's thread: a transfer under way gives up once the program is ending, and a run
  // whose answer comes after this installs nothing. Idempotent; not from the run's own thread.
  void stop();
  // Once the program has stopped: starts the installer the user agreed to, if any, and lets go
  // of its folder, which its installer keeps locked. A failure is logged, recorded in the cache
  // folder for the next start, whose start() reports it in place of a check, and returned.
  core::Status launch_installer();
  // The check alone, with the cause when it fails; the endpoint must be set.
  core::Result<std::optional<AvailableUpdate>> check();

private:
  // The verified package, in a folder of the run's own that goes with the last copy.
  struct Download {
    std::shared_ptr<const WorkDir> folder;
    std::filesystem::path package;
  };
  // Up to the verified package: nothing when there is no update to offer.
  core::Result<std::optional<Download>> fetch();
  core::Result<Outcome> answered(const std::optional<std::string>& answer,
                                 const std::filesystem::path& package);
  core::Status install(const std::filesystem::path& package);
  // The outcome "failure": its log line and event.
  void report_failure(std::string_view error);
  void record_failure(const std::string& report);
  std::optional<std::string> take_failure_record();

  Settings settings_;
  Ports ports_;
  std::optional<std::string> endpoint_;
  bool allow_http_;
  std::vector<std::string> args_;

  std::mutex mutex_;
  std::thread thread_;
  bool stopped_ = false;
  // The installer agreed to, waiting for the program's stop, and its locked folder.
  std::optional<PreparedInstaller> installer_;
  std::optional<WorkDir> work_dir_;
};

} // namespace updater
