#include "app/options.hpp"

#include "app/config.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <pwd.h>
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

void restart_program(const std::vector<std::string>& args) {
  // Under the path it was started from, as a user's next start would name it.
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string program = ec ? std::string("/proc/self/exe") : path.string();
  std::vector<char*> argv{program.data()};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ORU_INFO("oru-main", "starting the program again: {}", program);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", argv.data());
  ORU_ERROR("oru-main", "cannot start the program again: {}", core::errno_message(errno));
}

} // namespace app
