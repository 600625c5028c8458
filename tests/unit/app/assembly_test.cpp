#include "analytics/keys.hpp"
#include "app/assembly.hpp"
#include "app/config.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using test_support::Json;

TEST(Assembly, RunsUntilTheMainWindowCloses) {
  test_support::LogCapture logs;
  test_support::PartsRecorder recorder;
  auto parts = [&, make = recorder.parts()](shell::App& app, const app::Options& o) {
    recorder.record("parts");
    return make(app, o);
  };

  auto clock = std::make_shared<runtime::ManualClock>();
  test_support::TempDir data;
  auto o = test_support::local_options();
  o.data_dir = data.path();
  // A log folder that cannot exist: start-up goes on with standard output alone.
  o.install_log = true;
  o.log_dir = "/dev/null/logs";

  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  test_support::ProgramRun run(std::move(backend), std::make_shared<runtime::Runtime>(0, clock), o,
                               parts);

  ASSERT_TRUE(test_support::eventually([&] { return fake->fake_window("offline") != nullptr; }));
  EXPECT_TRUE(logs.contains("we are offline"));
  auto error = logs.index_of("log file unavailable, logging to standard output only: "
                             "cannot create log folder /dev/null/logs: Not a directory");
  EXPECT_EQ(error, 0) << testing::PrintToString(logs.messages());
  EXPECT_EQ(recorder.snapshot_calls(),
            (std::vector<std::string>{"parts", "setup_webrtc_state", "setup_volume_meter"}));

  // The offline page asks to close the main window: answered, then the grace, then the exit.
  auto answer = fake->invoke("offline", "close_main_window", Json::object());
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::make_pair(true, Json(nullptr)));
  clock->advance(500ms);
  EXPECT_EQ(run.end(), 0);
  auto calls = recorder.snapshot_calls();
  // Captures stop before the connection closes, at the grace's end and again at the exit; the
  // audio threads are joined only once the connection (and so every received track) has ended.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"stop_all_recording", "close_webrtc_connection",
                                      "stop_all_recording", "shutdown conversation",
                                      "shutdown recorder"}));
}

// The data folder holds the webviews' profiles, the log and the tray icon: it is made private at
// start, and an older one left open is tightened.
// The plugins' grants cover the program's own windows, as its configuration names them.
TEST(Assembly, PluginGrantsCoverTheProgramsWindows) {
  test_support::Harness h;
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:path|join", "orupa", true},
      {"plugin:path|join", "quickstart", true},
      {"plugin:path|join", "offline", true},
      {"plugin:path|join", "aux-3", true},
      {"plugin:path|join", "stranger", false},
      {"plugin:window|start_dragging", "aux-1", true},
      {"plugin:window|start_dragging", "quickstart", false}, // web-app rights only
      {"plugin:event|emit_to", "offline", true},             // local pages only
  };
  for (const auto& c : cases) {
    if (!h.app->window(c.label)) h.open_page(c.label);
    auto [ok, value] = h.invoke(c.key, Json::object(), c.label);
    const bool refused = value.is_string() &&
                         value.get<std::string>().find("not allowed by ACL") != std::string::npos;
    EXPECT_EQ(!refused, c.allowed) << c.key << " from " << c.label << ": " << value;
  }
}

TEST(Assembly, DataFolderIsPrivate) {
  test_support::TempDir folder;
  const std::filesystem::path& base = folder.path();
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::optional<std::filesystem::perms> before; // nullopt: missing
  };
  const std::vector<Case> cases = {
      {"made at start", base / "share" / "app.orupa", std::nullopt},
      {"left open by an older run", base / "older" / "app.orupa",
       std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
           std::filesystem::perms::others_exec},
  };
  const mode_t saved = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      std::filesystem::create_directories(c.dir);
      std::filesystem::permissions(c.dir, *c.before);
    }
    test_support::PartsRecorder recorder;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto o = test_support::local_options();
    o.data_dir = c.dir;
    auto backend = std::make_unique<shell::fake::FakeBackend>();
    auto* fake = backend.get();
    test_support::ProgramRun run(std::move(backend), std::make_shared<runtime::Runtime>(0, clock),
                                 o, recorder.parts());
    ASSERT_TRUE(test_support::eventually([&] { return fake->fake_window("offline") != nullptr; }));
    EXPECT_EQ(std::filesystem::status(c.dir).permissions(), std::filesystem::perms::owner_all);
    auto answer = fake->invoke("offline", "close_main_window", Json::object());
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    clock->advance(500ms);
    EXPECT_EQ(run.end(), 0);
  }
  ::umask(saved);
}

// The write key follows the environment the command line names; one that does not parse is
// production, as the environment itself is.
TEST(Assembly, AnalyticsWriteKeyByEnvironment) {
  struct Case {
    std::vector<std::string> args;
    bool production_key;
    bool local_api;
  };
  const Case cases[] = {
      {{}, true, false},
      {{"--environment", "prod"}, true, false},
      {{"-e", "nonsense"}, true, false},
      {{"--environment", "PROD"}, true, false},
      {{"-e", "stage"}, false, false},
      {{"--environment", "canary"}, false, false},
      {{"-e", "coconut"}, false, false},
      {{"-e", "grape"}, false, false},
      {{"--environment", "local"}, false, true},
  };
  app::Endpoints endpoints = app::Endpoints::defaults();
  endpoints.analytics_api = "https://api.example";
  endpoints.analytics_api_local = "http://127.0.0.1:8099";
  const std::string prod(analytics::kWriteKeyProd);
  const std::string other(analytics::kWriteKeyOther);
  ASSERT_NE(prod, other); // else the table could not tell them apart
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto destination =
        app::analytics_destination(endpoints, app::read_cli_options(c.args).environment);
    EXPECT_EQ(destination.write_key, c.production_key ? prod : other);
    EXPECT_EQ(destination.base_url,
              c.local_api ? endpoints.analytics_api_local : endpoints.analytics_api);
  }
}

} // namespace
