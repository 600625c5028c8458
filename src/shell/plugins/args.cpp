#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

// JSON integers read from script arrive signed or unsigned.
bool non_negative(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

} // namespace

std::string arg_error(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

Result<Json> done(const Status& s) {
  ORU_TRY(s);
  return Json(nullptr);
}

Result<const Json*> Args::member(const char* key, bool required) const {
  auto it = args.find(key);
  if (it == args.end() || (it->is_null() && !required)) {
    if (required)
      return core::err(
          arg_error(command, key, "command " + command + " missing required key " + key));
    return static_cast<const Json*>(nullptr);
  }
  return &*it;
}

Result<std::string> Args::str(const char* key) const {
  ORU_TRY_ASSIGN(const Json* m, member(key, true));
  if (!m->is_string()) return core::err(arg_error(command, key, "expected a string"));
  return m->get<std::string>();
}

Result<std::optional<std::string>> Args::opt_str(const char* key) const {
  ORU_TRY_ASSIGN(const Json* m, member(key, false));
  if (!m) return std::optional<std::string>();
  if (!m->is_string()) return core::err(arg_error(command, key, "expected a string"));
  return std::optional<std::string>(m->get<std::string>());
}

Result<bool> Args::flag(const char* key) const {
  ORU_TRY_ASSIGN(const Json* m, member(key, false));
  if (!m) return false;
  if (!m->is_boolean()) return core::err(arg_error(command, key, "expected a boolean"));
  return m->get<bool>();
}

Result<std::uint64_t> Args::uint(const char* key, bool required, std::uint64_t fallback,
                                 std::uint64_t max) const {
  ORU_TRY_ASSIGN(const Json* m, member(key, required));
  if (!m) return fallback;
  if (!non_negative(*m) || m->get<std::uint64_t>() > max)
    return core::err(
        arg_error(command, key, "expected an integer from 0 to " + std::to_string(max)));
  return m->get<std::uint64_t>();
}

Result<std::vector<std::string>> Args::strings(const char* key) const {
  ORU_TRY_ASSIGN(const Json* m, member(key, true));
  if (!m->is_array()) return core::err(arg_error(command, key, "expected a list of strings"));
  std::vector<std::string> out;
  for (const auto& v : *m) {
    if (!v.is_string()) return core::err(arg_error(command, key, "expected a list of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::string> Args::bytes(const char* key) const {
  ORU_TRY_ASSIGN(const Json* m, member(key, true));
  if (!m->is_array()) return core::err(arg_error(command, key, "expected a list of bytes"));
  std::string out;
  out.reserve(m->size());
  for (const auto& v : *m) {
    if (!non_negative(v) || v.get<std::uint64_t>() > 255)
      return core::err(arg_error(command, key, "expected a list of bytes"));
    out.push_back(static_cast<char>(v.get<std::uint64_t>()));
  }
  return out;
}

} // namespace shell::plugins
