#pragma once
// Real Opus packets (a 440 Hz tone, 20 ms, 48 kHz stereo) for the send tracks.
#include <cmath>
#include <cstdint>
#include <opus/opus.h>
#include <vector>

namespace webrtc_test {

inline std::vector<std::vector<std::uint8_t>> opus_tone_packets(int count, double hz = 440.0) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> pcm(960 * 2);
  std::vector<std::uint8_t> buf(4000);
  long t = 0;
  for (int i = 0; i < count; ++i) {
    for (int s = 0; s < 960; ++s, ++t) {
      float v =
          0.3f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(t) / 48000.0));
      pcm[2 * s] = pcm[2 * s + 1] = v;
    }
    int n =
        opus_encode_float(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    out.emplace_back(buf.begin(), buf.begin() + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(enc);
  return out;
}

} // namespace webrtc_test
