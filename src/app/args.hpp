#pragma once
// Reading one command argument out of an invocation's payload. Every failure is the argument
// error "invalid args `{key}` for command `{name}`: {reason}". Pure functions: no state, no I/O.
#include "core/result.hpp"
#include "shell/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace app::args {

using Payload = std::optional<shell::Json>; // nullopt: a byte payload

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

core::Result<std::string> text(std::string_view command, const Payload& payload,
                               std::string_view key);
core::Result<bool> boolean(std::string_view command, const Payload& payload, std::string_view key);
// Any JSON number, integer or fraction, held as single precision (out of range: infinity).
core::Result<float> number(std::string_view command, const Payload& payload, std::string_view key);
// Any JSON value, null included.
core::Result<shell::Json> any(std::string_view command, const Payload& payload,
                              std::string_view key);

// A single-precision number as web content should see it: 0.6f is written 0.6, not 0.6000000238.
shell::Json float_json(float value);

} // namespace app::args
