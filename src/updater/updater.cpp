#include "updater/updater.hpp"

#include "core/file.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"
#include "updater/version.hpp"

#include <unistd.h>

namespace updater {
namespace {

constexpr const char* kMainTarget = "oru-main";
constexpr std::size_t kMaxReportBytes = 1024;
// In the cache folder: the failure of an installer the system refused once the program had
// stopped, for the next start to report.
constexpr const char* kFailureRecord = "install-failure";
constexpr std::size_t kMaxRecordBytes = 4096;

// The folder is removed when its last owner lets go of it.
std::shared_ptr<const WorkDir> removed_with_last_owner(WorkDir dir) {
  return {new WorkDir(std::move(dir)), [](const WorkDir* folder) {
            std::error_code ignored;
            std::filesystem::remove_all(folder->path, ignored);
            delete folder;
          }};
}

std::string answer_text(const std::optional<std::string>& answer) {
  return answer ? "Custom(\"" + *answer + "\")" : "Cancel";
}

// The updater's GET (to memory, or to `file` when given), with its failures in its own words.
core::Result<net::Response> get(const std::string& url, const char* accept,
                                const net::Limits& limits, bool allow_http,
                                const std::function<bool()>& ending,
                                const std::filesystem::path* file = nullptr) {
  const net::Request request{.url = url,
                             .headers = {std::string("Accept: ") + accept},
                             .user_agent = "velmo-updater",
                             .allow_http = allow_http,
                             .max_redirects = 5};
  auto answer = file ? net::fetch_to_file(request, limits, *file, ending)
                     : net::fetch(request, limits, ending);
  if (answer) return std::move(*answer);
  const auto& failure = answer.failure();
  switch (failure.fault) {
  case net::Fault::Cancelled:
    return core::err("the request was cancelled");
  case net::Fault::TimedOut:
    // The bound that ended it, by name: a stall and a slow server call for different remedies.
    switch (failure.deadline) {
    case net::Deadline::LowSpeed:
      return core::err("HTTP request failed: slower than " +
                       std::to_string(limits.low_speed_bytes) + " byte/s for " +
                       std::to_string(limits.low_speed_time.count()) + " s");
    case net::Deadline::Connect:
      if (limits.connect_timeout.count() > 0)
        return core::err("HTTP request failed: no connection within " +
                         std::to_string(limits.connect_timeout.count()) + " ms");
      break;
    case net::Deadline::Total:
    case net::Deadline::None:
      if (limits.total_timeout.count() > 0)
        return core::err("HTTP request failed: no answer within " +
                         std::to_string(limits.total_timeout.count()) + " ms");
      break;
    }
    [[fallthrough]];
  case net::Fault::Transfer:
    return core::err("HTTP request failed: " + failure.text);
  case net::Fault::Url:
  case net::Fault::Start:
  case net::Fault::TooLarge:
  case net::Fault::Write:
    break;
  }
  return core::err(failure.text);
}

} // namespace

UpdateTask::UpdateTask(Settings settings, Ports ports, std::optional<std::string> endpoint,
                       bool allow_http, std::vector<std::string> args)
    : settings_(std::move(settings)), ports_(std::move(ports)), endpoint_(std::move(endpoint)),
      allow_http_(allow_http), args_(std::move(args)) {}

UpdateTask::~UpdateTask() {
  stop();
}

void UpdateTask::start() {
  // The last run's installer was refused after its stop (the program then started itself
  // again): that failure is this run's outcome, and the release is not offered again until the
  // next start.
  if (auto failure = take_failure_record()) {
    ports_.post([self = shared_from_this(), failure = std::move(*failure)] {
      self->report_failure(failure);
    });
    return;
  }
  ORU_INFO(kMainTarget, "update_task: checking for an update in {} ms", settings_.delay.count());
  ports_.after(settings_.delay, [self = shared_from_this()] { self->run_and_report(); });
}

void UpdateTask::report_failure(std::string_view error) {
  // The report may quote what the server sent: kept to a size a log line and an event take.
  const auto report = core::cut_text(error, kMaxReportBytes);
  ORU_WARN(kMainTarget, "error checking for update: {}", report);
  ports_.track("Velmo Update failure", {{"error", report}});
}

void UpdateTask::run_and_report() {
  run([self = shared_from_this()](core::Result<Outcome> outcome) {
    if (!outcome) {
      self->report_failure(outcome.error());
      return;
    }
    switch (*outcome) {
    case Outcome::NothingInstalled:
      ORU_INFO(kMainTarget, "no update installed");
      self->ports_.track("Velmo Update not found", nlohmann::json::object());
      break;
    case Outcome::InstallerStarted:
      break; // the program is ending: nothing more of this run
    }
  });
}

core::Result<std::optional<AvailableUpdate>> UpdateTask::check() {
  ORU_TRY_ASSIGN(auto current, parse_version(settings_.current_version));
  const std::string url = fill_endpoint(*endpoint_, settings_.platform, current.text);
  ORU_TRY_ASSIGN(auto answer,
                 get(url, "application/json", settings_.check_limits, allow_http_, ports_.ending));
  if (answer.status == 204) return std::optional<AvailableUpdate>();
  if (answer.status < 200 || answer.status > 299)
    return core::err("the update server answered " + core::status_text(answer.status));
  ORU_TRY_ASSIGN(auto update, read_manifest(answer.body, settings_.platform, allow_http_));
  return std::optional(std::move(update));
}

core::Result<std::optional<UpdateTask::Download>> UpdateTask::fetch() {
  if (settings_.cache_dir) remove_leftovers(*settings_.cache_dir);
  if (!endpoint_) return std::optional<Download>();
  // Without a key nothing could be verified, and nothing unverified is ever installed.
  ORU_TRY_ASSIGN(auto key, read_public_key(settings_.public_key));
  ORU_INFO(kLogTarget, "updater_endpoint: {}", *endpoint_);

  // A check that fails finds nothing, as a 204 does: an unreachable or faulty update server is
  // not this program's failure, and what went wrong there is not logged or reported.
  auto checked = check();
  if (!checked || !*checked) return std::optional<Download>();
  const auto& found = *checked;
  ports_.track("Velmo Update Available", nlohmann::json::object());

  // The package goes to a file of its own folder, never into memory; the folder goes once the
  // run ends (a started installer runs from the folder it was unpacked into).
  if (!settings_.cache_dir) return core::err("no cache folder to unpack the update into");
  ORU_TRY_ASSIGN(auto download_dir, make_work_dir(*settings_.cache_dir));
  auto folder = removed_with_last_owner(std::move(download_dir));
  const auto package = folder->path / "package.zip";
  ORU_TRY_ASSIGN(auto download,
                 get(found->url, "application/octet-stream", settings_.download_limits, allow_http_,
                     ports_.ending, &package));
  if (download.status < 200 || download.status > 299)
    return core::err("`Download request failed with status: " + core::status_text(download.status) +
                     "`");
  ORU_TRY(verify_package_file(key, found->signature, package, found->version));
  return std::optional(Download{std::move(folder), package});
}

void UpdateTask::run(std::function<void(core::Result<Outcome>)> done) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([self = shared_from_this(), done = std::move(done)]() mutable {
    auto fetched = self->fetch();
    std::optional<std::string> answer;
    if (fetched && *fetched && !self->ports_.ending()) {
      ORU_INFO(kLogTarget, "update downloaded, showing dialog");
      answer = self->ports_.ask();
    }
    self->ports_.post([self, done = std::move(done), fetched = std::move(fetched),
                       answer = std::move(answer)]() mutable {
      if (!fetched) return done(core::err(fetched.error()));
      if (!*fetched) return done(Outcome::NothingInstalled);
      done(self->answered(answer, (*fetched)->package));
    });
  });
}

core::Result<Outcome> UpdateTask::answered(const std::optional<std::string>& answer,
                                           const std::filesystem::path& package) {
  ORU_INFO(kLogTarget, "update available dialog result: {}", answer_text(answer));
  if (!answer || *answer == kRemindMeLater) return Outcome::NothingInstalled;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return Outcome::NothingInstalled; // the program ended while the user decided
  }

  ORU_INFO(kLogTarget, "attempting to update");
  auto installed = install(package);
  if (!installed) {
    ORU_INFO(kLogTarget, "update_result: Err({})", installed.error());
    return core::err("Error installing update: " + installed.error());
  }
  ports_.end_program();
  return Outcome::InstallerStarted;
}

core::Status UpdateTask::install(const std::filesystem::path& package) {
  if (!settings_.cache_dir) return core::err("no cache folder to unpack the update into");
  ORU_TRY_ASSIGN(auto dir, make_work_dir(*settings_.cache_dir));
  // Everything that can fail is done now, while the program still runs whole: what is left
  // for after its stop is the exec alone.
  auto prepared = unpack_package_file(package, dir.path, settings_.package_limits)
                      .and_then([&](std::filesystem::path installer) {
                        std::vector<std::string> args{"--passive"};
                        for (auto& a : forwarded_args(args_))
                          args.push_back(std::move(a));
                        return PreparedInstaller::prepare(installer, args, dir.lock.get());
                      });
  if (!prepared) {
    std::error_code ignored;
    std::filesystem::remove_all(dir.path, ignored);
    return core::err(prepared.error());
  }
  std::lock_guard lock(mutex_);
  installer_ = std::move(*prepared);
  work_dir_ = std::move(dir);
  return {};
}

void UpdateTask::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // The run's thread may hold the last reference to the task.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

core::Status UpdateTask::launch_installer() {
  std::optional<PreparedInstaller> installer;
  std::optional<WorkDir> dir;
  {
    std::lock_guard lock(mutex_);
    installer.swap(installer_);
    dir.swap(work_dir_);
  }
  if (!installer) return {};
  auto launched = installer->launch();
  if (!launched) {
    ORU_WARN(kMainTarget, "error checking for update: Error installing update: {}",
             launched.error());
    std::error_code ignored;
    if (dir) std::filesystem::remove_all(dir->path, ignored);
    // Analytics has stopped with the program: the next start reports it.
    record_failure("Error installing update: " + launched.error());
    return launched;
  }
  // A started installer runs from the folder; the lock it inherited keeps the folder until it
  // ends, and the next start removes it then.
  return {};
}

void UpdateTask::record_failure(const std::string& report) {
  if (!settings_.cache_dir) return;
  // Written beside and renamed: a start never reads half a record.
  const auto failed =
      core::replace_file(*settings_.cache_dir / kFailureRecord,
                         core::cut_text(report, kMaxReportBytes), {.temp_suffix = ".part"});
  if (!failed) return;
  std::string why;
  switch (failed->step) {
  case core::ReplaceStep::Write:
    why = failed->cause;
    break;
  case core::ReplaceStep::Close:
    why = "writing " + failed->file.string() + ": " + failed->cause;
    break;
  default:
    why = failed->text();
  }
  ORU_WARN(kLogTarget, "cannot record the failed install for the next start: {}", why);
}

std::optional<std::string> UpdateTask::take_failure_record() {
  if (!settings_.cache_dir) return std::nullopt;
  const auto record = *settings_.cache_dir / kFailureRecord;
  auto read = core::read_bounded(record, kMaxRecordBytes);
  if (!read) return std::nullopt;
  switch (read->kind) {
  case core::FileKind::Missing:
  case core::FileKind::Link:
  case core::FileKind::Socket:
    return std::nullopt;
  default:
    // Taken once, whatever it holds.
    ::unlink(record.c_str());
  }
  if (read->kind != core::FileKind::Content || read->text.empty()) return std::nullopt;
  return std::move(read->text);
}

} // namespace updater
