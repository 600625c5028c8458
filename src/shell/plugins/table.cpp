/*
 * Joins the command rows of nine plugins into one table, built on the first call and shared from
 * then on by listing and lookup by key.
 */
#include "shell/command_table.hpp"
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

const CommandTable<Command>& table() {
  static const CommandTable<Command> all(
      {app_commands(), clipboard_commands(), dialog_commands(), event_commands(), fs_commands(),
       path_commands(), resources_commands(), shell_commands(), window_commands()});
  return all;
}

} // namespace

std::span<const Command> commands() {
  return table().rows();
}

const Command* find_command(std::string_view key) {
  return table().find(key);
}

} // namespace shell::plugins
