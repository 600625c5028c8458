#pragma once
// What the plugin files share: the state of one install, the argument reader and the row of the
// command table. Each plugin file lists its own rows {key, grant, handler}; table.cpp joins them
// into the one table that both the dispatcher and the access-control list read.
#include "core/fd.hpp"
#include "core/json_reader.hpp"
#include "runtime/strand.hpp"
#include "shell/acl.hpp"
#include "shell/plugins.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace shell {

// A file the user chose in a save dialog: its folder (checked by identity on every use, so a
// folder swapped for a link afterwards is refused) and its name inside that folder.
struct ChosenFile {
  std::string dir;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Plugins::Impl {
  Impl(App& a, PluginSettings s)
      : app(a), settings(std::move(s)), files(runtime::Strand::make(a.spawner())) {}
  App& app;
  PluginSettings settings;
  // The commands that wait for the disk, one at a time in the order asked.
  std::shared_ptr<runtime::Strand> files;
  // A leaf, held only to find or record a chosen file or a descriptor; guards what follows.
  std::mutex mutex;
  std::map<std::string, ChosenFile> chosen; // by canonical path
  // Shared with a command under way, so that a close meanwhile never frees its number.
  std::map<std::uint64_t, std::shared_ptr<core::UniqueFd>> resources;
  std::uint64_t next_rid = 1;
  std::uint64_t next_listener = 1;
};

namespace plugins {

inline constexpr const char* kTarget = "oru-shell";

using Context = Plugins::Impl;

// The arguments of one command, read by the one argument reader (core/json_reader.hpp) with the
// plugins' own reasons ("expected a string"): "invalid args `<key>` for command `<command>`:
// <why>".
struct Args {
  core::json::CommandArgs read;

  core::Error error(std::string_view key, std::string_view why) const {
    return read.error(key, why);
  }
  // Missing or null: nullptr.
  Result<const Json*> optional(std::string_view key) const { return read.optional(key); }
  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::uint64_t> uint(std::string_view key, bool required, std::uint64_t fallback,
                             std::uint64_t max) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  Result<std::string> bytes(std::string_view key) const;
};

using Handler = Result<Json> (*)(Context&, const Invocation&, const Args&);

// Where a command's handler runs: on the calling (UI) thread, or, when it does file I/O, on the
// files strand of the run time, answering when it is done.
enum class Runs { Here, OnFiles };

struct Command {
  std::string_view key; // "plugin:event|emit_to"
  acl::Grant grant;
  Handler run;
  Runs runs = Runs::Here;
};

// Each plugin's rows, in its own file.
std::span<const Command> app_commands();
std::span<const Command> clipboard_commands();
std::span<const Command> dialog_commands();
std::span<const Command> event_commands();
std::span<const Command> fs_commands();
std::span<const Command> path_commands();
std::span<const Command> resources_commands();
std::span<const Command> shell_commands();
std::span<const Command> window_commands();

// Every plugin's rows, sorted by key in byte order (shell/command_table.hpp); a key written twice
// aborts at first use.
std::span<const Command> commands();
const Command* find_command(std::string_view key);

// Where a save dialog's choice lies (fs.cpp): the real folder and name of an absolute path
// without "." or ".." parts, and the canonical path that fs commands are matched by.
Result<ChosenFile> locate(const std::string& path);
std::string canonical(const ChosenFile& c);

// The user's folders by their resolve_directory name ("home", "document", ..., "appLog").
Result<std::string> base_directory(const PluginSettings& settings, const std::string& name);

// The user's documents folder as the desktop names it ($XDG_DOCUMENTS_DIR, or its line in
// user-dirs.dirs); home when it names none or the folder does not exist.
std::string documents_folder();

} // namespace plugins
} // namespace shell
