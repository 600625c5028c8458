#include "updater/updater.hpp"

#include "core/log.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"

namespace updater {
namespace {

constexpr const char* kMainTarget = "oru-main";

std::string answer_text(const std::optional<std::string>& answer) {
  return answer ? "Custom(\"" + *answer + "\")" : "Cancel";
}

} // namespace

UpdateTask::UpdateTask(Settings settings, Ports ports, std::optional<std::string> endpoint,
                       bool allow_http, std::vector<std::string> args)
    : settings_(std::move(settings)), ports_(std::move(ports)), endpoint_(std::move(endpoint)),
      allow_http_(allow_http), args_(std::move(args)) {
  settings_.check_limits.allow_http = allow_http_;
  settings_.download_limits.allow_http = allow_http_;
}

void UpdateTask::start() {
  ORU_INFO(kMainTarget, "update_task: checking for an update in {} ms", settings_.delay.count());
  ports_.after(settings_.delay, [self = shared_from_this()] { self->run_and_report(); });
}

void UpdateTask::run_and_report() {
  auto outcome = run();
  if (!outcome) {
    ORU_WARN(kMainTarget, "error checking for update: {}", outcome.error());
    ports_.track("Velmo Update failure", {{"error", outcome.error()}});
    return;
  }
  switch (*outcome) {
  case Outcome::NothingInstalled:
    ORU_INFO(kMainTarget, "no update installed");
    ports_.track("Velmo Update not found", nlohmann::json::object());
    break;
  case Outcome::InstallerStarted:
    break; // the program is ending: nothing more of this run
  }
}

core::Result<std::optional<AvailableUpdate>> UpdateTask::check() {
  ORU_TRY_ASSIGN(auto current, parse_version(settings_.current_version));
  const std::string url = fill_endpoint(*endpoint_, settings_.platform, current.text);
  ORU_TRY_ASSIGN(auto answer,
                 http_get(url, "application/json", settings_.check_limits, ports_.ending));
  if (answer.status == 204) return std::optional<AvailableUpdate>();
  if (answer.status < 200 || answer.status > 299)
    return core::err("the update server answered " + std::to_string(answer.status) + " " +
                     answer.reason);
  return read_manifest(answer.body, settings_.platform, current, allow_http_);
}

core::Result<Outcome> UpdateTask::run() {
  if (settings_.cache_dir) remove_leftovers(*settings_.cache_dir);
  if (!endpoint_) return Outcome::NothingInstalled;
  // Without a key nothing could be verified, and nothing unverified is ever installed.
  ORU_TRY_ASSIGN(auto key, read_public_key(settings_.public_key));
  ORU_INFO(kLogTarget, "updater_endpoint: {}", *endpoint_);

  ORU_TRY_ASSIGN(auto found, check());
  if (!found) return Outcome::NothingInstalled;
  ports_.track("Velmo Update Available", nlohmann::json::object());

  ORU_TRY_ASSIGN(auto download, http_get(found->url, "application/octet-stream",
                                         settings_.download_limits, ports_.ending));
  if (download.status < 200 || download.status > 299)
    return core::err("`Download request failed with status: " + std::to_string(download.status) +
                     " " + download.reason + "`");
  ORU_TRY(verify_package(key, found->signature, download.body, found->version));
  ORU_INFO(kLogTarget, "update downloaded, showing dialog");

  auto answer = ports_.ask();
  ORU_INFO(kLogTarget, "update available dialog result: {}", answer_text(answer));
  if (!answer || *answer == kRemindMeLater) return Outcome::NothingInstalled;

  ORU_INFO(kLogTarget, "attempting to update");
  auto installed = install(download.body);
  if (!installed) {
    ORU_INFO(kLogTarget, "update_result: Err({})", installed.error());
    return core::err("Error installing update: " + installed.error());
  }
  ports_.end_program();
  return Outcome::InstallerStarted;
}

core::Status UpdateTask::install(const std::string& package) {
  if (!settings_.cache_dir) return core::err("no cache folder to unpack the update into");
  ORU_TRY_ASSIGN(auto dir, make_work_dir(*settings_.cache_dir));
  auto started = unpack_package(package, dir, settings_.package_limits)
                     .and_then([&](std::filesystem::path installer) -> core::Status {
                       std::vector<std::string> args{"--passive"};
                       for (auto& a : forwarded_args(args_))
                         args.push_back(std::move(a));
                       return start_installer(installer, args);
                     });
  // A started installer runs from the folder; it goes at the next start.
  if (!started) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return started;
}

} // namespace updater
