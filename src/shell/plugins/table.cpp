#include "core/log.hpp"
#include "shell/plugins/plugin.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace shell::plugins {

namespace {

std::vector<Command> join_all() {
  std::vector<Command> all;
  for (auto rows :
       {app_commands(), clipboard_commands(), dialog_commands(), event_commands(), fs_commands(),
        path_commands(), resources_commands(), shell_commands(), window_commands()})
    all.insert(all.end(), rows.begin(), rows.end());
  std::sort(all.begin(), all.end(),
            [](const Command& a, const Command& b) { return a.key < b.key; });
  // Two rows for one key would leave one grant unseen: a fault of the build, not of input.
  auto twice = std::adjacent_find(
      all.begin(), all.end(), [](const Command& a, const Command& b) { return a.key == b.key; });
  if (twice != all.end()) {
    std::fprintf(stderr, "plugin command %.*s is listed twice\n",
                 static_cast<int>(twice->key.size()), twice->key.data());
    std::abort();
  }
  return all;
}

} // namespace

std::span<const Command> commands() {
  static const std::vector<Command> table = join_all();
  return table;
}

const Command* find_command(std::string_view key) {
  auto all = commands();
  auto it = std::lower_bound(all.begin(), all.end(), key,
                             [](const Command& c, std::string_view k) { return c.key < k; });
  return it != all.end() && it->key == key ? &*it : nullptr;
}

} // namespace shell::plugins
