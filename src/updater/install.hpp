#pragma once
// Starting an unpacked installer, and the folders the packages are unpacked into.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// <XDG_CACHE_HOME or ~/.cache>/<identifier>/updates; nothing without a home folder.
std::optional<std::filesystem::path> default_cache_dir(std::string_view identifier);

// A new private folder (0700) below `cache_dir` (made private itself when missing).
core::Result<std::filesystem::path> make_work_dir(const std::filesystem::path& cache_dir);

// Removes what earlier runs left below `cache_dir`; failures are only logged.
void remove_leftovers(const std::filesystem::path& cache_dir);

// The arguments handed on to the installer: only the environment and updater options (a start
// by deep link carries the sign-in token among its arguments).
std::vector<std::string> forwarded_args(const std::vector<std::string>& args);

// Starts `installer` with `args`, detached: a session of its own whose parent is not this
// program, standard streams on /dev/null, no other descriptor inherited, in the installer's
// folder. An error when it cannot be started (its exec failing included).
core::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args);

} // namespace updater
