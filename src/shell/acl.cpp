/*
 * Decides whether a page may run a plugin command, from the command's key, the label of the
 * calling window and the origin of its content. check() looks the key up in a fixed table, then
 * asks whether the entry's grant covers this pairing of window and origin; what no grant covers is
 * refused. remote_origins() builds the list that check() is handed, so it comes first. The tables
 * are constants and no call keeps state, so no locking is needed.
 */
#include "shell/acl.hpp"

#include "shell/types.hpp"

#include <algorithm>
#include <array>

namespace shell::acl {

namespace {

using enum Grant;

// Must stay sorted by key in byte order, since check() searches it by halves: an entry out of
// place can be missed and its command refused. "_" sorts before the lower-case letters and "|"
// after them.
constexpr Permission kPermissions[] = {
    {"plugin:app|name", Both},
    {"plugin:app|shell_version", Both},
    {"plugin:app|version", Both},
    {"plugin:clipboard-manager|write_text", WebApp},
    {"plugin:dialog|save", WebApp},
    {"plugin:event|emit", Both},
    {"plugin:event|emit_to", LocalPages},
    {"plugin:event|listen", Both},
    {"plugin:event|unlisten", Both},
    {"plugin:fs|copy_file", WebApp},
    {"plugin:fs|create", WebApp},
    {"plugin:fs|ftruncate", WebApp},
    {"plugin:fs|remove", WebApp},
    {"plugin:fs|rename", WebApp},
    {"plugin:fs|truncate", WebApp},
    {"plugin:fs|write", WebApp},
    {"plugin:fs|write_file", WebApp},
    {"plugin:fs|write_text_file", WebApp},
    {"plugin:path|basename", Both},
    {"plugin:path|dirname", Both},
    {"plugin:path|extname", Both},
    {"plugin:path|is_absolute", Both},
    {"plugin:path|join", Both},
    {"plugin:path|normalize", Both},
    {"plugin:path|resolve", Both},
    {"plugin:path|resolve_directory", Both},
    {"plugin:resources|close", Both},
    {"plugin:shell|open", WebApp},
    {"plugin:window|available_monitors", Both},
    {"plugin:window|current_monitor", Both},
    {"plugin:window|inner_position", Both},
    {"plugin:window|inner_size", Both},
    {"plugin:window|internal_toggle_maximize", Both},
    {"plugin:window|is_closable", Both},
    {"plugin:window|is_decorated", Both},
    {"plugin:window|is_focused", Both},
    {"plugin:window|is_fullscreen", Both},
    {"plugin:window|is_maximizable", Both},
    {"plugin:window|is_maximized", Both},
    {"plugin:window|is_minimizable", Both},
    {"plugin:window|is_minimized", Both},
    {"plugin:window|is_resizable", Both},
    {"plugin:window|is_visible", Both},
    {"plugin:window|maximize", WebApp},
    {"plugin:window|minimize", WebApp},
    {"plugin:window|outer_position", Both},
    {"plugin:window|outer_size", Both},
    {"plugin:window|primary_monitor", Both},
    {"plugin:window|scale_factor", Both},
    {"plugin:window|set_size", WebApp},
    {"plugin:window|set_title", Both},
    {"plugin:window|start_dragging", WebApp},
    {"plugin:window|theme", Both},
    {"plugin:window|title", Both},
    {"plugin:window|unminimize", WebApp},
};

// Every pooled auxiliary window gets the rights of the first two, however many the pool holds.
constexpr std::array<std::string_view, 2> kWebAppWindows = {"aux-*", "orupa"};
// "offline" and "quickstart" appear in this list alone, so a WebApp command such as
// "plugin:fs|write" is refused there even for local content.
constexpr std::array<std::string_view, 4> kLocalPageWindows = {"aux-*", "offline", "orupa",
                                                               "quickstart"};

// Both spellings are needed because origins are compared as text; no host name is resolved.
constexpr const char* kDevOrigins[] = {"http://localhost:3001", "http://127.0.0.1:3001"};

template <std::size_t N>
bool any_window(const std::array<std::string_view, N>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return glob_match(p, label); });
}

// An origin is compared as the view reports it; a trailing "/" on either side is not significant.
std::string_view trim_slash(std::string_view s) {
  // Strips every trailing slash, not just one: "a//" becomes "a".
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  // Still a view into the caller's text, so it must not outlive it; remote_origins() copies it
  // into a string.
  return s;
}

} // namespace

std::span<const Permission> permissions() {
  return kPermissions;
}

std::vector<std::string> remote_origins(std::string_view web_base, bool local_environment) {
  std::vector<std::string> out;
  if (!web_base.empty()) out.emplace_back(trim_slash(web_base));
  // The base was trimmed before this search, so a base that is itself a development origin, with
  // or without a trailing slash, is not listed twice.
  if (local_environment)
    for (const char* o : kDevOrigins)
      if (std::find(out.begin(), out.end(), o) == out.end()) out.emplace_back(o);
  return out;
}

// Matches in one pass with no recursion, remembering just the latest "*". "a*c" on "abcc": the
// star first takes nothing, then grows over "b"; the first "c" matches but leaves text over, so
// the star grows again and the last "c" ends the match.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star take nothing at first; `mark` is where its run would end.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star: the star takes one more character and the rest of the pattern is
      // tried again from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left at the end match the empty run, so "aux-*" also covers "aux-".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

core::Status check(std::string_view key, std::string_view window_label, std::string_view origin,
                   std::span<const std::string> remote_origins) {
  auto refuse = [&] { return core::err("Command " + std::string(key) + " not allowed by ACL"); };
  auto it = std::lower_bound(std::begin(kPermissions), std::end(kPermissions), key,
                             [](const Permission& p, std::string_view k) { return p.key < k; });
  // The search gives the first key not below the wanted one, so an unknown key lands on a
  // neighbour: "plugin:event|emi" lands on "plugin:event|emit". Without the equality test it would
  // borrow that entry's grant.
  if (it == std::end(kPermissions) || it->key != key) return refuse();

  const bool local = origin == kLocalOrigin;
  const bool remote_allowed =
      !local && !origin.empty() &&
      std::any_of(remote_origins.begin(), remote_origins.end(),
                  [&](const std::string& o) { return trim_slash(o) == trim_slash(origin); });

  // Both conditions are tried because a Both entry may pass by either. "plugin:event|emit_to" from
  // a remote origin in "orupa" fails here by its grant and below by its origin; from local content
  // it passes below.
  const bool web_app = it->grant != LocalPages && (local || remote_allowed) &&
                       any_window(kWebAppWindows, window_label);
  const bool local_pages =
      it->grant != WebApp && local && any_window(kLocalPageWindows, window_label);
  if (web_app || local_pages) return {};
  return refuse();
}

} // namespace shell::acl
