// The recording commands over the fake device layer: device list, start (named and
// "internal"), stop, stop-all and what a capture's end stops.
#include "audio/text.hpp"
#include "support/audio_app.hpp"
#include "support/signal.hpp"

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
    auto list = f.recorder->input_device_names();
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
  auto list = f.recorder->input_device_names();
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
      // Looked up before the track is added: no stream is announced for it.
      {"own device missing", "Oru Computer Audio", nullptr,
       "No device with name: \"Oru Computer Audio\"", 0},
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
    auto s = f.recorder->start(c.device);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_EQ(f.events("webrtc-metadata").size(), c.metadata) << c.name;
    EXPECT_TRUE(f.table_names().empty()) << c.name;
    EXPECT_EQ(f.pc->live_tracks(), 0u) << c.name;
    // The analytics event goes out first, with the name as given.
    ASSERT_EQ(f.analytics.size(), 1u) << c.name;
    EXPECT_EQ(f.analytics[0].first, "Velmo Start Recording requested");
    EXPECT_EQ(f.analytics[0].second, (Json{{"device", c.device}}));
  }
}

// A start that fails leaves nothing behind: no track on the connection, no entry, no capture
// thread. Where the device can be looked up, that happens before any track is added; a failure
// after the track was added takes it off again.
TEST(StartRecording, AFailedStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string device;
    std::function<void(AppFixture&)> setup;
    std::optional<std::string> error; // none: the start answers null and its capture then ends
    std::size_t tracks_added;
  };
  const Case cases[] = {
      {"unknown device", "default", nullptr,
       "failed to check if device is output: No device with name: \"default\"", 0},
      {"own device missing", "Oru Computer Audio", nullptr,
       "No device with name: \"Oru Computer Audio\"", 0},
      {"enumeration fails", "Mic", [](AppFixture& f) { f.host->fail_enumeration("no server"); },
       "failed to check if device is output: no server", 0},
      {"output query fails", "Mic",
       [](AppFixture& f) { f.host->update("Mic", [](auto& d) { d.output_error = "gone"; }); },
       "failed to check if device is output: gone", 0},
      {"input query fails", "Mic",
       [](AppFixture& f) { f.host->update("Mic", [](auto& d) { d.input_error = "gone"; }); },
       "gone", 0},
      {"no usable configuration", "Int16",
       [](AppFixture& f) {
         f.host->add({.name = "Int16", .inputs = {range(2, 48000, 48000, SampleFormat::I16)}});
       },
       "No valid input config", 0},
      {"rate too low", "Slow",
       [](AppFixture& f) { f.host->add({.name = "Slow", .inputs = {range(2, 50, 50)}}); },
       "can't find sample rate", 0},
      {"metadata cannot be sent", "Mic",
       [](AppFixture& f) {
         ASSERT_TRUE(f.app->create_window({.label = "orupa", .url = "app://local/"}).ok());
         f.backend->fail_deliveries("the event loop has ended");
       },
       "failed to send message through velmo", 1},
      {"metadata cannot be sent, output device", "Speakers",
       [](AppFixture& f) {
         f.host->add({.name = "Speakers", .outputs = {range(2, 44100, 44100)}});
         ASSERT_TRUE(f.app->create_window({.label = "orupa", .url = "app://local/"}).ok());
         f.backend->fail_deliveries("the event loop has ended");
       },
       "failed to send message through velmo", 1},
      {"the connection closes meanwhile, by a close that does not wait for the start", "Mic",
       [](AppFixture& f) {
         f.app->listen("webrtc-metadata", [&f](const shell::Event&) { (void)f.pc->close(); });
       },
       "connection closed", 1},
      {"device fails to open", "Mic",
       [](AppFixture& f) { f.host->update("Mic", [](auto& d) { d.build_error = "device busy"; }); },
       std::nullopt, 1},
      {"device layer throws at open", "Mic",
       [](AppFixture& f) { f.host->update("Mic", [](auto& d) { d.throw_on_build = true; }); },
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
    if (c.setup) c.setup(f);
    auto s = f.recorder->start(c.device);
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), *c.error) << c.name;
    } else {
      // The stream is built on the capture's own thread; its failure ends the capture.
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
    }
    ASSERT_TRUE(f.wait_captures_over()) << c.name;
    EXPECT_EQ(f.pc->tracks().size(), c.tracks_added) << c.name;
    // A capture that ended by itself is removed by its watcher's stop-all run, which may still
    // be finishing on another worker of the run time.
    EXPECT_TRUE(AppFixture::wait_until([&] { return f.pc->live_tracks() == 0; }, 5s)) << c.name;
    EXPECT_TRUE(f.table_names().empty()) << c.name;
    for (const auto& st : f.host->streams())
      EXPECT_FALSE(st->alive()) << c.name;
  }
}

// Two starts of one device sent together (a double invoke): both pass the stop of the old
// capture before either stores its own. Exactly one capture of the device runs afterwards, and
// a stop (or a stop-all) ends it: no capture thread, no open stream, no track is left.
TEST(StartRecording, TwoStartsOfOneDeviceAtOnceLeaveOneCaptureThatAStopEnds) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  auto& slot = *f.tracks; // the conversation's lock
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int arrived = slot.arrived;
    std::optional<core::Result<Json>> a, b;
    {
      // Both starts wait for the connection slot once they have done their stop.
      std::unique_lock hold(slot.mutex);
      std::thread ta([&] { a.emplace(f.recorder->start("Mic")); });
      std::thread tb([&] { b.emplace(f.recorder->start("Mic")); });
      EXPECT_TRUE(AppFixture::wait_until([&] { return slot.arrived >= arrived + 2; }, 5s));
      hold.unlock();
      ta.join();
      tb.join();
    }
    ASSERT_TRUE(a->ok()) << a->error();
    ASSERT_TRUE(b->ok()) << b->error();
    // One capture: the level meter's thread and the capture's recording, bufferer, encoder
    // and watcher threads.
    EXPECT_TRUE(f.table().threads->wait_until_only(5, 5s));
    EXPECT_EQ(f.table_names(), std::vector<std::string>{"Mic"});
    EXPECT_EQ(f.pc->live_tracks(), 1u);
    // The survivor's stream is built on its recording thread, perhaps only now.
    auto open = [&] {
      std::size_t n = 0;
      for (const auto& st : f.host->streams())
        n += st->alive();
      return n;
    };
    EXPECT_TRUE(AppFixture::wait_until([&] { return open() == 1; }, 5s)) << open();
    if (round % 2 == 0) {
      EXPECT_TRUE(f.recorder->stop("Mic"));
    } else {
      f.recorder->stop_all();
    }
    ASSERT_TRUE(f.wait_captures_over());
    EXPECT_TRUE(f.table_names().empty());
    EXPECT_EQ(f.pc->live_tracks(), 0u);
    for (const auto& st : f.host->streams())
      EXPECT_FALSE(st->alive());
  }
}

// A device name past the cap is refused before anything is done with it: no analytics event,
// no device lookup, no connection, no track; a name at the cap is an ordinary name. No log line
// holds a long name whole.
TEST(StartRecording, DeviceNamesPastTheCapAreRefusedFirst) {
  static_assert(kMaxDeviceNameBytes == 1024);
  struct Case {
    std::size_t bytes;
    bool device_exists;
    bool refused;
  };
  const Case cases[] = {
      {1023, true, false},       {1024, true, false}, {1025, true, true},
      {1024 * 1024, true, true}, {1025, false, true}, {50 * 1024 * 1024, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::LogCapture logs;
    AppFixture f;
    // Two-byte characters, with a one-byte one first where the length is odd.
    std::string e1k;
    for (int i = 0; i < 512; ++i)
      e1k += "\xc3\xa9"; // é
    std::string name(c.bytes % 2, 'x');
    name.reserve(c.bytes);
    while (name.size() + e1k.size() <= c.bytes)
      name += e1k;
    while (name.size() < c.bytes)
      name += "\xc3\xa9";
    if (c.device_exists) f.host->add({.name = name, .inputs = {range(1, 48000, 48000)}});
    const int enumerations = f.host->enumerations();
    auto s = f.recorder->start(name);
    if (c.refused) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), fmt::format("device name too long: {} bytes (at most 1024)", c.bytes));
      EXPECT_TRUE(f.analytics.empty());
      EXPECT_EQ(f.host->enumerations(), enumerations);
      EXPECT_EQ(f.connections_asked.load(), 0);
      EXPECT_TRUE(f.pc->tracks().empty());
      EXPECT_TRUE(f.events("webrtc-metadata").empty());
      EXPECT_FALSE(f.recorder->stop(name));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().substr(0, 200);
      EXPECT_EQ(f.table_names(), std::vector<std::string>{name});
      auto meta = f.events("webrtc-metadata");
      ASSERT_EQ(meta.size(), 1u);
      EXPECT_EQ(meta[0].payload["name"], Json(name));
      EXPECT_TRUE(f.recorder->stop(name));
      ASSERT_TRUE(f.wait_captures_over());
    }
    std::size_t longest = 0;
    for (const auto& r : logs.lines())
      longest = std::max(longest, r.message.size());
    EXPECT_LE(longest, 400u);
    // The log tells the length of what it cut.
    EXPECT_GE(logs.count_containing(fmt::format("... ({} bytes)", c.bytes)), 1u);
  }
}

TEST(LogText, LongValuesAreCutWithTheirLength) {
  EXPECT_EQ(cut_for_log("Mic \"1\"\n"), "\"Mic \\\"1\\\"\\n\"");
  EXPECT_EQ(cut_for_log(std::string(128, 'a')), "\"" + std::string(128, 'a') + "\"");
  EXPECT_EQ(cut_for_log(std::string(129, 'a')), "\"" + std::string(128, 'a') + "\"... (129 bytes)");
  // The cut never splits a character: 127 bytes of 'a' and then a two-byte one.
  EXPECT_EQ(cut_for_log(std::string(127, 'a') + "\xc3\xa9zz"),
            "\"" + std::string(127, 'a') + "\"... (131 bytes)");
  EXPECT_EQ(cut_for_log("abcdef", 3), "\"abc\"... (6 bytes)");
}

TEST(StartRecording, ANamedStartAnnouncesTheStreamAndTheConnectionState) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  f.host->add({.name = "Speakers", .outputs = {range(2, 44100, 44100)}});
  f.pc->set_state(webrtc::ConnectionState::Connecting);
  ASSERT_TRUE(f.recorder->start("Mic").ok());
  ASSERT_TRUE(f.recorder->start("Speakers").ok());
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
  // A device name that is not UTF-8 is repaired, not thrown on.
  EXPECT_EQ(serialize_webrtc_metadata("stream-000001", "Mic \xff", false),
            "{\"streamId\":\"stream-000001\",\"name\":\"Mic \xEF\xBF\xBD\",\"isInternal\":false}");
}

TEST(StartRecording, InternalCapturesEveryOutputDeviceByLoopback) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  f.host->add({.name = "Speakers", .outputs = {range(2, 48000, 48000)}});
  f.host->add({.name = "HDMI", .outputs = {range(6, 44100, 44100)}});
  f.host->add({.name = "Int16 out", .outputs = {range(2, 48000, 48000, SampleFormat::I16)}});
  auto s = f.recorder->start("internal");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, Json(nullptr));
  auto speakers = f.host->wait_stream_on("Speakers", 5s);
  auto hdmi = f.host->wait_stream_on("HDMI", 5s);
  ASSERT_TRUE(speakers && hdmi);
  EXPECT_EQ(hdmi->config().channels, 6);
  ASSERT_TRUE(AppFixture::wait_until([&] { return f.table_names().size() == 2; }));
  EXPECT_EQ(f.table_names(), (std::vector<std::string>{"HDMI", "Speakers"}));
  EXPECT_FALSE(f.recorder->stop("internal"));
  EXPECT_EQ(f.table_names().size(), 2u);
  for (const auto& st : f.host->streams())
    EXPECT_TRUE(st->device() == "Speakers" || st->device() == "HDMI");
  for (const auto& m : f.events("webrtc-metadata"))
    EXPECT_EQ(m.payload["isInternal"], Json(true));
}

// "internal" again while it captures two output devices: each of its tasks stops its device's
// old capture, whose watcher then stops what is older than the new run. Here the run time lets
// one task at a time through, so the first task has stored its new capture before the second
// stops its old one: still no watcher stops a capture of the new run, which answered null.
TEST(StartRecording, InternalAgainKeepsEveryCaptureOfTheNewRun) {
  AppFixture f;
  f.host->add({.name = "Speakers", .outputs = {range(2, 48000, 48000)}});
  f.host->add({.name = "HDMI", .outputs = {range(2, 44100, 44100)}});
  ASSERT_TRUE(f.recorder->start("internal").ok());
  ASSERT_TRUE(f.wait_events("webrtc-connection-state-change", 2));
  ASSERT_EQ(f.table_names(), (std::vector<std::string>{"HDMI", "Speakers"}));
  auto old_speakers = f.pc->track_for("Speakers");
  auto old_hdmi = f.pc->track_for("HDMI");
  {
    testing::WorkerGate gate(f.app->runtime());
    auto s = f.recorder->start("internal");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, Json(nullptr));
    gate.release_one();
    // Both new captures stored, both old captures' watchers' runs done.
    ASSERT_TRUE(f.wait_events("webrtc-connection-state-change", 4));
    ASSERT_TRUE(f.wait_events("audio-all-stopped", 2));
    ASSERT_TRUE(gate.drain());
    EXPECT_EQ(f.table_names(), (std::vector<std::string>{"HDMI", "Speakers"}));
    EXPECT_TRUE(old_speakers->removed());
    EXPECT_TRUE(old_hdmi->removed());
    EXPECT_NE(f.pc->track_for("Speakers"), old_speakers);
    EXPECT_NE(f.pc->track_for("HDMI"), old_hdmi);
    EXPECT_EQ(f.pc->live_tracks(), 2u);
  }
  // With the run time free again, nothing else stops them: only the two new captures run.
  ASSERT_TRUE(f.table().threads->wait_until_only(9, 5s)); // the meter + 2 x 4
  EXPECT_EQ(f.table_names(), (std::vector<std::string>{"HDMI", "Speakers"}));
  auto speakers = f.host->wait_stream_on("Speakers", 5s, 1); // the second stream on each
  auto hdmi = f.host->wait_stream_on("HDMI", 5s, 1);
  ASSERT_TRUE(speakers && hdmi);
  EXPECT_TRUE(speakers->alive());
  EXPECT_TRUE(hdmi->alive());
  EXPECT_EQ(f.events("audio-all-stopped").size(), 2u);
  speakers->feed(testing::voice(48000, 2, 0.1), 960);
  EXPECT_TRUE(f.pc->track_for("Speakers")->wait_packets(9, 5s));
  f.recorder->stop_all();
  ASSERT_TRUE(f.wait_captures_over());
  EXPECT_EQ(f.pc->live_tracks(), 0u);
}

// Two "internal" runs at once (the web app sent it twice): the earlier run's tasks may come
// last. Driven here step by step with the runs' numbers: the later run's task for each device
// gets there first, then the earlier run's. The earlier run's captures give way, and the old
// captures' watchers, marked by the later run, stop none of the later run's: one capture per
// device runs, the later run's.
TEST(StartRecording, TwoInternalRunsAtOnceKeepTheLaterRunsCaptures) {
  AppFixture f;
  f.host->add({.name = "Speakers", .outputs = {range(2, 48000, 48000)}});
  f.host->add({.name = "HDMI", .outputs = {range(2, 48000, 48000)}});
  ASSERT_TRUE(f.recorder->start("internal").ok());
  ASSERT_TRUE(f.wait_events("webrtc-connection-state-change", 2));
  auto& table = f.table();
  const std::uint64_t b = table.next_capture_seq.fetch_add(4);
  const StartTicket earlier_speakers{b, b}, earlier_hdmi{b + 1, b};
  const StartTicket later_speakers{b + 2, b + 2}, later_hdmi{b + 3, b + 2};
  auto start = [&](const std::string& name, StartTicket t) {
    return start_recording_for_device(table, name, t);
  };
  ASSERT_TRUE(start("Speakers", later_speakers).ok());
  ASSERT_TRUE(start("Speakers", earlier_speakers).ok());
  ASSERT_TRUE(start("HDMI", later_hdmi).ok());
  ASSERT_TRUE(start("HDMI", earlier_hdmi).ok());
  // The old captures and the earlier run's have ended, their watchers' runs are done.
  ASSERT_TRUE(table.threads->wait_until_only(9, 5s)); // the meter + 2 x 4
  f.flush_runtime();
  std::map<std::string, std::uint64_t> running;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [name, e] : table.entries)
      running[name] = e.capture_seq;
  }
  EXPECT_EQ(running, (std::map<std::string, std::uint64_t>{{"HDMI", later_hdmi.seq},
                                                           {"Speakers", later_speakers.seq}}));
  EXPECT_EQ(f.pc->live_tracks(), 2u);
  f.recorder->stop_all();
  ASSERT_TRUE(f.wait_captures_over());
  EXPECT_EQ(f.pc->live_tracks(), 0u);
}

TEST(StartRecording, InternalWithoutOutputDevicesAnswersNullAndStartsNothing) {
  AppFixture f;
  f.host->add({.name = "Mic", .inputs = {range(1, 48000, 48000)}});
  auto s = f.recorder->start("internal");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(f.host->streams().empty());
  f.host->fail_enumeration("down");
  auto e = f.recorder->start("internal");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "can't get output devices: \"down\"");
}

class StopTest : public ::testing::Test {
protected:
  void SetUp() override {
    f.host->add({.name = "A", .inputs = {range(1, 48000, 48000)}});
    f.host->add({.name = "B", .inputs = {range(1, 16000, 16000)}});
  }
  void start(const std::string& name) { ASSERT_TRUE(f.recorder->start(name).ok()); }
  AppFixture f;
};

TEST_F(StopTest, StopAllEmitsOncePerRun) {
  f.recorder->stop_all();
  EXPECT_EQ(f.events("audio-all-stopped").size(), 1u);
  start("A");
  start("B");
  f.recorder->stop_all();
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
  EXPECT_TRUE(f.recorder->stop("A"));
  EXPECT_FALSE(f.recorder->stop("A"));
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
  f.pc->set_state(webrtc::ConnectionState::Closed);
  EXPECT_TRUE(f.recorder->stop("A"));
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
  ASSERT_TRUE(f.recorder->start("Mic").ok());
  auto sent = f.backend->delivered_named("orupa", "webrtc-metadata");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, R"({"streamId":"stream-000001","name":"Mic","isInternal":false})");
}

} // namespace
} // namespace audio
