// The recording commands over the fake device layer: device list, start (named and
// "internal"), stop, stop-all and what a capture's end stops.
#include "unit/audio/fixture.hpp"
#include "unit/audio/signal.hpp"

#include <gtest/gtest.h>

namespace audio {
namespace {

using namespace std::chrono_literals;
using fake::range;
using shell::Json;
using testing::AppFixture;

Json mic(const std::string& name, bool is_default, bool is_internal) {
  return Json{{"id", name},
              {"label", name},
              {"name", name},
              {"default", is_default},
              {"isInternal", is_internal},
              {"isBluetooth", false}};
}

TEST(DeviceList, CaptureDevicesInOrderThenInternal) {
  struct Case {
    const char* name;
    std::vector<fake::DeviceSpec> devices;
    std::optional<std::string> default_input;
    Json expected;
  };
  const Json internal = mic("internal", false, true);
  const Case cases[] = {
      {"no capture device",
       {{.name = "Speakers", .outputs = {range(2, 48000, 48000)}}},
       std::nullopt,
       Json::array({internal})},
      {"order, default and internal flags",
       {{.name = "B mic", .inputs = {range(1, 48000, 48000)}},
        {.name = "Speakers", .outputs = {range(2, 48000, 48000)}},
        {.name = "Oru Computer Audio", .outputs = {range(2, 48000, 48000)}},
        {.name = "A mic", .inputs = {range(2, 44100, 44100)}},
        {.name = "Oru Computer Audio", .inputs = {range(2, 48000, 48000)}},
        {.name = "oru computer audio", .inputs = {range(2, 48000, 48000)}}},
       "A mic",
       Json::array({mic("B mic", false, false), mic("A mic", true, false),
                    mic("Oru Computer Audio", false, true), mic("oru computer audio", false, false),
                    internal})},
      {"two devices bear the default's name",
       {{.name = "Mic", .inputs = {range(1, 48000, 48000)}},
        {.name = "Mic", .inputs = {range(2, 48000, 48000)}}},
       "Mic",
       Json::array({mic("Mic", true, false), mic("Mic", true, false), internal})},
      {"unusable and unreadable devices",
       {{.name = "Int16 only", .inputs = {range(2, 48000, 48000, SampleFormat::I16)}},
        {.name = std::nullopt, .inputs = {range(2, 48000, 48000)}},
        {.name = "Query fails", .inputs = {range(2, 48000, 48000)}, .input_error = "gone"}},
       std::nullopt,
       Json::array({mic("failed_to_get_name", false, false), internal})},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    AppFixture f;
    for (const auto& d : c.devices)
      f.host->add(d);
    f.host->set_default_input(c.default_input);
    auto list = get_input_device_names(*f.app);
    ASSERT_TRUE(list.ok()) << c.name;
    EXPECT_EQ(*list, c.expected) << c.name;
    std::string warn = "default input name: \"" + c.default_input.value_or("invalid") + "\"";
    EXPECT_EQ(logs.count_containing(warn), 1u) << c.name;
  }
  // The record's text lists its keys in byte order.
  EXPECT_EQ(
      internal.dump(),
      R"({"default":false,"id":"internal","isBluetooth":false,"isInternal":true,"label":"internal","name":"internal"})");
}

TEST(DeviceList, EnumerationFailureIsTheAnswer) {
  AppFixture f;
  f.host->fail_enumeration("no server");
  auto list = get_input_device_names(*f.app);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "can't get devices: \"no server\"");
}

TEST(StartRecording, ErrorsOfANamedStart) {
  struct Case {
    const char* name;
    std::string device;
    std::function<void(AppFixture&)> setup;
    std::string error;
    std::size_t metadata; // "webrtc-metadata" events
  };
  const Case cases[] = {
      {"unknown device", "Nope", nullptr,
       "failed to check if device is output: No device with name: \"Nope\"", 0},
      {"empty name", "", nullptr, "failed to check if device is output: No device with name: \"\"",
       0},
      {"Internal is an ordinary name", "Internal", nullptr,
       "failed to check if device is output: No device with name: \"Internal\"", 0},
      {"own device missing", "Oru Computer Audio", nullptr,
       "No device with name: \"Oru Computer Audio\"", 1},
      {"no connection", "Mic",
       [](AppFixture& f) { f.connection_error = "new_peer_connection failed: x"; },
       "new_peer_connection failed: x", 0},
      {"track refused", "Mic", [](AppFixture& f) { f.pc->fail_add("no transceiver"); },
       "failed to create track: no transceiver", 0},
      {"metadata cannot be sent", "Mic",
       [](AppFixture& f) {
         ASSERT_TRUE(f.app->create_window({.label = "orupa", .url = "app://local/"}).ok());
         f.backend->fail_deliveries("the event loop has ended");
       },
       "failed to send message through velmo", 1}, // native listeners still hear it
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
    if (c.setup) c.setup(f);
    auto s = start_recording(*f.app, c.device);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_EQ(f.events("webrtc-metadata").size(), c.metadata) << c.name;
    EXPECT_TRUE(f.table_names().empty()) << c.name;
    // The analytics event goes out first, with the name as given.
    ASSERT_EQ(f.analytics.size(), 1u) << c.name;
    EXPECT_EQ(f.analytics[0].first, "Velmo Start Recording requested");
    EXPECT_EQ(f.analytics[0].second, (Json{{"device", c.device}}));
  }
}

TEST(StartRecording, ANamedStartAnnouncesTheStreamAndTheConnectionState) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  f.host->add({.name = "Speakers", .outputs = {range(2, 44100, 44100)}});
  f.pc->set_state("connecting");
  ASSERT_TRUE(start_recording(*f.app, "Mic").ok());
  ASSERT_TRUE(start_recording(*f.app, "Speakers").ok());
  EXPECT_EQ(f.table_names(), (std::vector<std::string>{"Mic", "Speakers"}));
  auto meta = f.events("webrtc-metadata");
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].payload,
            (Json{{"streamId", "stream-000001"}, {"name", "Mic"}, {"isInternal", false}}));
  EXPECT_EQ(meta[1].payload,
            (Json{{"streamId", "stream-000002"}, {"name", "Speakers"}, {"isInternal", true}}));
  auto states = f.events("webrtc-connection-state-change");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].payload, Json("connecting"));
  // The output device is captured by loopback at its own rate.
  auto loop = f.host->wait_stream_on("Speakers", 5s);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->config().sample_rate, 44100u);
  EXPECT_EQ(loop->config().buffer_frames, std::optional<std::uint32_t>(440));
  EXPECT_EQ(serialize_webrtc_metadata("stream-000001", "A \"b\"", true),
            R"({"streamId":"stream-000001","name":"A \"b\"","isInternal":true})");
}

TEST(StartRecording, InternalCapturesEveryOutputDeviceByLoopback) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  f.host->add({.name = "Speakers", .outputs = {range(2, 48000, 48000)}});
  f.host->add({.name = "HDMI", .outputs = {range(6, 44100, 44100)}});
  f.host->add({.name = "Int16 out", .outputs = {range(2, 48000, 48000, SampleFormat::I16)}});
  auto s = start_recording(*f.app, "internal");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, Json(nullptr));
  auto speakers = f.host->wait_stream_on("Speakers", 5s);
  auto hdmi = f.host->wait_stream_on("HDMI", 5s);
  ASSERT_TRUE(speakers && hdmi);
  EXPECT_EQ(hdmi->config().channels, 6);
  ASSERT_TRUE(AppFixture::wait_until([&] { return f.table_names().size() == 2; }));
  EXPECT_EQ(f.table_names(), (std::vector<std::string>{"HDMI", "Speakers"}));
  EXPECT_FALSE(stop_recording(*f.app, "internal"));
  EXPECT_EQ(f.table_names().size(), 2u);
  for (const auto& st : f.host->streams())
    EXPECT_TRUE(st->device() == "Speakers" || st->device() == "HDMI");
  for (const auto& m : f.events("webrtc-metadata"))
    EXPECT_EQ(m.payload["isInternal"], Json(true));
}

TEST(StartRecording, InternalWithoutOutputDevicesAnswersNullAndStartsNothing) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  auto s = start_recording(*f.app, "internal");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(f.host->streams().empty());
  f.host->fail_enumeration("down");
  auto e = start_recording(*f.app, "internal");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "can't get output devices: \"down\"");
}

class StopTest : public ::testing::Test {
protected:
  void SetUp() override {
    f.host->add({.name = "A", .inputs = {range(1, 48000, 48000)}});
    f.host->add({.name = "B", .inputs = {range(1, 16000, 16000)}});
  }
  void start(const std::string& name) { ASSERT_TRUE(start_recording(*f.app, name).ok()); }
  AppFixture f;
};

TEST_F(StopTest, StopAllEmitsOncePerRun) {
  stop_all_recording(*f.app);
  EXPECT_EQ(f.events("audio-all-stopped").size(), 1u);
  start("A");
  start("B");
  stop_all_recording(*f.app);
  EXPECT_TRUE(f.table_names().empty());
  ASSERT_TRUE(f.wait_captures_over());
  // The watchers' own runs come after their captures ended.
  ASSERT_TRUE(f.wait_events("audio-all-stopped", 1u + 3u));
  EXPECT_EQ(f.events("audio-all-stopped").size(), 1u + 3u);
  EXPECT_EQ(f.pc->removals(), 2);
}

TEST_F(StopTest, StoppingOneOfTwoEndsBoth) {
  start("A");
  start("B");
  EXPECT_TRUE(stop_recording(*f.app, "A"));
  EXPECT_FALSE(stop_recording(*f.app, "A"));
  ASSERT_TRUE(f.wait_captures_over());
  EXPECT_TRUE(f.table_names().empty());
  EXPECT_EQ(f.events("audio-all-stopped").size(), 2u);
}

// The old capture's end stops what ran beside it, never the device's new capture.
TEST_F(StopTest, RestartKeepsTheNewCapture) {
  start("B");
  start("A");
  auto first = f.host->wait_stream_on("A", 5s);
  start("A");
  auto second = f.host->wait_stream_on("A", 5s, 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(f.wait_events("audio-all-stopped", 2));
  ASSERT_TRUE(f.table().threads->wait_until_only(5, 5s)); // meter + the new capture's four
  EXPECT_EQ(f.table_names(), std::vector<std::string>{"A"});
  EXPECT_FALSE(first->alive());
  EXPECT_TRUE(second->alive());
  second->feed(testing::voice(48000, 1, 0.1), 480);
  EXPECT_TRUE(f.pc->track_for("A")->wait_packets(9, 5s));
  EXPECT_EQ(f.events("audio-all-stopped").size(), 2u);
}

TEST_F(StopTest, AClosedConnectionStillRemovesTheEntry) {
  testing::LogCapture logs;
  start("A");
  f.pc->set_state("closed");
  EXPECT_TRUE(stop_recording(*f.app, "A"));
  EXPECT_TRUE(f.table_names().empty());
  EXPECT_EQ(logs.count_containing(
                "Failed to close old stream: Failed to remove sender: ErrConnectionClosed"),
            1u);
  ASSERT_TRUE(f.wait_captures_over());
  // The next start replaces the closed connection.
  auto fresh = std::make_shared<testing::FakePeerConnection>();
  f.pc = fresh;
  start("B");
  EXPECT_EQ(fresh->tracks().size(), 1u);
}

// The page is sent the metadata's keys in their documented order, not sorted.
TEST(StartRecording, MetadataTextKeepsItsKeyOrder) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  ASSERT_TRUE(f.app->create_window({.label = "orupa", .url = "app://local/"}).ok());
  ASSERT_TRUE(start_recording(*f.app, "Mic").ok());
  auto sent = f.backend->delivered_named("orupa", "webrtc-metadata");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, R"({"streamId":"stream-000001","name":"Mic","isInternal":false})");
}

} // namespace
} // namespace audio
