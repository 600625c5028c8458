/*
 * Cuts interleaved float samples into 20 ms frames and encodes each into a packet of its own; the
 * tone maker builds its samples and passes them through the same encoder.
 */
#include "support/opus_packets.hpp"

#include <cmath>
#include <opus/opus.h>

namespace test_support {

Packets encode_opus(const std::vector<float>& pcm, std::uint32_t rate, int channels) {
  int error = 0;
  OpusEncoder* enc =
      opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_VOIP, &error);
  // Samples per channel: 48000 / 50 = 960, so a stereo step is 1920 floats.
  const auto frame = static_cast<std::size_t>(rate / 50);
  const auto step = frame * static_cast<std::size_t>(channels);
  Packets out;
  std::vector<std::uint8_t> buf(4000);
  for (std::size_t off = 0; enc && off + step <= pcm.size(); off += step) {
    int n = opus_encode_float(enc, pcm.data() + off, static_cast<int>(frame), buf.data(),
                              static_cast<opus_int32>(buf.size()));
    // A frame that fails to encode leaves an empty packet, so packet numbers still match frame
    // numbers.
    out.emplace_back(buf.begin(), buf.begin() + (n > 0 ? n : 0));
  }
  if (enc) opus_encoder_destroy(enc);
  return out;
}

Packets opus_tone_packets(int count, double hz) {
  std::vector<float> pcm(static_cast<std::size_t>(count) * 960 * 2);
  for (std::size_t t = 0; t < pcm.size() / 2; ++t) {
    float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(t) / 48000.0));
    pcm[2 * t] = pcm[2 * t + 1] = v;
  }
  return encode_opus(pcm, 48000, 2);
}

} // namespace test_support
