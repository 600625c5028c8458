/*
 * Renders sample formats, configuration ranges and stream configurations as text, with a fixed
 * word wherever an optional buffer size is absent.
 */
#include "audio/host.hpp"

#include <fmt/format.h>

namespace audio {

std::string_view short_name(SampleFormat format) {
  switch (format) {
  case SampleFormat::I8:
    return "I8";
  case SampleFormat::I16:
    return "I16";
  case SampleFormat::I32:
    return "I32";
  case SampleFormat::I64:
    return "I64";
  case SampleFormat::U8:
    return "U8";
  case SampleFormat::U16:
    return "U16";
  case SampleFormat::U32:
    return "U32";
  case SampleFormat::U64:
    return "U64";
  case SampleFormat::F32:
    return "F32";
  case SampleFormat::F64:
    return "F64";
  }
  // Reached only by a value outside the enumerators, as each of them has a case above.
  return "?";
}

std::string describe(const ConfigRange& r) {
  // Doubled braces are fmt's escape for single ones, so bounds of 64 and 4096 print as Range {
  // min: 64, max: 4096 }.
  std::string buffer = r.buffer_size ? fmt::format("Range {{ min: {}, max: {} }}",
                                                   r.buffer_size->min, r.buffer_size->max)
                                     : "Unknown";
  return fmt::format("SupportedStreamConfigRange {{ channels: {}, min_sample_rate: SampleRate({}), "
                     "max_sample_rate: SampleRate({}), buffer_size: {}, sample_format: {} }}",
                     r.channels, r.min_sample_rate, r.max_sample_rate, buffer,
                     short_name(r.sample_format));
}

std::string describe(const StreamConfig& c) {
  // Two channels at 48000 without a buffer size give StreamConfig { channels: 2, sample_rate:
  // SampleRate(48000), buffer_size: Default }.
  std::string buffer = c.buffer_frames ? fmt::format("Fixed({})", *c.buffer_frames) : "Default";
  return fmt::format(
      "StreamConfig {{ channels: {}, sample_rate: SampleRate({}), buffer_size: {} }}", c.channels,
      c.sample_rate, buffer);
}

} // namespace audio
