// The capture pipeline end to end over the fake device layer and a counting fake track.
#include "audio/capture.hpp"
#include "audio/config.hpp"
#include "audio/convert.hpp"
#include "support/audio_app.hpp"
#include "support/signal.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace audio {
namespace {

using namespace std::chrono_literals;
using fake::range;
using testing::AppFixture;

struct PipelineCase {
  const char* name;
  ConfigRange device_range;
  std::size_t frames_per_callback;
  std::uint32_t opus_rate;
};

class PipelineTest : public ::testing::TestWithParam<PipelineCase> {};

// Packets = duration / chunk (within one), each of the chunk's duration, and the decoded audio
// is the device's channels 0 and 1 (mono on both sides) at the Opus rate.
TEST_P(PipelineTest, CapturedAudioArrivesEncodedInOrder) {
  const auto& c = GetParam();
  AppFixture f;
  f.host->add({.name = "Dev", .inputs = {c.device_range}});
  const std::uint32_t rate = c.device_range.max_sample_rate;
  const std::uint16_t ch = c.device_range.channels;
  auto start = f.recorder->start("Dev");
  ASSERT_TRUE(start.ok()) << start.error();
  auto stream = f.host->wait_stream_on("Dev", 5s);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->config().channels, ch);
  EXPECT_EQ(stream->config().sample_rate, rate);
  const double seconds = 1.0;
  const auto cfg = make_capture_config(rate, ch, 10);
  auto samples = testing::voice(rate, ch, seconds);
  auto track = f.pc->track_for("Dev");
  ASSERT_TRUE(track);
  // Fed in quarters, each encoded before the next comes: the encoder's queue holds half a
  // second and would drop the oldest chunks of one big burst.
  const std::size_t quarter = samples.size() / 4;
  for (std::size_t q = 0; q < 4; ++q) {
    stream->feed(
        std::vector<float>(samples.begin() + q * quarter, samples.begin() + (q + 1) * quarter),
        c.frames_per_callback * ch);
    ASSERT_TRUE(stream->wait_delivered(10s));
    const std::size_t chunks_so_far = (q + 1) * quarter / ch / cfg.frames_per_chunk;
    ASSERT_TRUE(track->wait_packets(chunks_so_far - 2, 10s)) << c.name << " quarter " << q;
  }
  // An empty callback buffer: a chunk filled exactly by the last buffer goes out with the next.
  stream->feed({}, 1);
  ASSERT_TRUE(stream->wait_delivered(10s));
  const std::size_t chunks = static_cast<std::size_t>(rate * seconds) / cfg.frames_per_chunk;
  // Writes after the track's removal are lost, as on a real connection: let them land first.
  ASSERT_TRUE(track->wait_packets(chunks - 1, 10s));
  EXPECT_TRUE(f.recorder->stop("Dev"));
  ASSERT_TRUE(f.wait_captures_over());

  auto packets = track->packets();
  EXPECT_NEAR(double(packets.size()), double(chunks), 1.0) << c.name;
  for (auto d : track->durations())
    EXPECT_EQ(d, 10ms);
  auto decoded = testing::decode(packets, c.opus_rate);
  auto ref = testing::voice(c.opus_rate, 2, 0.5);
  const std::uint16_t right_source = ch == 1 ? 0 : 1;
  auto ref_left = testing::channel_of(ref, 2, 0);
  auto ref_right = right_source == 0 ? ref_left : testing::channel_of(ref, 2, 1);
  EXPECT_GE(testing::best_correlation(ref_left, testing::channel_of(decoded, 2, 0), 1500), 0.9)
      << c.name;
  EXPECT_GE(testing::best_correlation(ref_right, testing::channel_of(decoded, 2, 1), 1500), 0.9)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PipelineTest,
    ::testing::Values(PipelineCase{"48k stereo", range(2, 48000, 48000), 480, 48000},
                      PipelineCase{"44.1k stereo, odd callbacks", range(2, 44100, 44100), 333,
                                   48000},
                      PipelineCase{"48k six channels", range(6, 48000, 48000), 1024, 48000},
                      PipelineCase{"16k mono", range(1, 16000, 16000), 160, 16000},
                      PipelineCase{"96k stereo", range(2, 96000, 96000), 960, 48000},
                      PipelineCase{"22.05k mono", range(1, 22050, 22050), 100, 24000},
                      PipelineCase{"192k stereo", range(2, 192000, 192000), 4096, 48000}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Pipeline, DevicesThatCannotBeCapturedAreRefusedBeforeAnyThreadRuns) {
  struct Case {
    ConfigRange r;
    std::string error;
  };
  const Case cases[] = {
      {range(2, 48000, 48000, SampleFormat::I16), "No valid input config"},
      {range(2, 48000, 44100), "No valid input config"},
      {range(0, 48000, 48000), "No valid input config"},
      {range(2, 50, 50), "can't find sample rate"},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.host->add({.name = "Odd", .inputs = {c.r}});
    auto s = f.recorder->start("Odd");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_TRUE(f.host->streams().empty());
    EXPECT_TRUE(f.table_names().empty());
    // Worked out before the track is added: nothing announced, nothing added.
    EXPECT_TRUE(f.events("webrtc-metadata").empty());
    EXPECT_TRUE(f.pc->tracks().empty());
  }
}

// A stop while packets are on their way: the encoder's writes then meet a removed track. They
// are dropped quietly (one debug line), and the capture's threads end as in any stop.
TEST(Pipeline, ANormalStopLogsNoError) {
  testing::LogCapture logs;
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(2, 48000, 48000)}});
  ASSERT_TRUE(f.recorder->start("Mic").ok());
  auto stream = f.host->wait_stream_on("Mic", 5s);
  ASSERT_TRUE(stream);
  auto track = f.pc->track_for("Mic");
  stream->feed(testing::voice(48000, 2, 0.1), 960);
  ASSERT_TRUE(track->wait_packets(5, 5s));
  // The next write waits for the stop's removal of the track; what follows it meets the
  // removed track too.
  track->hold_writes_until_removed();
  stream->feed(testing::voice(48000, 2, 0.2), 960);
  ASSERT_TRUE(stream->wait_delivered(5s));
  EXPECT_TRUE(f.recorder->stop("Mic"));
  ASSERT_TRUE(f.wait_captures_over());
  EXPECT_TRUE(track->removed());
  for (const auto& r : logs.lines()) {
    EXPECT_NE(r.level, logging::Level::Error) << r.message;
    EXPECT_NE(r.level, logging::Level::Warn) << r.message;
  }
  EXPECT_EQ(logs.count_containing("write_sample"), 0u);
  EXPECT_EQ(logs.count_containing("is closed: the rest of this capture's audio is dropped"), 1u);
  EXPECT_EQ(logs.count_containing("Dropping opus encoder"), 1u);
  EXPECT_EQ(f.events("audio-all-stopped").size(), 1u); // the capture's own end, nothing more
}

// A track whose connection closed under it (no stop yet): its writes are dropped quietly and
// the capture, which has nowhere to send, ends as any capture that ends by itself does.
TEST(Pipeline, AClosedTrackEndsItsCaptureQuietly) {
  testing::LogCapture logs;
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 16000, 16000)}});
  ASSERT_TRUE(f.recorder->start("Mic").ok());
  auto stream = f.host->wait_stream_on("Mic", 5s);
  ASSERT_TRUE(stream);
  f.pc->track_for("Mic")->mark_removed();
  stream->feed(testing::voice(16000, 1, 0.2), 160);
  ASSERT_TRUE(f.wait_events("audio-all-stopped", 1));
  ASSERT_TRUE(f.wait_captures_over());
  EXPECT_TRUE(f.table_names().empty());
  EXPECT_FALSE(stream->alive());
  for (const auto& r : logs.lines())
    EXPECT_NE(r.level, logging::Level::Error) << r.message;
  EXPECT_EQ(logs.count_containing("is closed: the rest of this capture's audio is dropped"), 1u);
}

// A capture that ends by itself (device error, stream not built, a failing track, a defect in
// the device layer) ends cleanly: one stop-all run, an empty table, every thread joined.
TEST(Pipeline, ACaptureThatEndsByItselfStopsEverything) {
  enum class How { StreamError, BuildFails, BuildThrows, TrackFails };
  struct Case {
    const char* name;
    How how;
    const char* log; // a record that must appear
    std::size_t panics;
  };
  const Case cases[] = {
      {"device removed", How::StreamError, "an error occurred on stream: device removed", 0},
      {"stream not built", How::BuildFails, "Failed to create stream: device busy", 0},
      {"device layer throws", How::BuildThrows, "Audio thread panicked: ", 1},
      {"track write fails", How::TrackFails, "error in write_sample: boom", 0},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    AppFixture f;
    fake::DeviceSpec spec{.name = "Mic", .inputs = {range(2, 48000, 48000)}};
    if (c.how == How::BuildFails) spec.build_error = "device busy";
    if (c.how == How::BuildThrows) spec.throw_on_build = true;
    f.host->add(spec);
    f.host->add({.name = "Other", .inputs = {range(1, 16000, 16000)}});
    ASSERT_TRUE(f.recorder->start("Other").ok());
    ASSERT_TRUE(f.host->wait_stream_on("Other", 5s));
    ASSERT_TRUE(f.recorder->start("Mic").ok()) << c.name;
    if (c.how == How::StreamError || c.how == How::TrackFails) {
      auto stream = f.host->wait_stream_on("Mic", 5s);
      ASSERT_TRUE(stream);
      if (c.how == How::TrackFails) {
        f.pc->track_for("Mic")->fail_writes("boom");
        stream->feed(testing::voice(48000, 2, 0.1), 960);
      } else {
        stream->fail("device removed");
      }
    }
    ASSERT_TRUE(f.wait_events("audio-all-stopped", 2)) << c.name; // Mic's run, then Other's
    ASSERT_TRUE(f.wait_captures_over()) << c.name;
    EXPECT_TRUE(f.table_names().empty()) << c.name;
    EXPECT_GE(logs.count_containing(c.log), 1u) << c.name;
    EXPECT_EQ(logs.count_containing("Audio thread panicked: "), c.panics) << c.name;
    for (const auto& s : f.host->streams())
      EXPECT_FALSE(s->alive()) << c.name;
  }
}

TEST(Pipeline, RawDumpHoldsWhatTheDeviceDeliveredPerCapture) {
  test_support::TempDir folder;
  const auto& dir = folder.path();
  const auto base = (dir / "raw").string();
  ::setenv("RAW_AUDO_DUMP_PATH", base.c_str(), 1);
  {
    AppFixture f;
    f.host->add({.name = "Mic", .inputs = {range(1, 44100, 44100)}});
    ASSERT_TRUE(f.recorder->start("Mic").ok());
    auto stream = f.host->wait_stream_on("Mic", 5s);
    auto samples = testing::voice(44100, 1, 0.2);
    stream->feed(samples, 441);
    ASSERT_TRUE(stream->wait_delivered(5s));
    ASSERT_TRUE(f.pc->track_for("Mic")->wait_packets(18, 5s));
    EXPECT_TRUE(f.recorder->stop("Mic"));
    ASSERT_TRUE(f.wait_captures_over());
    ::unsetenv("RAW_AUDO_DUMP_PATH");
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].string().rfind(base + ".", 0), 0u);
    std::ifstream in(files[0], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint8_t> expected;
    append_dump_bytes(samples, expected); // 20 whole chunks of 441 frames
    EXPECT_EQ(bytes, expected);
  }
  ::unsetenv("RAW_AUDO_DUMP_PATH");
}

// Chunks that waited in the encoder's queue while the track could not send yet are not sent when
// it goes live: the peer gets live audio from its first packet, not a burst of what was captured
// before the track's answer came.
TEST(Pipeline, ATrackThatGoesLiveGetsNoBacklog) {
  const auto cfg = make_capture_config(48000, 2, 10);
  auto encoder = ChunkEncoder::create(cfg);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  auto track = std::make_shared<testing::FakeTrackSender>("mic:000001", "stream-000001");
  track->go_live_after_writes(1);
  auto channel = core::Channel<std::vector<float>>::make(50);
  auto chunks_tx = std::move(channel.first);
  auto cancel = CancelChannel::make();
  const auto samples = testing::voice(48000, 2, 0.35);
  const std::size_t chunk = cfg.frames_per_chunk * cfg.channels;
  auto send_chunks = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      ASSERT_TRUE(chunks_tx.send(
          std::vector<float>(samples.begin() + i * chunk, samples.begin() + (i + 1) * chunk)));
  };
  // 30 chunks wait before the encoder looks: the first is written while the track cannot send,
  // its answer comes, and 29 more wait behind it.
  send_chunks(0, 30);
  std::thread encoder_thread([rx = std::move(channel.second), tx = cancel.first, track, cfg,
                              enc = std::move(encoder).value()]() mutable {
    opus_encoder_thread(std::move(rx), LevelFeed(), tx, track, cfg, std::move(enc), std::nullopt,
                        {});
  });
  ASSERT_TRUE(track->wait_packets(1, 5s));
  // Live from then on: each chunk is sent.
  send_chunks(30, 5);
  EXPECT_TRUE(track->wait_packets(6, 5s));
  chunks_tx = core::Channel<std::vector<float>>::Sender(); // the encoder ends
  encoder_thread.join();
  EXPECT_EQ(track->packets().size(), 6u) << "the first packet after the answer must be live";
}

// A track's first live write can hold the encoder thread (the connection sets up its side of the
// track with it): the chunks queued meanwhile would follow that first packet in a burst, so
// they are dropped; once the start is over, each chunk is sent again.
TEST(Pipeline, ChunksQueuedBehindASlowFirstLiveWriteAreNotSent) {
  const auto cfg = make_capture_config(48000, 2, 10);
  auto encoder = ChunkEncoder::create(cfg);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  auto track = std::make_shared<testing::FakeTrackSender>("mic:000001", "stream-000001");
  track->go_live_after_writes(1);
  track->hold_next_live_write();
  auto channel = core::Channel<std::vector<float>>::make(50);
  auto chunks_tx = std::move(channel.first);
  auto cancel = CancelChannel::make();
  const auto samples = testing::voice(48000, 2, 0.2);
  const std::size_t chunk = cfg.frames_per_chunk * cfg.channels;
  std::size_t next = 0;
  auto send_chunks = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++next)
      ASSERT_TRUE(chunks_tx.send(std::vector<float>(samples.begin() + next * chunk,
                                                    samples.begin() + (next + 1) * chunk)));
  };
  std::thread encoder_thread([rx = std::move(channel.second), tx = cancel.first, track, cfg,
                              enc = std::move(encoder).value()]() mutable {
    opus_encoder_thread(std::move(rx), LevelFeed(), tx, track, cfg, std::move(enc), std::nullopt,
                        {});
  });
  send_chunks(2); // the first is dropped while the track cannot send, the second is held
  ASSERT_TRUE(track->wait_holding(5s));
  send_chunks(5); // queued behind the held write: 50 ms of audio captured meanwhile
  track->release_write();
  ASSERT_TRUE(track->wait_packets(2, 5s)); // the held one and the newest of those five
  // Chunks that come as captured are each sent, in the start and after it.
  for (std::size_t i = 0; i < 12; ++i) {
    send_chunks(1);
    ASSERT_TRUE(track->wait_packets(3 + i, 5s)) << i;
  }
  chunks_tx = core::Channel<std::vector<float>>::Sender(); // the encoder ends
  encoder_thread.join();
  EXPECT_EQ(track->packets().size(), 14u) << "the chunks that waited behind the slow write";
}

} // namespace
} // namespace audio
