/*
 * Resolves the per-user base folders from the environment and creates folders with owner-only
 * access. Each lookup tries its XDG variable first and turns to the home folder only if that
 * fails, so a process without a home still gets a folder whose variable is absolute. The lookups
 * only build paths; nothing is created until make_private_dir is called.
 */
#include "core/paths.hpp"

#include "core/fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace core {

namespace {

// HOME when absolute, else the password database's home.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home);
  // getpwuid's record is shared by every thread; the _r form fills ours.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd record{};
  passwd* pw = nullptr;
  int rc = 0;
  // ERANGE means the record's strings did not fit, so the buffer doubles until it has reached 1
  // MiB. A user without an entry gives rc 0 with pw null, hence both checks below.
  while ((rc = ::getpwuid_r(::getuid(), &record, buf.data(), buf.size(), &pw)) == ERANGE &&
         buf.size() < (std::size_t{1} << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !pw || !pw->pw_dir || *pw->pw_dir != '/') return std::nullopt;
  return std::filesystem::path(pw->pw_dir);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* under_home) {
  if (const char* x = std::getenv(variable); x && *x == '/') return std::filesystem::path(x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / under_home;
}

} // namespace

std::optional<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> user_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // EEXIST also passes for a plain file; the stat below catches one at the end of the path.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno_message(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_message(errno);
  if (!S_ISDIR(st.st_mode)) return errno_message(ENOTDIR);
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return errno_message(errno);
  return std::nullopt;
}

} // namespace core
