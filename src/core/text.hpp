#pragma once
// The diagnostic form of an outside text in log lines and error answers.
#include <string>
#include <string_view>

namespace core {

// In double quotes, with quotes and backslashes escaped and control characters written as
// \0, \t, \r, \n or \u{hh}.
std::string debug_quote(std::string_view text);

// 0-15 for a hexadecimal digit of either case, else -1.
int hex_digit(char c);

// Each "%XX" (hex digits of either case) becomes its byte; any other '%' stays as written. The
// result is bytes: the caller decides what invalid UTF-8 means.
std::string percent_decode(std::string_view text);

} // namespace core
