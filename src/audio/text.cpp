#include "audio/text.hpp"

#include <fmt/format.h>

namespace audio {

std::string cut_for_log(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return debug_quote(text);
  std::size_t end = keep;
  // Back off to the start of a character, so that the cut does not split one.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return fmt::format("{}... ({} bytes)", debug_quote(text.substr(0, end)), text.size());
}

} // namespace audio
