#include "pulse/client.hpp"
#include "pulse/host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <pulse/pulseaudio.h>
#include <string>

namespace {

using namespace std::chrono_literals;
using pulse::Client;
using pulse::Clock;

// Asks the server its name; notes the index this connection has on the server.
core::Status server_info(Client& client, std::uint32_t* index = nullptr) {
  return client.run(
      [&](pa_context* c) {
        if (index) *index = pa_context_get_index(c);
        return pa_context_get_server_info(
            c, [](pa_context*, const pa_server_info*, void*) {}, nullptr);
      },
      Clock::now() + 3s);
}

TEST(PulseClient, NoServerIsAClearErrorEachTime) {
  Client client({.server = "unix:/nonexistent/oru-pulse-test"});
  for (int i = 0; i < 2; ++i) {
    auto s = server_info(client);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("PulseAudio: ", 0), 0u) << s.error();
  }
}

// Where the client looks for the server, as the log names it when none answers there.
TEST(PulseClient, WhereTheServerIsLookedFor) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> server;
    Env env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the server given", "unix:/given", {{"PULSE_SERVER", "unix:/env"}}, "\"unix:/given\""},
      {"PULSE_SERVER",
       std::nullopt,
       {{"PULSE_SERVER", "tcp:host"}, {"XDG_RUNTIME_DIR", "/r"}},
       "\"tcp:host\""},
      {"the runtime folder",
       std::nullopt,
       {{"XDG_RUNTIME_DIR", "/run/user/7"}},
       "\"unix:/run/user/7/pulse/native\""},
      {"the client's own runtime path",
       std::nullopt,
       {{"PULSE_SERVER", ""}, {"PULSE_RUNTIME_PATH", "/p"}, {"XDG_RUNTIME_DIR", "/r"}},
       "\"unix:/p/native\""},
      {"nothing set", std::nullopt, {}, "the default socket (XDG_RUNTIME_DIR is not set)"},
      {"a value of many lines", std::nullopt, {{"PULSE_SERVER", "a\nb"}}, "\"a\\nb\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pulse::where_server_is(c.server,
                                     [&](const char* name) -> const char* {
                                       auto it = c.env.find(name);
                                       return it == c.env.end() ? nullptr : it->second.c_str();
                                     }),
              c.says)
        << c.name;
  }
  const std::string long_value(5000, 'x');
  auto shown = pulse::where_server_is(long_value, [](const char*) { return nullptr; });
  EXPECT_LT(shown.size(), 300u);
}

// With no server at its address, the device list's log says so once, naming the address; again
// only once a server answered there and went away.
TEST(PulseHostLog, NoServerIsSaidOnceUntilOneAnsweredAgain) {
  const char* env = std::getenv("PULSE_SERVER");
  const std::string server = env ? env : "";
  if (server.rfind("unix:", 0) != 0)
    GTEST_SKIP() << "PULSE_SERVER is not a socket (run under scripts/test-services)";
  test_support::TempDir dir("oru-pulse-absent");
  const auto socket = dir.path() / "native";
  const std::string address = "unix:" + socket.string();
  pulse::PulseHost host({.server = address, .reuse = 0ms});
  test_support::LogCapture log;
  const std::string said = "no sound server answers at \"" + address + "\"";
  struct Step {
    bool server_there;
    std::size_t said_so_far;
  };
  const Step steps[] = {{false, 1}, {false, 1}, {true, 1}, {true, 1}, {false, 2}, {false, 2}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // The server shows up at the address, or is gone from it, as a link to the test server.
    std::filesystem::remove(socket);
    if (steps[i].server_there)
      std::filesystem::create_symlink(server.substr(std::string("unix:").size()), socket);
    auto listed = host.devices();
    EXPECT_EQ(listed.ok(), steps[i].server_there) << (listed.ok() ? "" : listed.error());
    EXPECT_EQ(host.default_input_device() != nullptr, steps[i].server_there);
    EXPECT_EQ(log.count(said), steps[i].said_so_far);
  }
  ASSERT_FALSE(log.starting(said).empty());
  const auto line = log.starting(said).front();
  EXPECT_EQ(line.level, logging::Level::Warn);
  EXPECT_NE(line.message.find("PulseAudio: "), std::string::npos) << line.message;
}

// The connection stays open between calls; when the server drops it, the next call (or, if the
// hang-up had not arrived yet, the one after a clear error) connects again.
TEST(PulseClient, ReconnectsAfterTheServerDroppedIt) {
  if (!std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "PULSE_SERVER not set (run under scripts/test-services)";
  Client client;
  std::uint32_t first = PA_INVALID_INDEX, again = PA_INVALID_INDEX;
  ASSERT_TRUE(server_info(client, &first).ok());
  ASSERT_TRUE(server_info(client, &again).ok());
  EXPECT_EQ(again, first) << "one connection for both calls";

  // Another client has the server drop this one.
  Client killer;
  int killed = 0;
  ASSERT_TRUE(killer
                  .run(
                      [&](pa_context* c) {
                        return pa_context_kill_client(
                            c, first,
                            [](pa_context*, int ok, void* ud) { *static_cast<int*>(ud) = ok; },
                            &killed);
                      },
                      Clock::now() + 3s)
                  .ok());
  ASSERT_EQ(killed, 1);
  auto after = server_info(client, &again);
  if (!after.ok()) {
    EXPECT_EQ(after.error().rfind("PulseAudio: ", 0), 0u) << after.error();
    after = server_info(client, &again);
  }
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_NE(again, first) << "a new connection";
}

} // namespace
