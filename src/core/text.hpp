#pragma once
// The diagnostic form of an outside text in log lines and error answers.
#include <string>
#include <string_view>

namespace core {

// In double quotes, with quotes and backslashes escaped and control characters written as
// \0, \t, \r, \n or \u{hh}.
std::string debug_quote(std::string_view text);

} // namespace core
