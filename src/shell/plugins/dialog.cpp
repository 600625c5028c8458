// The dialog plugin: the save dialog, whose choice is the only file the fs plugin will write.
#include "core/log.hpp"
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> filters(const Args& r) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto f = r.args.find("filters");
  if (f == r.args.end() || f->is_null()) return out;
  if (!f->is_array())
    return core::err(arg_error(r.command, "filters", "expected a list of filters"));
  const std::string shape = arg_error(r.command, "filters", "expected {name, extensions}");
  for (const auto& filter : *f) {
    if (!filter.is_object() || !filter.value("name", Json()).is_string() ||
        !filter.value("extensions", Json()).is_array())
      return core::err(shape);
    std::vector<std::string> exts;
    for (const auto& e : filter["extensions"]) {
      if (!e.is_string()) return core::err(shape);
      exts.push_back(e.get<std::string>());
    }
    out.emplace_back(filter["name"].get<std::string>(), std::move(exts));
  }
  return out;
}

R save(Context& s, const Invocation&, const Args& r) {
  SaveDialog d;
  ORU_TRY_ASSIGN(auto title, r.opt_str("title"));
  d.title = title.value_or("");
  ORU_TRY_ASSIGN(d.default_path, r.opt_str("defaultPath"));
  ORU_TRY_ASSIGN(d.filters, filters(r));
  auto picked = s.app.backend().save_dialog(d);
  if (!picked) return Json(nullptr);
  ORU_TRY_ASSIGN(auto where, locate(picked->string()));
  const std::string path = canonical(where);
  std::lock_guard lock(s.mutex);
  s.chosen[path] = where;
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
