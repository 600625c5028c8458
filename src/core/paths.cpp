#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace core {

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw && pw->pw_dir && *pw->pw_dir == '/' ? pw->pw_dir : nullptr;
  }
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace core
