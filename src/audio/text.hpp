#pragma once
// The diagnostic form of a text in log lines and error answers: in double quotes, with quotes,
// backslashes and control characters escaped.
#include <string>
#include <string_view>

namespace audio {

std::string debug_quote(std::string_view text);

} // namespace audio
