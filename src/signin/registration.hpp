#pragma once
// Makes the desktop hand "orupa:" links to this program. An installed program is registered by
// its installed desktop entry, and then nothing is written (an entry of the user's own that an
// earlier run from elsewhere left is removed, and the links it was given go to the installed
// entry). A program that runs from a place no installed entry covers (a build tree, an unpacked
// package, an AppImage) writes a desktop entry of its own in the user's applications folder and
// names it the default handler of x-scheme-handler/orupa; that entry is rewritten at every start,
// so a moved program is found again. Blocking (reads folders, runs helper programs): call off the
// main thread.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace signin {

inline constexpr const char* kDesktopFileName = "orupa.desktop";
inline constexpr const char* kSchemeMimeType = "x-scheme-handler/orupa";

struct RegistrationOptions {
  std::optional<std::filesystem::path> data_dir; // default: core::user_data_dir()
  std::optional<std::filesystem::path> program;  // default: $APPIMAGE when set, else program_path()
  // Where installed entries live (each folder's applications/); default: $XDG_DATA_DIRS, else
  // /usr/local/share and /usr/share.
  std::optional<std::vector<std::filesystem::path>> system_data_dirs;
  // The program's icon, written beside the user's entry for its Icon key; empty: no Icon.
  std::span<const unsigned char> icon_png;
};

// Bounds on what is read of other programs' entries.
inline constexpr std::size_t kMaxDesktopEntryBytes = 64 * 1024;
inline constexpr std::size_t kMaxEntriesPerFolder = 10000;

// The running program's file from /proc/self/exe, without the " (deleted)" that Linux adds once
// the file was replaced (an update), so the entry names the new one.
core::Result<std::filesystem::path> program_path();
// A path as one argument of an Exec key: as it is when it holds only letters, digits and
// "/._+-,@:="; otherwise double-quoted, then the escapes of a desktop-entry string, then "%"
// doubled (it would start a field code).
std::string desktop_exec_quote(std::string_view path);
std::string desktop_entry_text(const std::filesystem::path& program,
                               const std::optional<std::filesystem::path>& icon = std::nullopt);
// The program an Exec value starts: its first word, unescaped and unquoted; nullopt when the value
// is empty or a quote is not closed.
std::optional<std::string> exec_program(std::string_view exec);
// The first desktop entry in these applications folders whose [Desktop Entry] group handles
// x-scheme-handler/orupa with `program` (its Exec's program is that file, by path or through
// PATH) and is not hidden. A file named `skip` is passed over: the user's own registration.
std::optional<std::filesystem::path>
covering_entry(const std::filesystem::path& program,
               const std::vector<std::filesystem::path>& application_dirs,
               std::string_view skip = kDesktopFileName);

// $XDG_DATA_DIRS's absolute folders; when it is unset or empty, /usr/local/share and /usr/share.
std::vector<std::filesystem::path> system_data_dirs();

// Runs argv[0] (looked up in PATH) with these arguments and no shell, stdin and stdout on
// /dev/null, and waits. Fails when it cannot start or does not exit with status 0.
core::Status run_program(const std::vector<std::string>& argv);
// The executable of that name in PATH, when there is one.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// When an installed entry covers the program: writes nothing, removes the user's entry (and its
// icon) that an earlier run from elsewhere left, makes the installed entry the scheme's default
// handler with xdg-mime while the user's list still names that removed entry, and returns the
// installed entry. Otherwise
// writes the user's entry (and its icon), makes it the scheme's default handler with xdg-mime,
// refreshes the folder's cache with update-desktop-database when that is installed, and returns
// nullopt.
core::Result<std::optional<std::filesystem::path>>
register_scheme(const RegistrationOptions& options = {});
// register_scheme, a failure logged as "failed to register deep link handler: ..." and nothing
// else done about it.
void register_deep_link_handler(const RegistrationOptions& options = {});

} // namespace signin
