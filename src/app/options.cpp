#include "app/options.hpp"

#include "app/config.hpp"
#include "core/fd.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace app {

std::optional<std::filesystem::path> default_app_data_dir() {
  auto base = core::user_data_dir();
  if (!base) return std::nullopt;
  return *base / std::string(config::kIdentifier);
}

updater::Settings default_updater_settings() {
  updater::Settings s;
  s.public_key = std::string(config::kUpdaterPubkey);
  s.current_version = std::string(config::kVersion);
  s.cache_dir = updater::default_cache_dir(config::kIdentifier);
  return s;
}

namespace {

// The children this process has: the web engine's helpers of the run that ended.
std::vector<pid_t> own_children() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream list(task.path() / "children");
    long pid = 0;
    while (list >> pid)
      pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// Kept past the exec, the engine's helpers would live on beside the next run's, or end as
// zombies it never waits for: each is asked to end, and waited for.
void end_children(std::chrono::milliseconds bound) {
  const auto children = own_children();
  for (pid_t pid : children)
    ::kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + bound;
  bool killed = false;
  while (true) {
    const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return; // none left
    if (ended > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (killed && now >= give_up + bound) return; // one the kernel cannot end now: left to it
    if (!killed && now >= give_up) {
      ORU_WARN("oru-main", "helpers of this run did not end within {} ms: killing them",
               bound.count());
      for (pid_t pid : own_children())
        ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

void restart_program(const std::vector<std::string>& args) {
  // Under the path it was started from, as a user's next start would name it. The process is
  // named after the file it executes (what pgrep and task lists show): that path, while it is
  // still this program's file; /proc/self/exe ("exe") only when it was replaced or removed.
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string program = ec ? std::string("/proc/self/exe") : path.string();
  const char* file =
      !ec && core::same_file("/proc/self/exe", program) ? program.c_str() : "/proc/self/exe";
  std::vector<char*> argv{program.data()};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ORU_INFO("oru-main", "starting the program again: {}", program);
  // Nothing of this run reaches the next: the engine's sockets, pipes and files, the log's.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    ORU_WARN("oru-main", "descriptors may reach the next start: {}", core::errno_message(errno));
  end_children(std::chrono::seconds(3));
  // The next run's standard output is the same: this run's last lines go first, unless it has
  // stopped taking them.
  (void)logging::stdout_written(logging::kLastLinesWait);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(file, argv.data());
  ORU_ERROR("oru-main", "cannot start the program again: {}", core::errno_message(errno));
}

} // namespace app
