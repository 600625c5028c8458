/*
 * Tests how a capture gets its configuration: picking a sample rate and chunk length from one
 * device range, picking a range among those a device offers, deriving the frame and Opus figures,
 * and finding devices by name. The tests of ranges and figures run tables of plain values and need
 * no host. The device tests share a fixture whose fake host is filled anew before each test. The
 * order in which its devices are added matters, because lookup takes the first match and one test
 * indexes the device list.
 */
#include "audio/config.hpp"
#include "audio/fake/fake_host.hpp"
#include "support/audio_app.hpp"

#include <gtest/gtest.h>

namespace audio {
namespace {

using fake::range;
using testing::LogCapture;

// Largest std::uint32_t value; as a buffer maximum it leaves the frame count practically unbounded
// above.
constexpr std::uint32_t kMax = 4294967295u;

struct ChoiceCase {
  ConfigRange range;
  std::optional<RateAndChunk> expected;
};

TEST(ChooseRateAndChunk, WorkedExamples) {
  // Frames are rate times milliseconds over 1000 and must lie strictly inside a known buffer
  // range. At 48000 Hz, 10 ms is 480 frames, which a minimum of 480 rejects, so 20 ms (960) is
  // expected. With bounds 100 and 200, 48000 Hz gives 240 frames even at 5 ms, while 24000 Hz
  // gives 120 and fits.
  const ChoiceCase cases[] = {
      {range(2, 44100, 44100, SampleFormat::F32, BufferSize{0, kMax}), RateAndChunk{44100, 10}},
      {range(2, 48000, 48000, SampleFormat::F32, BufferSize{480, 4800}), RateAndChunk{48000, 20}},
      {range(2, 16000, 48000), RateAndChunk{48000, 10}},
      {range(2, 44100, 44100), RateAndChunk{44100, 10}},
      {range(2, 8000, 48000, SampleFormat::F32, BufferSize{100, 200}), RateAndChunk{24000, 5}},
      {range(2, 48000, 48000, SampleFormat::F32, BufferSize{0, 200}), std::nullopt},
      {range(2, 48000, 44100), std::nullopt},
      // A maximum equal to the frames rejects the pair as well (strict bounds).
      {range(2, 48000, 48000, SampleFormat::F32, BufferSize{0, 480}), RateAndChunk{48000, 5}},
      // Fall-back with a known buffer range: the first length that fits at the maximum rate.
      {range(1, 44100, 44100, SampleFormat::F32, BufferSize{500, 1000}), RateAndChunk{44100, 20}},
      {range(1, 44100, 44100, SampleFormat::F32, BufferSize{3000, 4000}), std::nullopt},
      {range(2, 96000, 192000), RateAndChunk{192000, 10}},
      {range(2, 8000, 8000), RateAndChunk{8000, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_rate_and_chunk(c.range), c.expected) << describe(c.range);
  }
}

TEST(SelectConfigRange, KeyIsDistanceOfTheMaximumRateAndEarlierWinsTies) {
  struct Case {
    std::vector<ConfigRange> inputs, outputs;
    bool include_output;
    std::optional<ConfigRange> expected; // none: "No valid input config"
  };
  const BufferSize any{0, kMax};
  // The distance is taken from the maximum rate to 48000 Hz, not from the nearest rate a range
  // covers. So 8000 to 96000 is 48000 away although it contains 48000, and loses to 44100, which
  // is 3900 away. I16 samples, a minimum above the maximum and zero channels each rule a range
  // out.
  const Case cases[] = {
      {{range(2, 44100, 44100), range(2, 48000, 48000), range(2, 96000, 96000),
        range(2, 48000, 48000, SampleFormat::I16)},
       {},
       true,
       range(2, 48000, 48000)},
      {{range(2, 8000, 96000, SampleFormat::F32, any),
        range(2, 44100, 44100, SampleFormat::F32, any)},
       {},
       false,
       range(2, 44100, 44100, SampleFormat::F32, any)},
      {{range(1, 48000, 48000), range(2, 48000, 48000)}, {}, false, range(1, 48000, 48000)},
      // A render endpoint: nothing without its output ranges, its output range with them.
      {{}, {range(2, 48000, 48000)}, false, std::nullopt},
      {{}, {range(2, 48000, 48000)}, true, range(2, 48000, 48000)},
      // Equal keys across the two lists: the input range wins.
      {{range(1, 48000, 48000)}, {range(2, 48000, 48000)}, true, range(1, 48000, 48000)},
      {{range(2, 48000, 48000, SampleFormat::I16), range(2, 48000, 44100)},
       {},
       false,
       std::nullopt},
      {{range(0, 48000, 48000)}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = select_config_range(c.inputs, c.outputs, c.include_output);
    if (c.expected) {
      // The fatal assertion leaves the test on an error, so the value is read only when there is
      // one.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "No valid input config");
    }
  }
}

TEST(SelectConfigRange, LogsRejectedRangesOfAtMostFiveChannels) {
  LogCapture logs;
  // Two ranges are rejected for their I16 format, but only the one with five channels may log; six
  // is past the limit. The last range is valid, so the selection itself succeeds.
  const std::vector<ConfigRange> inputs{range(5, 48000, 48000, SampleFormat::I16),
                                        range(6, 48000, 48000, SampleFormat::I16),
                                        range(2, 48000, 48000)};
  ASSERT_TRUE(select_config_range(inputs, {}, false).ok());
  auto records = logs.lines();
  ASSERT_EQ(logs.count_containing("Invalid input config!"), 1u);
  for (const auto& r : records) {
    if (r.message.find("Invalid input config!") == std::string::npos) continue;
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(r.target, "oru-audio");
    // rfind with position 0 matches only at the start, so the text after the prefix is left open.
    EXPECT_EQ(
        r.message.rfind("Invalid input config! Channels: 5, sample_format: I16, whole config: ", 0),
        0u)
        << r.message;
  }
}

TEST(CaptureConfig, FiguresOfACapture) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t chunk_ms;
    std::size_t frames;
    std::uint32_t stream_buffer;
    std::uint32_t opus_rate;
    std::size_t opus_samples;
  };
  // Frames are rounded down: 22050 Hz for 10 ms is 220.5, giving 220. The Opus rate is the nearest
  // of 8000, 12000, 16000, 24000 and 48000, and a tie goes up: 20000 lies midway between 16000 and
  // 24000 and gives 24000. Opus samples count two channels whatever the device has, so 16000 Hz
  // mono for 10 ms is 160 times 2, or 320.
  const Case cases[] = {
      {48000, 2, 10, 480, 480, 48000, 960},  {44100, 2, 10, 441, 440, 48000, 960},
      {48000, 2, 20, 960, 960, 48000, 1920}, {16000, 1, 10, 160, 160, 16000, 320},
      {96000, 6, 10, 960, 960, 48000, 960},  {22050, 1, 10, 220, 220, 24000, 480},
      {36000, 2, 10, 360, 360, 48000, 960},  {20000, 2, 10, 200, 200, 24000, 480},
      {14000, 2, 10, 140, 140, 16000, 320},  {10000, 2, 10, 100, 100, 12000, 240},
      {32000, 2, 10, 320, 320, 24000, 480},  {8000, 1, 5, 40, 40, 8000, 80},
  };
  for (const auto& c : cases) {
    auto cfg = make_capture_config(c.rate, c.channels, c.chunk_ms);
    EXPECT_EQ(cfg.frames_per_chunk, c.frames) << c.rate;
    EXPECT_EQ(stream_buffer_frames(cfg.frames_per_chunk), c.stream_buffer) << c.rate;
    EXPECT_EQ(cfg.opus_sample_rate, c.opus_rate) << c.rate;
    EXPECT_EQ(cfg.opus_frame_samples, c.opus_samples) << c.rate;
  }
}

class DeviceQueries : public ::testing::Test {
protected:
  void SetUp() override {
    host.add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
    host.add({.name = std::nullopt, .inputs = {range(2, 48000, 48000)}});
    host.add({.name = "Speakers", .outputs = {range(2, 44100, 44100)}});
    host.add({.name = "Mic", .outputs = {range(2, 48000, 48000)}}); // same name, later
    // Its name equals the one an unreadable name is looked up under, and its rate and channel
    // count differ from that device's, so a test can tell which was found.
    host.add({.name = "no-name", .inputs = {range(1, 16000, 16000)}});
    // Has a usable input range, so a failure seen on this device comes from its output query.
    host.add(
        {.name = "Broken", .inputs = {range(2, 48000, 48000)}, .output_error = "query failed"});
  }
  fake::FakeHost host;
};

TEST_F(DeviceQueries, LookupIsExactAndTakesTheFirstMatch) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t>
        channels; // of the found device's first input range; none: output device
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"Mic", 1, std::nullopt},
      {"no-name", 2, std::nullopt}, // the unreadable name comes first
      {"Speakers", std::nullopt, std::nullopt},
      {"mic", std::nullopt, "No device with name: \"mic\""},
      {"Mic ", std::nullopt, "No device with name: \"Mic \""},
      {"", std::nullopt, "No device with name: \"\""},
      {"a\"b\\c\n", std::nullopt, "No device with name: \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    auto d = find_device_by_name(host, c.name);
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.name;
    auto inputs = (*d)->input_configs();
    ASSERT_TRUE(inputs.ok());
    // The channel count identifies the device found: the first "Mic" has a mono input, the later
    // one has no inputs at all.
    if (c.channels) {
      ASSERT_FALSE(inputs->empty());
      EXPECT_EQ((*inputs)[0].channels, *c.channels);
    } else {
      EXPECT_TRUE(inputs->empty());
    }
  }
}

TEST_F(DeviceQueries, OutputTests) {
  // Each fallback is the opposite of the expected answer, so an error fails the check instead of
  // passing as a result.
  EXPECT_EQ(is_output_device(host, "Speakers").value_or(false), true);
  EXPECT_EQ(is_output_device(host, "Mic").value_or(true), false); // the input device comes first
  auto broken = is_output_device(host, "Broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "query failed");
  auto missing = is_output_device(host, "Nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No device with name: \"Nothing\"");

  auto devices = host.devices();
  ASSERT_TRUE(devices.ok());
  std::vector<bool> has;
  for (auto& d : *devices)
    has.push_back(has_output_config(*d));
  // One entry per device in the order added. The last is "Broken": has_output_config turns its
  // failed query into false, whereas is_output_device returned the error.
  EXPECT_EQ(has, (std::vector<bool>{false, false, true, true, false, false}));
  // The output query is made and its failure counts even when the ranges are then unused.
  auto sel = select_input_config(*(*devices)[5], false);
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error(), "query failed");
}

TEST_F(DeviceQueries, EnumerationFailureIsPassedOn) {
  // "Mic" does exist in the fixture, so the error below can only come from the enumeration, not
  // from a missing name.
  host.fail_enumeration("enumeration failed");
  auto d = find_device_by_name(host, "Mic");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "enumeration failed");
  EXPECT_EQ(is_output_device(host, "Mic").ok(), false);
}

} // namespace
} // namespace audio
