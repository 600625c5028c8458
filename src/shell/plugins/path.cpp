// The path plugin: lexical path operations on "/"-separated text, and the user's folders.
#include "core/fd.hpp"
#include "shell/plugins/plugin.hpp"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace paths {

// Works on the text alone and never asks the disk, so a symbolic link before ".." is not followed.
// "/a/./b/../c" becomes "/a/c", and an empty path or "a/.." becomes ".".
std::string normalize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive so that a path ending in '/' gives one last empty part, which is
  // dropped; i never goes past size() when substr is called.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the name before it. With nothing left to cancel it is dropped at the root,
      // so "/../a" gives "/a", but kept in a relative path, so "a/../../b" gives "../b". A kept
      // ".." is never cancelled by the next one.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {
std::string_view strip_trailing_slashes(std::string_view p) {
  // Stops at one character, so "/" and "//" both end as "/" and the root stays distinct from an
  // empty path.
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  return p;
}
} // namespace

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The extension goes only if something is left: "/a/report.txt/" with ".txt" gives "report",
  // while ".txt" with ".txt" stays whole.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
    name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Stripping again removes doubled separators, so "a//b" gives "a". For "/a" nothing is left
  // before the slash, and the empty result stands for the root.
  std::string_view dir = strip_trailing_slashes(p.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

std::string extname(std::string_view path) {
  std::string name = basename(path);
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".bashrc" gives "", "a.tar.gz"
  // gives "gz" without the dot.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

} // namespace paths

namespace plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An unset, empty or relative value counts as absent, so what comes from the environment is an
  // absolute path.
  return v && *v == '/' ? std::string(v) : fallback;
}

R basename(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto p, r.str("path"));
  ORU_TRY_ASSIGN(auto ext, r.opt_str("ext"));
  // The paths:: prefix is needed here and in the handlers below that share a name with their
  // helper; without it the name would find the handler itself.
  return Json(paths::basename(p, ext.value_or("")));
}

R dirname(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto p, r.str("path"));
  return Json(paths::dirname(p));
}

R extname(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto p, r.str("path"));
  return Json(paths::extname(p));
}

R is_absolute(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto p, r.str("path"));
  return Json(!p.empty() && p.front() == '/');
}

R normalize(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto p, r.str("path"));
  return Json(paths::normalize(p));
}

// A later absolute part does not start afresh, unlike in resolve: "a" and "/b" give "a/b". No
// parts, or only empty ones, give ".".
R join(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto parts, r.strings("paths"));
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return Json(paths::normalize(joined));
}

R resolve(Context&, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto parts, r.strings("paths"));
  std::string resolved;
  // Goes from the last part back and stops at the first absolute one, since earlier parts cannot
  // matter then: "/a", "/b", "c" gives "/b/c".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (it->front() == '/') break;
  }
  if (resolved.empty() || resolved.front() != '/') {
    // With a null buffer getcwd allocates the text itself, so it must be released with free once
    // copied.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return core::err(core::errno_text("current folder"));
    resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
    std::free(cwd);
  }
  return Json(paths::normalize(resolved));
}

R resolve_directory(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto dir, r.str("directory"));
  ORU_TRY_ASSIGN(auto sub, r.opt_str("path"));
  ORU_TRY_ASSIGN(std::string path, base_directory(s.settings, dir));
  if (sub && !sub->empty()) {
    // A leading '/' would otherwise be glued onto the base folder and silently read as relative.
    if (sub->front() == '/') return r.error("path", "expected a relative path");
    path += "/" + *sub;
  }
  return Json(paths::normalize(path));
}

constexpr Command kCommands[] = {
    {"plugin:path|basename", Both, basename},
    {"plugin:path|dirname", Both, dirname},
    {"plugin:path|extname", Both, extname},
    {"plugin:path|is_absolute", Both, is_absolute},
    {"plugin:path|join", Both, join},
    {"plugin:path|normalize", Both, normalize},
    {"plugin:path|resolve", Both, resolve},
    {"plugin:path|resolve_directory", Both, resolve_directory},
};

} // namespace

// The environment is read anew on each call, and the folders need not exist. The text is not
// normalized: with HOME unset, "config" may be "//.config", which resolve_directory folds into
// "/.config".
Result<std::string> base_directory(const PluginSettings& settings, const std::string& name) {
  const std::string home = env_or("HOME", "/");
  const std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
  const std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
  const std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  const std::map<std::string, std::string> dirs = {
      {"home", home},
      {"desktop", env_or("XDG_DESKTOP_DIR", home + "/Desktop")},
      {"document", env_or("XDG_DOCUMENTS_DIR", home + "/Documents")},
      {"download", env_or("XDG_DOWNLOAD_DIR", home + "/Downloads")},
      {"config", config},
      {"data", data},
      {"cache", cache},
      {"temp", env_or("TMPDIR", "/tmp")},
      {"appConfig", config + "/" + settings.app_id},
      {"appData", data + "/" + settings.app_id},
      {"appCache", cache + "/" + settings.app_id},
      {"appLog", data + "/" + settings.app_id + "/logs"},
  };
  auto it = dirs.find(name);
  if (it == dirs.end()) return core::err("unknown directory " + name);
  return it->second;
}

// Tries the environment first, then user-dirs.dirs, then falls back to home. A file that cannot be
// opened gives no lines and so also ends at home.
std::string documents_folder() {
  const std::string home = env_or("HOME", "/");
  std::string dir = env_or("XDG_DOCUMENTS_DIR", "");
  if (dir.empty()) {
    // The desktop writes it as XDG_DOCUMENTS_DIR="$HOME/Documents".
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    std::ifstream in(env_or("XDG_CONFIG_HOME", home + "/.config") + "/user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
      // A line holding just the key ends in its opening quote and would pass the last test; the
      // size test keeps the length computed below from wrapping under zero.
      if (!line.starts_with(kKey) || line.size() <= kKey.size() || line.back() != '"') continue;
      std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
      // The 5 is the length of "$HOME": with home "/home/u", "$HOME/Papers" becomes
      // "/home/u/Papers". A value that is still not absolute is ignored, and the last usable line
      // wins.
      if (value.starts_with("$HOME")) value = home + value.substr(5);
      if (!value.empty() && value.front() == '/') dir = value;
    }
  }
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as the documents folder.
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return home;
  return paths::normalize(dir);
}

std::span<const Command> path_commands() {
  return kCommands;
}

} // namespace plugins
} // namespace shell
