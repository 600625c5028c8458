#pragma once
// Real Opus packets, made with the codec the program decodes with, for the tests that feed tracks.
#include <cstdint>
#include <vector>

namespace test_support {

using Packets = std::vector<std::vector<std::uint8_t>>;

// Interleaved `pcm` at `rate` as 20 ms packets (a last partial frame is left out).
Packets encode_opus(const std::vector<float>& pcm, std::uint32_t rate, int channels);

// `count` packets of a tone of `hz` (amplitude 0.3), 48 kHz stereo.
Packets opus_tone_packets(int count, double hz = 440.0);

} // namespace test_support
