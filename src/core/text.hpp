#pragma once
// Texts from outside: their diagnostic form in log lines and error answers, and the decoding of
// the bytes they arrive as.
#include <cstddef>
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

// Whether `bytes` is well-formed UTF-8, by the Unicode table of well-formed byte sequences.
bool valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 text: each maximal invalid part becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// `bytes` as UTF-8 text of at most `max_bytes` bytes of it: past that it is cut (before a
// character, never inside one) and "…" marks the cut. What outside text reaching a log line or a
// message is given as, so that neither grows with what a server or a file sent.
std::string cut_text(std::string_view bytes, std::size_t max_bytes);
// Without the spaces and tabs at either end, nor a carriage return at the end (a line of a
// header or of a key file).
std::string_view trim_blanks(std::string_view s);

} // namespace core
