/*
 * Sends commands to the running program as a page would and checks the answer, a pair of a success
 * flag and a JSON value that holds either the result or the error text. The program runs on a fake
 * backend with fake parts: a recorder notes which parts a command reached, and a fake master
 * volume notes each write. The tests keep hold of both fakes, so they can show that a refused
 * command had no effect as well as what it answered. The later tests build their own Harness with
 * fewer parts, another microphone status or a page of another origin.
 */
#include "app/commands.hpp"
#include "support/app_harness.hpp"

#include <barrier>
#include <gtest/gtest.h>

namespace {

using test_support::Harness;
using test_support::Json;
using namespace std::chrono_literals;

// The order of the members matters. The constructor builds harness from parts(), which uses volume
// and recorder, and members are initialised in the order they are declared, so both must stand
// above harness. They are also destroyed after it.
struct CommandsFixture : testing::Test {
  CommandsFixture() : harness(test_support::local_options(), parts()) { harness.open_page(); }
  app::PartsFactory parts() {
    // The recorder gets the same fake the fixture keeps, so a test can set the volume's state and
    // read its writes directly. This must be assigned before parts are taken from the recorder.
    recorder.master_volume = volume;
    return recorder.parts(/*ready=*/true);
  }
  std::shared_ptr<test_support::FakeMasterVolume> volume =
      std::make_shared<test_support::FakeMasterVolume>();
  test_support::PartsRecorder recorder;
  Harness harness;
};

// Builds the whole error text, in which both names appear twice: for set_volume and volume it is
// "invalid args `volume` for command `set_volume`: command set_volume missing required key
// volume".
std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command +
         " missing required key " + key;
}
// The error for a byte payload, which has no keys to look up. It arises only for commands that
// need an argument; the others accept bytes.
std::string bytes(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command +
         " expected a value for key " + key + " but the IPC call used a bytes payload";
}
// The key is present but its value has the wrong type; reason names what was found and what was
// expected.
std::string type(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Commands without arguments ignore their payload, be it bytes, an array or an object with unknown
// keys. Where an argument is needed, its key must match in case ("Volume" does not serve for
// "volume"), extra keys are ignored, and no value is converted: the string "0.5" is not taken as a
// number.
TEST_F(CommandsFixture, AnswersAndArgumentErrors) {
  struct Case {
    std::string command;
    std::optional<Json> payload; // nullopt: a byte payload
    bool ok;
    Json answer;
    std::vector<std::string> part_calls; // what the body was asked, if it ran
  } cases[] = {
      {"get_os_name", Json::object(), true, "Linux", {}},
      {"get_version", Json::object(), true, "2.1.9", {}},
      {"check_oru_mic", std::nullopt, true, true, {}},
      {"install_oru_mic", Json{{"anything", 1}}, true, nullptr, {}},
      {"check_need_oru_mic", Json::array(), true, false, {}},
      {"open_sc_settings", Json::object(), false, "Not implemented", {}},
      {"open_devtools", Json::object(), true, nullptr, {}},
      {"check_microphone_access", Json::object(), true, "Authorized", {}},
      {"request_microphone_access", Json::object(), true, "Authorized", {}},
      {"set_volume", Json::object(), false, missing("set_volume", "volume"), {}},
      {"set_volume", std::nullopt, false, bytes("set_volume", "volume"), {}},
      {"set_volume", Json{{"Volume", 0.5}}, false, missing("set_volume", "volume"), {}},
      {"set_volume",
       Json{{"volume", "0.5"}},
       false,
       type("set_volume", "volume", "invalid type: string \"0.5\", expected f32"),
       {}},
      {"set_volume",
       Json{{"volume", true}},
       false,
       type("set_volume", "volume", "invalid type: boolean `true`, expected f32"),
       {}},
      {"set_volume",
       Json{{"volume", nullptr}},
       false,
       type("set_volume", "volume", "invalid type: null, expected f32"),
       {}},
      {"start_recording", Json::object(), false, missing("start_recording", "deviceName"), {}},
      {"start_recording",
       Json{{"devicename", "mic"}},
       false,
       missing("start_recording", "deviceName"),
       {}},
      {"start_recording", std::nullopt, false, bytes("start_recording", "deviceName"), {}},
      {"start_recording",
       Json{{"deviceName", 5}},
       false,
       type("start_recording", "deviceName", "invalid type: integer `5`, expected a string"),
       {}},
      {"start_recording",
       Json{{"deviceName", {"mic"}}},
       false,
       type("start_recording", "deviceName", "invalid type: sequence, expected a string"),
       {}},
      {"start_recording",
       Json{{"deviceName", "mic"}, {"extra", {{"a", 1}}}},
       true,
       nullptr,
       {"start_recording mic"}},
      {"stop_recording", Json{{"deviceName", "mic"}}, true, false, {"stop_recording mic"}},
      {"stop_recording",
       Json{{"device", "mic"}},
       false,
       missing("stop_recording", "deviceName"),
       {}},
      {"stop_all_recording", std::nullopt, true, nullptr, {"stop_all_recording"}},
      {"get_input_device_names",
       Json::object(),
       true,
       Json::array({{{"id", "internal"},
                     {"label", "Internal"},
                     {"name", "internal"},
                     {"default", false},
                     {"isInternal", true},
                     {"isBluetooth", false}}}),
       {"get_input_device_names"}},
      {"close_webrtc_connection", Json::object(), true, nullptr, {"close_webrtc_connection"}},
      // The subsystems that would serve these are not in this build: refused before any
      // argument is looked at, so a bad payload gets the same answer.
      {"position_cc",
       Json{{"ccMode", "cc"}, {"value", true}},
       false,
       "not available in this build",
       {}},
      {"position_cc", std::nullopt, false, "not available in this build", {}},
      {"open_aux_window",
       Json{{"variant", "example"}, {"props", nullptr}},
       false,
       "not available in this build",
       {}},
      {"close_aux_window_by_id",
       Json{{"id", "aux_window_1"}},
       false,
       "not available in this build",
       {}},
      {"redux_state_update", Json{{"state", 1}}, false, "not available in this build", {}},
  };
  for (const auto& c : cases) {
    // The recorder keeps its calls from row to row, so the count taken here marks where this row's
    // calls begin. With one call already recorded, the comparison below starts at the second.
    auto before = recorder.snapshot_calls().size();
    auto [ok, answer] = harness.invoke(c.command, c.payload);
    EXPECT_EQ(ok, c.ok) << c.command << " " << (c.payload ? c.payload->dump() : "bytes");
    EXPECT_EQ(answer, c.answer) << c.command << " " << (c.payload ? c.payload->dump() : "bytes");
    auto calls = recorder.snapshot_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.part_calls)
        << c.command;
  }
  EXPECT_TRUE(volume->writes.empty()) << "a refused set_volume changed the volume";
}

// Names are compared whole, without trimming, case folding or prefix matching. The answer repeats
// the name unchanged, so the empty name leaves two spaces in the message.
TEST_F(CommandsFixture, NamesMatchExactly) {
  for (std::string name : {"Get_volume", "get_volume ", " get_volume", "get_vol", "get_volumes", "",
                           "plugin", "start_recording\n"}) {
    auto [ok, answer] = harness.invoke(name, Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "Command " + name + " not found");
  }
  // The number of registered commands is fixed here, so adding or removing one means changing this
  // count.
  EXPECT_EQ(harness.program->commands->names().size(), 22u);
}

TEST_F(CommandsFixture, VolumeCommands) {
  struct Case {
    platform::MasterVolumeState state;
    Json payload;
    // The mute flag to set, if any, followed by the level. nullopt means that the write must not
    // touch the flag.
    test_support::VolumeWrite write;
    Json read_back; // get_volume afterwards
  } cases[] = {
      // Integers are numbers; a positive volume unmutes.
      {{0.6f, true}, {{"volume", 1}}, {false, 1.0f}, 1.0},
      {{0.6f, true}, {{"volume", 0.3}}, {false, 0.3f}, 0.3},
      // Zero leaves the mute flag alone: a muted output stays muted.
      {{0.6f, true}, {{"volume", 0}}, {std::nullopt, 0.0f}, 0},
      {{0.6f, false}, {{"volume", 0}}, {std::nullopt, 0.0f}, 0},
  };
  for (const auto& c : cases) {
    {
      // The fake is shared with the running program, so its state is replaced under its mutex.
      // Clearing the writes lets each row expect exactly one.
      std::lock_guard lock(volume->mutex_);
      volume->state = c.state;
      volume->writes.clear();
    }
    auto [ok, answer] = harness.invoke("set_volume", c.payload);
    EXPECT_TRUE(ok) << c.payload.dump();
    EXPECT_EQ(answer, nullptr);
    // Flag and level must arrive together in a single write. The test stops here otherwise,
    // because the next line reads writes[0].
    ASSERT_EQ(volume->writes.size(), 1u) << c.payload.dump();
    EXPECT_EQ(volume->writes[0], c.write) << c.payload.dump();
    // Reads through the command, so the mute flag takes part: the first row starts muted at 0.6
    // and reads 1.0 only because the write also unmuted.
    EXPECT_EQ(harness.invoke("get_volume", Json::object()), std::make_pair(true, c.read_back))
        << c.payload.dump();
  }

  // Out of range is refused and changes nothing, the mute flag included.
  for (const Json& volume_arg : {Json(1.5), Json(-0.5), Json(1e300), Json(-1e300)}) {
    {
      std::lock_guard lock(volume->mutex_);
      volume->state = {0.2f, true};
      volume->writes.clear();
    }
    // The huge values do not fit a 32-bit float, yet they must get the same range message as 1.5,
    // not a type error.
    EXPECT_EQ(harness.invoke("set_volume", Json{{"volume", volume_arg}}),
              std::make_pair(false, Json("volume must be between 0 and 1")))
        << volume_arg.dump();
    EXPECT_TRUE(volume->writes.empty()) << volume_arg.dump();
  }

  // Muted reads as exactly 0; a level reads as the number web content expects (0.6, not
  // 0.6000000238...).
  volume->state = {0.6f, true};
  EXPECT_EQ(harness.invoke("get_volume", std::nullopt), std::make_pair(true, Json(0)));
  volume->state = {0.6f, false};
  EXPECT_EQ(harness.invoke("get_volume", Json::object()).second.dump(), "0.6");

  // Without an output both commands fail with the same text. The 0.5 is a valid level, so the
  // range check cannot be what refuses it.
  volume->available = false;
  EXPECT_EQ(harness.invoke("get_volume", Json::object()),
            std::make_pair(false, Json("no master session found")));
  EXPECT_EQ(harness.invoke("set_volume", Json{{"volume", 0.5}}),
            std::make_pair(false, Json("no master session found")));
}

TEST_F(CommandsFixture, AsynchronousCommandsRunConcurrently) {
  // Each start_recording holds its task until both have arrived: only concurrent tasks finish.
  std::barrier meet(2);
  // The fixture's own harness was built before this hook was set, so a second one is built below.
  // The barrier is declared before that harness and so outlives it, which matters because the hook
  // holds it by reference.
  recorder.start_recording = [&](const std::string&) -> core::Result<Json> {
    meet.arrive_and_wait();
    return Json(nullptr);
  };
  Harness h(test_support::local_options(), parts());
  h.open_page();
  // The backend's invoke returns a future, so the second command can be sent while the first is
  // still held at the barrier.
  auto a = h.backend->invoke("page", "start_recording", Json{{"deviceName", "a"}});
  auto b = h.backend->invoke("page", "start_recording", Json{{"deviceName", "b"}});
  // If the tasks ran one after another, the first would wait at the barrier for good. The time
  // limit turns that into a failed assertion, where get() alone would block without end.
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(b.get(), std::make_pair(true, Json(nullptr)));
}

// A default Harness knows these commands but has nothing to serve them. The empty payload lacks
// the deviceName that start_recording needs, yet the answer is not a missing key, so availability
// is checked before arguments.
TEST(CommandsWithoutParts, AnswerNotAvailable) {
  Harness h;
  h.open_page();
  for (std::string name : {"start_recording", "stop_recording", "stop_all_recording",
                           "get_input_device_names", "close_webrtc_connection"}) {
    EXPECT_EQ(h.invoke(name, Json::object()),
              std::make_pair(false, Json("not available in this build")))
        << name;
  }
}

// The payload is wrong as well, since deviceName is missing, but the answer names the state: it is
// looked up before the arguments are read. The recorder shows that the command's body never ran.
TEST(CommandsWithoutState, MissingConnectionSlotIsAnsweredBeforeThePayload) {
  test_support::PartsRecorder recorder;
  Harness h(test_support::local_options(), recorder.parts());
  h.open_page();
  auto [ok, answer] = h.invoke("start_recording", Json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "state `connection` for command `start_recording` is not registered");
  EXPECT_TRUE(recorder.snapshot_calls().empty());
}

// Only status 4 counts as authorised; 0 to 3 are denied, and the values tried above 4, up to 255,
// are unknown. Unknown is still a successful answer, whereas an error from the microphone makes
// the command fail with its text unchanged.
TEST(CommandsMicrophone, StatusMapping) {
  struct Case {
    core::Result<std::uint8_t> status;
    bool ok;
    Json answer;
  } cases[] = {
      {std::uint8_t{4}, true, "Authorized"},
      {std::uint8_t{0}, true, "Denied"},
      {std::uint8_t{1}, true, "Denied"},
      {std::uint8_t{2}, true, "Denied"},
      {std::uint8_t{3}, true, "Denied"},
      {std::uint8_t{5}, true, "Unknown"},
      {std::uint8_t{7}, true, "Unknown"},
      {std::uint8_t{255}, true, "Unknown"},
      {core::err("Error { code: 0x80040154, message: \"Class not registered\" }"), false,
       "Error { code: 0x80040154, message: \"Class not registered\" }"},
  };
  for (const auto& c : cases) {
    // The status is handed to the fake microphone when it is made, so each row builds its own
    // program around a new one.
    Harness h(test_support::local_options(),
              test_support::bare_parts(std::make_shared<test_support::FakeMicrophone>(c.status)));
    h.open_page();
    for (const char* name : {"check_microphone_access", "request_microphone_access"})
      EXPECT_EQ(h.invoke(name, Json::object()), std::make_pair(c.ok, c.answer)) << name;
  }
}

// The same command succeeds from the fixture's page, so the refusal here comes from the page's
// origin, not from the command or its payload. The last argument of invoke must be the label given
// to open_page, as it selects the calling page.
TEST(CommandsOrigin, OtherOriginsAreRefused) {
  Harness h;
  h.open_page("evil", "https://elsewhere.example/x");
  auto [ok, answer] = h.invoke("get_version", Json::object(), "evil");
  EXPECT_FALSE(ok);
  // Only part of the message is fixed. The answer must be a JSON string, because get<std::string>
  // throws on other types.
  EXPECT_NE(answer.get<std::string>().find("not allowed"), std::string::npos);
}

} // namespace
