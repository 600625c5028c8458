/*
 * Decides whether a window may run a plugin command, from the command's grant, the window's label
 * and the page's origin. A key missing from the command table is refused; otherwise one grant must
 * match on both its window patterns and its origin rule. The permission list is drawn from that
 * same table, and the remote origins are built beforehand and passed in.
 */
#include "shell/acl.hpp"

#include "shell/plugins/plugin.hpp"
#include "shell/types.hpp"

#include <algorithm>

namespace shell::acl {

namespace {

using enum Grant;

constexpr const char* kDevOrigins[] = {"http://localhost:3001", "http://127.0.0.1:3001"};

bool any_window(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, label); });
}

// An origin is compared as the view reports it; a trailing "/" on either side is not significant.
std::string_view trim_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

} // namespace

// The grants are the command table's own, so a key is written once, next to its handler.
std::span<const Permission> permissions() {
  // Built on the first call and kept until exit, so the returned span stays valid.
  static const std::vector<Permission> table = [] {
    std::vector<Permission> out;
    for (const auto& c : plugins::commands())
      out.push_back({c.key, c.grant});
    return out;
  }();
  return table;
}

std::vector<std::string> remote_origins(std::string_view web_base, bool local_environment) {
  std::vector<std::string> out;
  if (!web_base.empty()) out.emplace_back(trim_slash(web_base));
  if (local_environment)
    for (const char* o : kDevOrigins)
      if (std::find(out.begin(), out.end(), o) == out.end()) out.emplace_back(o);
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it:
      // "a*c" on "abcc" first stops at the third character, then retries and matches at the
      // fourth.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Leftover stars match nothing, so "main*" accepts "main".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

core::Status check(std::string_view key, std::string_view window_label, std::string_view origin,
                   std::span<const std::string> remote_origins, const Windows& windows) {
  // An unknown key and a refused one get the same message.
  auto refuse = [&] { return core::err("Command " + std::string(key) + " not allowed by ACL"); };
  const plugins::Command* it = plugins::find_command(key);
  if (!it) return refuse();

  const bool local = origin == kLocalOrigin;
  // An empty origin is never remote, even if the list holds an empty entry.
  const bool remote_allowed =
      !local && !origin.empty() &&
      std::any_of(remote_origins.begin(), remote_origins.end(),
                  [&](const std::string& o) { return trim_slash(o) == trim_slash(origin); });

  // A grant that is neither LocalPages nor WebApp can pass through either window list, but a
  // remote origin only through this one.
  const bool web_app = it->grant != LocalPages && (local || remote_allowed) &&
                       any_window(windows.web_app, window_label);
  const bool local_pages =
      it->grant != WebApp && local && any_window(windows.local_pages, window_label);
  if (web_app || local_pages) return {};
  return refuse();
}

} // namespace shell::acl
