// Playback of a received track over the fake device layer.
#include "audio/playback.hpp"
#include "support/audio_app.hpp"
#include "support/opus_packets.hpp"
#include "support/signal.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace audio {
namespace {

using namespace std::chrono_literals;
using fake::range;
using testing::AppFixture;
using testing::FakeRemoteTrack;

test_support::Packets encode_tone(double freq, std::uint32_t rate, int channels, double seconds) {
  return test_support::encode_opus(
      testing::tone(freq, rate, static_cast<std::uint16_t>(channels), seconds), rate, channels);
}

TEST(ClosestOutputConfig, ChoiceAndResampleTarget) {
  struct Case {
    std::vector<ConfigRange> ranges;
    std::uint16_t channels;
    std::uint32_t rate;
    std::optional<ConfigRange> expected;
    std::optional<std::uint32_t> target;
  };
  const Case cases[] = {
      {{range(2, 48000, 48000), range(2, 44100, 96000)},
       2,
       48000,
       range(2, 48000, 48000),
       std::nullopt},
      {{range(2, 8000, 44100), range(2, 8000, 96000)}, 2, 48000, range(2, 8000, 44100), 44100},
      {{range(2, 44000, 44000), range(2, 52000, 52000)}, 2, 48000, range(2, 44000, 44000), 44000},
      {{range(2, 44100, 96000)}, 2, 16000, range(2, 44100, 96000), 96000}, // below the minimum
      {{range(2, 48000, 48000)}, 1, 48000, std::nullopt, std::nullopt},
      {{range(1, 48000, 48000, SampleFormat::I16)}, 1, 48000, std::nullopt, std::nullopt},
      {{range(6, 44100, 44100), range(1, 44100, 44100)}, 1, 8000, range(1, 44100, 44100), 44100},
  };
  for (const auto& c : cases) {
    auto got = closest_output_config(c.ranges, c.channels, c.rate);
    if (!c.expected) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "No valid output config");
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *c.expected);
    EXPECT_EQ(resample_target(*got, c.rate), c.target);
  }
}

// What the track itself says is refused at once; what the sound server answers (the default
// device, its configurations) only on the playback thread, which then ends without a stream.
TEST(PlayRemoteTrack, RefusesWhatItCannotPlay) {
  struct Case {
    std::string mime;
    std::uint32_t rate;
    std::uint16_t channels;
    bool with_output;
    std::string error;
    bool on_its_thread;
  };
  const Case cases[] = {
      {"audio/OPUS", 48000, 2, true, "Received track with unsupported codec: audio/OPUS", false},
      {"audio/opus2", 48000, 2, true, "Received track with unsupported codec: audio/opus2", false},
      {"audio/opus", 44100, 2, true, "Received track with unsupported sample rate: 44100", false},
      {"audio/opus", 48000, 1, true, "No valid output config", true}, // the sink is stereo only
      {"audio/opus", 48000, 2, false, "No default output device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::LogCapture logs;
    AppFixture f;
    f.host->add({.name = "Out", .outputs = {range(2, 48000, 48000)}});
    if (c.with_output) f.host->set_default_output("Out");
    const auto before = f.table().threads->running();
    auto track = std::make_shared<FakeRemoteTrack>(c.mime, c.rate, c.channels);
    auto s = f.recorder->play_remote_track(track);
    if (!c.on_its_thread) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(f.table().threads->wait_until_only(before, 5s));
    EXPECT_EQ(logs.count_containing("Failed to play remote track: " + c.error), 1u);
    EXPECT_TRUE(f.host->streams().empty());
  }
}

// A host whose default output device is answered only once released, as a busy sound server.
class HeldHost final : public Host {
public:
  explicit HeldHost(std::shared_ptr<Host> inner) : inner_(std::move(inner)) {}
  Result<std::vector<std::unique_ptr<Device>>> devices() override { return inner_->devices(); }
  std::unique_ptr<Device> default_input_device() override { return inner_->default_input_device(); }
  std::unique_ptr<Device> default_output_device() override {
    std::unique_lock lock(mutex_);
    askers_.push_back(std::this_thread::get_id());
    if (held_) cv_.wait_for(lock, 20s, [&] { return !held_; });
    return inner_->default_output_device();
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      held_ = on;
    }
    cv_.notify_all();
  }
  std::vector<std::thread::id> askers() const {
    std::lock_guard lock(mutex_);
    return askers_;
  }

private:
  std::shared_ptr<Host> inner_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::thread::id> askers_;
};

// The track is handed over on a GStreamer streaming thread, which must not wait for the sound
// server: with its answer held, the hand-over returns; the playback starts once it comes.
TEST(PlayRemoteTrack, HandsTheTrackOverWithoutAskingTheSoundServer) {
  auto devices = std::make_shared<fake::FakeHost>();
  devices->add({.name = "Out", .outputs = {range(2, 48000, 48000)}});
  devices->set_default_output("Out");
  auto held = std::make_shared<HeldHost>(devices);
  AppFixture f(held);
  held->hold(true);
  auto track = std::make_shared<FakeRemoteTrack>("audio/opus", 48000, 2);
  auto handed = std::async(std::launch::async, [&] {
    return std::pair{f.recorder->play_remote_track(track).ok(), std::this_thread::get_id()};
  });
  const bool returned = handed.wait_for(20s) == std::future_status::ready;
  held->hold(false);
  EXPECT_TRUE(returned) << "the hand-over waits for the sound server";
  auto [ok, hander] = handed.get();
  ASSERT_TRUE(ok);

  auto packets = encode_tone(440.0, 48000, 2, 0.4);
  for (const auto& p : packets)
    track->push(p);
  ASSERT_TRUE(devices->wait_stream(0, 5s));
  const auto askers = held->askers();
  ASSERT_FALSE(askers.empty());
  for (const auto& id : askers)
    EXPECT_NE(id, hander);
  track->end();
}

class PlaybackTest : public ::testing::Test {
protected:
  void SetUp() override {
    f.host->add({.name = "Out", .outputs = {range(2, 44100, 44100), range(1, 44100, 44100)}});
    f.host->add({.name = "Other out", .outputs = {range(2, 48000, 48000)}});
    f.host->set_default_output("Out");
  }
  AppFixture f;
};

// A stereo tone at 48 kHz plays on the 44.1 kHz default sink (resampled) once a quarter second
// is queued; a bad packet is concealed; a time-out drops the stream and the next one starts on
// whatever is then the default device; a stream error rebuilds it; the end of the track ends
// the thread.
TEST_F(PlaybackTest, PlaysConcealsAndRebuilds) {
  testing::LogCapture logs;
  auto track = std::make_shared<FakeRemoteTrack>("audio/opus", 48000, 2);
  ASSERT_TRUE(f.recorder->play_remote_track(track).ok());
  auto packets = encode_tone(660.0, 48000, 2, 1.0);
  for (std::size_t i = 0; i < 20; ++i)
    track->push(packets[i]); // 0.4 s
  auto stream = f.host->wait_stream(0, 5s);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->input());
  EXPECT_EQ(stream->config().sample_rate, 44100u);
  EXPECT_EQ(stream->config().channels, 2);
  ASSERT_TRUE(track->wait_consumed(5s));
  auto heard = stream->pull(20000); // what is queued comes first
  EXPECT_NEAR(testing::dominant_frequency(testing::channel_of(heard, 2, 0), 44100), 660.0, 10.0);
  auto silence = stream->pull(441000); // more than is queued: silence, nothing taken
  EXPECT_EQ(testing::rms(silence), 0.0);

  track->push(std::vector<std::uint8_t>{0xff, 0xff, 0xff}); // not Opus
  for (std::size_t i = 20; i < 30; ++i)
    track->push(packets[i]);
  track->push(std::nullopt); // 5 s without a packet
  ASSERT_TRUE(track->wait_consumed(5s));
  ASSERT_TRUE(AppFixture::wait_until([&] { return !stream->alive(); }));
  EXPECT_EQ(logs.count_containing("Failed to decode opus packet: "), 1u);
  EXPECT_EQ(logs.count_containing("Stopping audio playback after 5 seconds of no data"), 1u);

  f.host->set_default_output("Other out");
  for (std::size_t i = 30; i < 45; ++i)
    track->push(packets[i]);
  auto second = f.host->wait_stream(1, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device(), "Other out");
  EXPECT_EQ(second->config().sample_rate, 44100u); // the configuration chosen for the track
  second->fail("device removed");
  ASSERT_TRUE(AppFixture::wait_until(
      [&] { return logs.count_containing("Error in audio stream: \"device removed\"") == 1; }));
  for (std::size_t i = 45; i < 50; ++i)
    track->push(packets[i]);
  auto third = f.host->wait_stream(2, 5s);
  ASSERT_TRUE(third);
  EXPECT_FALSE(second->alive());

  track->end();
  ASSERT_TRUE(f.table().threads->wait_until_only(1, 5s));
  EXPECT_FALSE(third->alive());
  EXPECT_EQ(logs.count_containing("Failed to read RTP: "), 1u);
}

TEST_F(PlaybackTest, ManyBadPacketsInARowEndThePlayback) {
  testing::LogCapture logs;
  auto track = std::make_shared<FakeRemoteTrack>("audio/opus", 16000, 1);
  ASSERT_TRUE(f.recorder->play_remote_track(track).ok());
  for (int i = 0; i < kMaxBadPacketsInARow; ++i)
    track->push(std::vector<std::uint8_t>{0xff, 0xff, 0xff});
  ASSERT_TRUE(f.table().threads->wait_until_only(1, 5s));
  EXPECT_EQ(logs.count_containing("Failed to decode opus packet: "),
            std::size_t(kMaxBadPacketsInARow));
}

} // namespace
} // namespace audio
