#include "audio/config.hpp"
#include "audio/encoder.hpp"
#include "audio/resampler.hpp"
#include "support/signal.hpp"

#include <gtest/gtest.h>

namespace audio {
namespace {

using testing::dominant_frequency;
using testing::tone;

// Every input rate a device may have yields whole Opus frames at the Opus rate, one per chunk
// once the converter's short delay is filled, and keeps the pitch.
TEST(FrameResampler, WholeFramesAtEveryRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t chunk_ms;
  };
  const Case cases[] = {{44100, 10}, {88200, 10}, {96000, 10}, {192000, 10}, {32000, 10},
                        {22050, 10}, {44100, 5},  {44100, 60}, {11025, 20},  {7000, 10}};
  for (const auto& c : cases) {
    auto cfg = make_capture_config(c.rate, 2, c.chunk_ms);
    const std::size_t frame = cfg.opus_frame_samples / 2;
    auto r = FrameResampler::create(cfg.input_sample_rate, cfg.opus_sample_rate, 2, frame);
    ASSERT_TRUE(r.ok()) << r.error();
    const double seconds = 2.0;
    auto in = tone(440.0, c.rate, 2, seconds);
    const std::size_t chunk = cfg.frames_per_chunk * 2;
    std::size_t chunks = 0, frames_out = 0, max_per_chunk = 0;
    std::vector<float> out, collected;
    for (std::size_t off = 0; off + chunk <= in.size(); off += chunk, ++chunks) {
      ASSERT_TRUE((*r)->push(std::span<const float>(in.data() + off, chunk)).ok());
      std::size_t here = 0;
      while ((*r)->pop(out)) {
        ASSERT_EQ(out.size(), frame * 2);
        collected.insert(collected.end(), out.begin(), out.end());
        ++here;
      }
      frames_out += here;
      max_per_chunk = std::max(max_per_chunk, here);
    }
    // The chunk holds J = floor(rate * ms / 1000) frames, so the output follows the true
    // input duration, within one frame and the converter's delay.
    const double expected =
        chunks * double(cfg.frames_per_chunk) / c.rate * cfg.opus_sample_rate / frame;
    EXPECT_NEAR(double(frames_out), expected, 1.5) << c.rate << " Hz, " << c.chunk_ms << " ms";
    EXPECT_LE(max_per_chunk, 2u) << c.rate;
    auto left = testing::channel_of(collected, 2, 0);
    EXPECT_NEAR(dominant_frequency(left, cfg.opus_sample_rate), 440.0, 5.0) << c.rate;
  }
}

TEST(Resampler, RefusesZeroRatesAndChannels) {
  EXPECT_FALSE(Resampler::create(0, 48000, 2).ok());
  EXPECT_FALSE(Resampler::create(48000, 0, 2).ok());
  EXPECT_FALSE(Resampler::create(48000, 48000, 0).ok());
  EXPECT_FALSE(FrameResampler::create(44100, 48000, 2, 0).ok());
}

// Packets per chunk and their size limit: the encode gets the stereo samples of one chunk at
// the Opus rate and at most that many bytes.
TEST(ChunkEncoder, OnePacketPerChunkWithinTheSizeLimit) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t chunk_ms;
  };
  const Case cases[] = {{48000, 2, 10}, {48000, 2, 20}, {16000, 1, 10}, {8000, 1, 60},
                        {96000, 6, 10}, {44100, 1, 10}, {24000, 2, 5}};
  for (const auto& c : cases) {
    auto cfg = make_capture_config(c.rate, c.channels, c.chunk_ms);
    auto enc = ChunkEncoder::create(cfg);
    ASSERT_TRUE(enc.ok()) << enc.error();
    auto in = testing::voice(c.rate, c.channels, 1.0);
    const std::size_t chunk = cfg.frames_per_chunk * c.channels;
    std::size_t chunks = 0, packets = 0;
    for (std::size_t off = 0; off + chunk <= in.size(); off += chunk, ++chunks) {
      ASSERT_TRUE((*enc)
                      ->encode(std::span<const float>(in.data() + off, chunk),
                               [&](std::span<const std::uint8_t> p) {
                                 EXPECT_GT(p.size(), 0u);
                                 EXPECT_LE(p.size(), cfg.opus_frame_samples);
                                 ++packets;
                               })
                      .ok());
    }
    EXPECT_NEAR(double(packets), double(chunks), 1.0) << c.rate << "/" << c.channels;
  }
}

} // namespace
} // namespace audio
