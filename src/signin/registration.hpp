#pragma once
// Makes the desktop hand "orupa:" links to this program: a desktop entry in the user's
// applications folder, named the default handler of x-scheme-handler/orupa. Rewritten at every
// start, so a moved program is found again. Blocking (runs helper programs): call off the main
// thread.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signin {

inline constexpr const char* kDesktopFileName = "orupa.desktop";
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/orupa";

struct RegistrationOptions {
  std::optional<std::filesystem::path> data_dir; // default: core::user_data_dir()
  std::optional<std::filesystem::path> program;  // default: program_path()
};

// The running program's file from /proc/self/exe, without the " (deleted)" that Linux adds once
// the file was replaced (an update), so the entry names the new one.
core::Result<std::filesystem::path> program_path();
// A path as one argument of an Exec key: as it is when it holds only letters, digits and
// "/._+-,@:="; otherwise double-quoted, then the escapes of a desktop-entry string, then "%"
// doubled (it would start a field code).
std::string desktop_exec_quote(std::string_view path);
std::string desktop_entry_text(const std::filesystem::path& program);

// Runs argv[0] (looked up in PATH) with these arguments and no shell, stdin and stdout on
// /dev/null, and waits. Fails when it cannot start or does not exit with status 0.
core::Status run_program(const std::vector<std::string>& argv);
// The executable of that name in PATH, when there is one.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// Writes the entry, makes it the scheme's default handler with xdg-mime, and refreshes the
// folder's cache with update-desktop-database when that is installed.
core::Status register_scheme(const RegistrationOptions& options = {});
// register_scheme, a failure logged as "failed to register deep link handler: ..." and nothing
// else done about it.
void register_deep_link_handler(const RegistrationOptions& options = {});

} // namespace signin
