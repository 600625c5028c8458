#pragma once
// How the audio side shows outside texts in log lines and error answers.
#include "core/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace audio {

using core::debug_quote;

// How much of a value a log line shows (see cut_for_log).
inline constexpr std::size_t kLogValueBytes = 128;

// The form in which the audio side logs a value that comes from outside (a device name, an
// error text that holds one): debug_quote of at most `keep` bytes of it, cut at a UTF-8
// character boundary, and when it was cut, "..." and its whole length in bytes after the quotes:
// "Virtual_Mic", or "aaaa…aaaa"... (1048576 bytes). Whatever the value, the line stays short.
std::string cut_for_log(std::string_view text, std::size_t keep = kLogValueBytes);

} // namespace audio
