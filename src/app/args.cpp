/*
 * Reads one named argument from a command's payload as a typed value, or says why it cannot. Each
 * reader first has member() find the key, then checks the JSON type without converting between
 * kinds, so the text "true" is no boolean. Failures of both steps are worded through
 * argument_error(). float_json() goes the other way, from a float to JSON.
 */
#include "app/args.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace app::args {
namespace {

// How the reader names what it found, e.g. `string "true"` or `integer `1``.
std::string found(const shell::Json& v) {
  switch (v.type()) {
  case shell::Json::value_t::null:
    return "null";
  case shell::Json::value_t::boolean:
    return fmt::format("boolean `{}`", v.get<bool>());
  case shell::Json::value_t::number_integer:
    return fmt::format("integer `{}`", v.get<std::int64_t>());
  // The JSON parser stores 1 as unsigned and -1 as signed; both are called integers in the
  // message.
  case shell::Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", v.get<std::uint64_t>());
  case shell::Json::value_t::number_float:
    return fmt::format("floating point `{}`", v.get<double>());
  case shell::Json::value_t::string: {
    // Long texts are not echoed back: the answer stays small whatever was sent.
    const auto& s = v.get_ref<const std::string&>();
    // The size is in bytes: a text of 64 is still quoted, one of 65 is only named "string".
    if (s.size() > 64) return "string";
    return "string " + shell::json_text(v);
  }
  case shell::Json::value_t::array:
    return "sequence";
  case shell::Json::value_t::object:
    return "map";
  default:
    return "value";
  }
}

// The member for `key`, or the argument error of a byte payload or a missing key.
core::Result<const shell::Json*> member(std::string_view command, const Payload& payload,
                                        std::string_view key) {
  // Checked first, since an empty optional must not be dereferenced below.
  if (!payload)
    return core::err(argument_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  // A payload that is JSON but no object, such as an array, ends as a missing key.
  if (payload->is_object()) {
    auto it = payload->find(key);
    // Points into the payload, so it is valid only while the payload lives unchanged; the readers
    // below copy the value out before returning. A key holding null counts as present, so text()
    // then reports a wrong type rather than a missing key.
    if (it != payload->end()) return &*it;
  }
  return core::err(argument_error(command, key,
                                  fmt::format("command {} missing required key {}", command, key)));
}

core::Error type_error(std::string_view command, std::string_view key, const shell::Json& v,
                       std::string_view expected) {
  // A boolean where text is expected gives "invalid type: boolean `true`, expected a string" as
  // the reason.
  return core::err(argument_error(
      command, key, fmt::format("invalid type: {}, expected {}", found(v), expected)));
}

} // namespace

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

core::Result<std::string> text(std::string_view command, const Payload& payload,
                               std::string_view key) {
  auto m = member(command, payload, key);
  if (!m.ok()) return core::err(m.error());
  if (!m.value()->is_string()) return type_error(command, key, *m.value(), "a string");
  return m.value()->get<std::string>();
}

core::Result<bool> boolean(std::string_view command, const Payload& payload, std::string_view key) {
  auto m = member(command, payload, key);
  if (!m.ok()) return core::err(m.error());
  if (!m.value()->is_boolean()) return type_error(command, key, *m.value(), "a boolean");
  return m.value()->get<bool>();
}

core::Result<float> number(std::string_view command, const Payload& payload, std::string_view key) {
  auto m = member(command, payload, key);
  if (!m.ok()) return core::err(m.error());
  const auto& v = *m.value();
  // is_number_integer() is true for unsigned values too, hence the second test:
  // 18446744073709551615 read as signed would come out as -1. Large integers round to the nearest
  // float step, so 16777217 becomes 16777216.
  if (v.is_number_integer() && !v.is_number_unsigned())
    return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, so it comes back as a
    // successful result holding infinity. A caller that needs a finite number must check for it.
    double d = v.get<double>();
    // Narrowing a double beyond the float range is undefined: saturate to infinity instead.
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
  }
  return type_error(command, key, v, "f32");
}

core::Result<shell::Json> any(std::string_view command, const Payload& payload,
                              std::string_view key) {
  auto m = member(command, payload, key);
  if (!m.ok()) return core::err(m.error());
  // Copied, so the result does not depend on the payload's lifetime.
  return *m.value();
}

shell::Json float_json(float value) {
  // JSON has no infinity or NaN, so an infinity obtained from number() would be written as null.
  if (!std::isfinite(value)) return nullptr;
  // fmt writes the shortest decimal that reads back as the same float, "0.6" for 0.6f, and strtod
  // takes the double nearest to that text. Widening the float directly would carry its rounding
  // error into the JSON.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

} // namespace app::args
