#include "audio/text.hpp"

#include <fmt/format.h>

namespace audio {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return debug_quote(text);
  std::size_t end = keep;
  // Back off to the start of a character, so that the cut does not split one.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return fmt::format("{}... ({} bytes)", debug_quote(text.substr(0, end)), text.size());
}

} // namespace audio
