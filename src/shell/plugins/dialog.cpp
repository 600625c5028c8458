// The dialog plugin: the save dialog, whose choice is the only file the fs plugin will write.
#include "core/log.hpp"
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> filters(const Args& r) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  ORU_TRY_ASSIGN(const Json* f, r.optional("filters"));
  if (!f) return out;
  if (!f->is_array()) return r.error("filters", "expected a list of filters");
  const core::Error shape = r.error("filters", "expected {name, extensions}");
  for (const auto& filter : *f) {
    if (!filter.is_object() || !filter.value("name", Json()).is_string() ||
        !filter.value("extensions", Json()).is_array())
      return shape;
    std::vector<std::string> exts;
    for (const auto& e : filter["extensions"]) {
      if (!e.is_string()) return shape;
      exts.push_back(e.get<std::string>());
    }
    out.emplace_back(filter["name"].get<std::string>(), std::move(exts));
  }
  return out;
}

// The page names the file, never the folder: the dialog opens in the documents folder, so a page
// cannot steer one Enter into ~/.config/autostart. The user may still pick any folder there.
std::string start_path(const std::optional<std::string>& page_path) {
  const std::string folder = documents_folder();
  std::string name = page_path ? paths::basename(*page_path) : std::string();
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) name.clear();
  if (name.empty()) return folder;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

R save(Context& s, const Invocation&, const Args& r) {
  SaveDialog d;
  ORU_TRY_ASSIGN(auto title, r.opt_str("title"));
  d.title = title.value_or("");
  ORU_TRY_ASSIGN(auto page_path, r.opt_str("defaultPath"));
  d.default_path = start_path(page_path);
  ORU_TRY_ASSIGN(d.filters, filters(r));
  auto picked = s.app.backend().save_dialog(d);
  if (!picked) return Json(nullptr);
  ORU_TRY_ASSIGN(auto where, locate(picked->string()));
  const std::string path = canonical(where);
  {
    std::lock_guard lock(s.mutex);
    s.chosen[path] = where;
  }
  ORU_DEBUG(kTarget, "save dialog chose {}", path);
  return Json(path);
}

constexpr Command kCommands[] = {
    {"plugin:dialog|save", WebApp, save},
};

} // namespace

std::span<const Command> dialog_commands() {
  return kCommands;
}

} // namespace shell::plugins
