// The whole road on the fake backend with the program's composition root: the wait, the check,
// the download, the question, and on "Yes" the detached installer and the program's normal end.
#include "app/assembly.hpp"
#include "integration/updater/server.hpp"
#include "support/app_harness.hpp"
#include "unit/updater/support.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::Json;

TEST(UpdateRoad, AnswersOfTheUser) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool installs;
  };
  const Case cases[] = {
      {"yes", "Yes", true},
      {"remind me later", "Remind me later", false},
      {"dismissed", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    test_support::PartsRecorder recorder;
    updater_test::Minisign key;
    updater_test::TempDir dir;
    updater_test::UpdateServer server;
    const auto marker = dir.path() / "marker";
    server.package = updater_test::zip(
        {{.name = "orupa.run", .data = updater_test::recording_installer(marker)}});
    server.check_body = Json{{"version", "9.0.0"},
                             {"url", server.base() + "/package.zip"},
                             {"signature", key.sign(server.package, "version:9.0.0")}}
                            .dump();

    auto clock = std::make_shared<runtime::ManualClock>();
    auto o = test_support::local_options();
    o.args = {"--updater", "local_test", "--environment", "local"};
    o.endpoints.update_emulator = server.base() + "/check";
    o.runtime = std::make_shared<runtime::Runtime>(0, clock);
    o.microphone = std::make_shared<test_support::FakeMicrophone>(std::uint8_t{4});
    o.updater.public_key = key.public_key();
    o.updater.cache_dir = dir.path() / "cache";
    auto backend = std::make_unique<shell::fake::FakeBackend>();
    auto* fake = backend.get();
    fake->set_dialog_answer(c.answer);
    int code = -1;
    std::thread loop(
        [&] { code = app::build_and_run_app(std::move(backend), o, recorder.parts()); });

    ASSERT_TRUE(logs.wait_for("update_task: checking for an update in 20000 ms"));
    ASSERT_TRUE(test_support::eventually([&] { return fake->fake_window("offline") != nullptr; }));
    // Just before the wait is over nothing has been asked (every timer due by then has fired).
    auto before = std::make_shared<std::promise<void>>();
    o.runtime->after(19s, [before] { before->set_value(); });
    clock->advance(19s);
    ASSERT_EQ(before->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(server.requests().empty());
    clock->advance(1s);

    if (c.installs) {
      loop.join();
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(logs.contains("attempting to update"));
      EXPECT_FALSE(logs.contains("no update installed"));
      ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }));
      std::istringstream lines(updater_test::read_bytes(marker));
      std::string args, sid, parent;
      std::getline(lines, args);
      std::getline(lines, sid);
      std::getline(lines, parent);
      EXPECT_EQ(args, "--passive|--updater|local_test|--environment|local|");
      EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
      EXPECT_NE(std::stol(parent), static_cast<long>(::getpid()));
      // The normal end: captures stopped, then the connection, then the audio side.
      auto calls = recorder.snapshot_calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "shutdown conversation"), calls.end());
      EXPECT_EQ(calls.back(), "shutdown recorder");
    } else {
      ASSERT_TRUE(logs.wait_for("no update installed"));
      EXPECT_FALSE(fake->exit_code().has_value()); // still running
      EXPECT_FALSE(std::filesystem::exists(marker));
      // (The backend goes with the program: its record is read while it runs.)
      auto dialogs = fake->dialogs_shown();
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].title, "Orupa Update");
      EXPECT_EQ(dialogs[0].text,
                "There is a new version of Orupa available, would you like to install it now?");
      EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Yes", "Remind me later"}));
      auto answer = fake->invoke("offline", "close_main_window", Json::object());
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      clock->advance(500ms);
      loop.join();
      EXPECT_EQ(code, 0);
    }
    EXPECT_TRUE(
        logs.contains("update available dialog result: " +
                      (c.answer ? "Custom(\"" + *c.answer + "\")" : std::string("Cancel"))));
    auto events = recorder.snapshot_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "Velmo Update Available"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "Velmo Update failure"), events.end());
  }
}

} // namespace
