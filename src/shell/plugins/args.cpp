/*
 * Turns the JSON arguments of a command into typed C++ values, or into an error that names the key
 * and what was expected. Each reader fetches the member first, by read.require when it must be
 * there or by optional when missing or null is allowed, and checks its type before converting it.
 * Nothing is coerced: a number is not read as a string, nor a string as a flag.
 */
#include "shell/plugins/plugin.hpp"

namespace shell::plugins {

namespace {

// JSON integers read from script arrive signed or unsigned.
bool non_negative(const Json& v) {
  // The sign is tested before callers convert to std::uint64_t, where -1 would wrap to a huge
  // number. A float such as 3.0 is not an integer here and is refused.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

} // namespace

Result<std::string> Args::str(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, read.require(key));
  if (!m->is_string()) return error(key, "expected a string");
  return m->get<std::string>();
}

Result<std::optional<std::string>> Args::opt_str(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, optional(key));
  if (!m) return std::optional<std::string>();
  if (!m->is_string()) return error(key, "expected a string");
  return std::optional<std::string>(m->get<std::string>());
}

Result<bool> Args::flag(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, optional(key));
  if (!m) return false;
  if (!m->is_boolean()) return error(key, "expected a boolean");
  return m->get<bool>();
}

Result<std::uint64_t> Args::uint(std::string_view key, bool required, std::uint64_t fallback,
                                 std::uint64_t max) const {
  ORU_TRY_ASSIGN(const Json* m, required ? read.require(key) : optional(key));
  // Reached with null only when the argument is not required; the fallback is returned without
  // being held to max.
  if (!m) return fallback;
  if (!non_negative(*m) || m->get<std::uint64_t>() > max)
    return error(key, "expected an integer from 0 to " + std::to_string(max));
  return m->get<std::uint64_t>();
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, read.require(key));
  if (!m->is_array()) return error(key, "expected a list of strings");
  std::vector<std::string> out;
  for (const auto& v : *m) {
    if (!v.is_string()) return error(key, "expected a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::string> Args::bytes(std::string_view key) const {
  ORU_TRY_ASSIGN(const Json* m, read.require(key));
  if (!m->is_array()) return error(key, "expected a list of bytes");
  std::string out;
  out.reserve(m->size());
  for (const auto& v : *m) {
    if (!non_negative(v) || v.get<std::uint64_t>() > 255)
      return error(key, "expected a list of bytes");
    out.push_back(static_cast<char>(v.get<std::uint64_t>()));
  }
  return out;
}

} // namespace shell::plugins
