#include "updater/install.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace updater {
namespace {

constexpr const char* kTarget = "oru-updater";
constexpr const char* kWorkPrefix = "update-";

} // namespace

std::optional<std::filesystem::path> default_cache_dir(std::string_view identifier) {
  auto base = core::user_cache_dir();
  if (!base) return std::nullopt;
  return *base / std::string(identifier) / "updates";
}

core::Result<std::filesystem::path> make_work_dir(const std::filesystem::path& cache_dir) {
  if (auto error = core::make_private_dir(cache_dir))
    return core::err("cannot create " + cache_dir.string() + ": " + *error);
  std::string pattern = (cache_dir / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return core::err(core::errno_text("mkdtemp " + pattern));
  return std::filesystem::path(pattern);
}

void remove_leftovers(const std::filesystem::path& cache_dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(cache_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(kWorkPrefix, 0) != 0) continue;
    std::error_code remove_error;
    std::filesystem::remove_all(it->path(), remove_error);
    if (remove_error)
      ORU_WARN(kTarget, "cannot remove {}: {}", it->path().string(), remove_error.message());
  }
}

std::vector<std::string> forwarded_args(const std::vector<std::string>& args) {
  static constexpr std::string_view kKept[] = {"--environment", "-e", "--updater", "-u"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (auto kept : kKept) {
      if (a == kept) {
        if (i + 1 < args.size()) {
          out.push_back(a);
          out.push_back(args[++i]);
        }
        break;
      }
      // "--updater=test", "-utest"
      const std::string joined = std::string(kept) + (kept.size() > 2 ? "=" : "");
      if (a.size() > joined.size() && a.rfind(joined, 0) == 0) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

core::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args) {
  // Everything the children use is made before the fork: after it, in a threaded program, only
  // async-signal-safe calls are allowed.
  const std::string path = installer.string();
  const std::string folder = installer.parent_path().string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return core::err(core::errno_text("opening /dev/null"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::err(core::errno_text("pipe"));
  core::UniqueFd report_read(report[0]), report_write(report[1]);

  // The middle child starts a session and the installer in it, then ends at once: the installer
  // is handed to init, outlives us, and holds no terminal of ours.
  const pid_t middle = ::fork();
  if (middle < 0) return core::err(core::errno_text("fork"));
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      // Every other descriptor closes at the exec; the report pipe too, which tells the parent
      // that the exec succeeded.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65536; ++fd)
          ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      int error = 0;
      if (::chdir(folder.c_str()) == 0) ::execve(path.c_str(), argv.data(), environ);
      error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      int error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == sizeof error)
    return core::err("cannot start the installer " + path + ": " + core::errno_message(error));
  return {};
}

} // namespace updater
