// The whole road on the fake backend with the program's composition root: the wait, the check,
// the download, the question, and on "Yes" the detached installer and the program's normal end.
#include "app/assembly.hpp"
#include "shell/single_instance.hpp"
#include "support/app_harness.hpp"
#include "support/update_packages.hpp"
#include "support/update_server.hpp"

#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::Json;

// The server offers 9.0.0: a package of this one installer, signed with `key`.
void offer_version_9(updater_test::UpdateServer& server, const updater_test::Minisign& key,
                     const std::string& installer) {
  server.package = updater_test::zip({{.name = "orupa.run", .data = installer}});
  server.check_body = Json{{"version", "9.0.0"},
                           {"url", server.base() + "/package.zip"},
                           {"signature", key.sign(server.package, "version:9.0.0")}}
                          .dump();
}

// The program checks `server` for updates, trusts `key` and caches under `dir`.
void check_with(app::Options& o, const updater_test::UpdateServer& server,
                const updater_test::Minisign& key, const updater_test::TempDir& dir) {
  o.args = {"--updater", "local_test", "--environment", "local"};
  o.endpoints.update_emulator = server.base() + "/check";
  o.updater.public_key = key.public_key();
  o.updater.cache_dir = dir.path() / "cache";
}

TEST(UpdateRoad, AnswersOfTheUser) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool installs;
    bool main_window = false; // the question then belongs to it
  };
  const Case cases[] = {
      {"yes", "Yes", true},
      {"remind me later", "Remind me later", false},
      {"dismissed", std::nullopt, false},
      {"remind me later, over the main window", "Remind me later", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    test_support::PartsRecorder recorder;
    updater_test::Minisign key;
    updater_test::TempDir dir;
    updater_test::UpdateServer server;
    const auto marker = dir.path() / "marker";
    offer_version_9(server, key, updater_test::recording_installer(marker));

    auto clock = std::make_shared<runtime::ManualClock>();
    auto o = test_support::local_options();
    o.data_dir = dir.path() / "data";
    check_with(o, server, key, dir);
    auto run_time = std::make_shared<runtime::Runtime>(0, clock);
    auto backend = std::make_unique<shell::fake::FakeBackend>();
    auto* fake = backend.get();
    fake->set_dialog_answer(c.answer);
    test_support::ProgramRun run(std::move(backend), run_time, o, recorder.parts());

    // The start routine shows its window only after the whole set-up, the update's timer with it.
    ASSERT_TRUE(test_support::eventually([&] { return fake->fake_window("offline") != nullptr; }));
    if (c.main_window) {
      ASSERT_TRUE(fake->create_window({.label = "orupa", .url = "app://local/"}).ok());
    }
    // Just before the wait is over nothing has been asked (every timer due by then has fired).
    auto before = std::make_shared<std::promise<void>>();
    run_time->after(19s, [before] { before->set_value(); });
    clock->advance(19s);
    ASSERT_EQ(before->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(server.requests().empty());
    clock->advance(1s);

    if (c.installs) {
      EXPECT_EQ(run.end(), 0);
      EXPECT_TRUE(logs.contains("attempting to update"));
      auto ended_events = recorder.snapshot_events();
      EXPECT_EQ(std::find(ended_events.begin(), ended_events.end(), "Velmo Update not found"),
                ended_events.end());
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
      ASSERT_TRUE(test_support::eventually([&] {
        auto events = recorder.snapshot_events();
        return std::find(events.begin(), events.end(), "Velmo Update not found") != events.end();
      }));
      EXPECT_TRUE(logs.contains("no update installed"));
      EXPECT_FALSE(fake->exit_code().has_value()); // still running
      EXPECT_FALSE(std::filesystem::exists(marker));
      // (The backend goes with the program: its record is read while it runs.)
      auto dialogs = fake->dialogs_shown();
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].title, "Orupa Update");
      EXPECT_EQ(dialogs[0].text,
                "There is a new version of Orupa available, would you like to install it now?");
      EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Yes", "Remind me later"}));
      EXPECT_EQ(dialogs[0].parent, c.main_window ? "orupa" : "");
      auto answer = fake->invoke("offline", "close_main_window", Json::object());
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      clock->advance(500ms);
      EXPECT_EQ(run.end(), 0);
    }
    EXPECT_TRUE(
        logs.contains("update available dialog result: " +
                      (c.answer ? "Custom(\"" + *c.answer + "\")" : std::string("Cancel"))));
    auto events = recorder.snapshot_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "Velmo Update Available"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "Velmo Update failure"), events.end());
  }
}

// After "Yes", an installer the system refuses once the program has stopped: the program is
// started again with its command line (less the link it came with), and that start reports the
// failure as its outcome and checks nothing.
TEST(UpdateRoad, AnInstallerRefusedAfterTheStopStartsTheProgramAgain) {
  test_support::LogCapture logs;
  updater_test::Minisign key;
  updater_test::TempDir dir;
  updater_test::UpdateServer server;
  const auto junk = updater_test::junk_interpreter(dir.path());
  offer_version_9(server, key, "#!" + junk.string() + "\n");
  std::vector<std::vector<std::string>> restarts;
  auto start = [&](std::optional<std::string> answer) {
    test_support::PartsRecorder recorder;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto o = test_support::local_options();
    o.data_dir = dir.path() / "data";
    check_with(o, server, key, dir);
    o.args.push_back("orupa://open");
    o.restart = [&](const std::vector<std::string>& args) { restarts.push_back(args); };
    auto run_time = std::make_shared<runtime::Runtime>(0, clock);
    auto backend = std::make_unique<shell::fake::FakeBackend>();
    auto* fake = backend.get();
    fake->set_dialog_answer(std::move(answer));
    test_support::ProgramRun run(std::move(backend), run_time, o, recorder.parts());
    EXPECT_TRUE(test_support::eventually([&] { return fake->fake_window("offline") != nullptr; }));
    if (restarts.empty()) {
      clock->advance(20s); // the offline window came after the set-up that set the update's timer
    } else {
      EXPECT_TRUE(test_support::eventually([&] {
        auto events = recorder.snapshot_events();
        return std::find(events.begin(), events.end(), "Velmo Update failure") != events.end();
      }));
      auto answered = fake->invoke("offline", "close_main_window", Json::object());
      EXPECT_EQ(answered.wait_for(10s), std::future_status::ready);
      clock->advance(500ms);
    }
    EXPECT_EQ(run.end(), 0);
    return recorder.snapshot_events();
  };

  auto events = start("Yes");
  ASSERT_EQ(restarts, (std::vector<std::vector<std::string>>{
                          {"--updater", "local_test", "--environment", "local"}}));
  EXPECT_TRUE(logs.contains("attempting to update"));
  EXPECT_EQ(std::find(events.begin(), events.end(), "Velmo Update failure"), events.end());

  const std::string failure = "error checking for update: Error installing update: cannot start "
                              "the installer ";
  ASSERT_EQ(logs.count(failure), 1u); // the stopped program's own line
  events = start(std::nullopt);
  EXPECT_EQ(std::count(events.begin(), events.end(), "Velmo Update failure"), 1);
  EXPECT_EQ(std::find(events.begin(), events.end(), "Velmo Update Available"), events.end());
  EXPECT_EQ(logs.count(failure), 2u);
  EXPECT_EQ(logs.count("update_task: checking for an update"), 1u);
  EXPECT_EQ(server.requests().size(), 2u); // the first start's check and download
  EXPECT_EQ(restarts.size(), 1u);
}

// Runs `hook` as the stop begins, then hands on to the recorder.
class StopHook final : public app::Recorder {
public:
  StopHook(std::shared_ptr<app::Recorder> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  core::Status setup() override { return inner_->setup(); }
  core::Result<shell::Json> start(const std::string& d) override { return inner_->start(d); }
  bool stop(const std::string& d) override { return inner_->stop(d); }
  void stop_all() override {
    hook_();
    inner_->stop_all();
  }
  core::Result<shell::Json> input_device_names() override { return inner_->input_device_names(); }
  void shutdown() override { inner_->shutdown(); }

private:
  std::shared_ptr<app::Recorder> inner_;
  std::function<void()> hook_;
};

// Whether a process runs a program below `folder` (its command line names it).
bool installer_running(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(folder) != std::string::npos) return true;
  }
  return false;
}

// An installer that starts the new version at once must find the old one gone: the sign-in port
// and the single-instance socket free, and the store as the old version left it for good. The
// stub installer records what it finds at its own start.
TEST(UpdateRoad, TheProgramHasStoppedWhenTheInstallerStarts) {
  test_support::LogCapture logs;
  test_support::PartsRecorder recorder;
  updater_test::Minisign key;
  updater_test::TempDir dir;
  updater_test::UpdateServer server;

  auto acquired = shell::acquire_single_instance({.dir = dir.path()}, "");
  ASSERT_TRUE(acquired.ok()) << acquired.error();
  auto* owned = std::get_if<std::unique_ptr<shell::SingleInstance>>(&*acquired);
  ASSERT_TRUE(owned && *owned);
  const auto socket = (*owned)->path();
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto o = test_support::local_options();
  o.data_dir = dir.path() / "data";
  const auto store = *o.data_dir / "orupa.store";
  const auto record = dir.path() / "record", copy = dir.path() / "store-at-start";
  // Listening sockets of the loopback address, the store's inode and bytes, the socket.
  const std::string installer =
      "#!/bin/sh\n{ grep ' 0100007F:[0-9A-F]* 00000000:0000 0A ' /proc/net/tcp | cut -d: -f3 "
      "| cut -c1-4 | tr '\\n' ' '; echo; stat -c %i " +
      updater_test::quoted(store.string()) + "; test -e " + updater_test::quoted(socket.string()) +
      " && echo socket || echo no socket; } > " + updater_test::quoted(record.string() + ".part") +
      "\ncp " + updater_test::quoted(store.string()) + " " + updater_test::quoted(copy.string()) +
      "\nmv " + updater_test::quoted(record.string() + ".part") + " " +
      updater_test::quoted(record.string()) + "\n";
  offer_version_9(server, key, installer);

  auto clock = std::make_shared<runtime::ManualClock>();
  check_with(o, server, key, dir);
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  backend->set_dialog_answer("Yes");
  // With the windows' parts, and so the store. An installer started before the stop would
  // race it: the stop waits for such an installer's record, so that it shows what it found.
  auto parts = [&, base = recorder.parts()](shell::App& a, const app::Options& options) {
    auto p = base(a, options);
    p.desktop_windows = app::DesktopWindows::AuxPoolStoreAndPositioner;
    p.recorder = std::make_shared<StopHook>(p.recorder, [&] {
      if (installer_running(o.updater.cache_dir->string())) {
        EXPECT_TRUE(test_support::eventually([&] { return std::filesystem::exists(record); }));
      }
    });
    return p;
  };
  // The server serves from the set-up chain, which comes after the update's timer is set.
  std::promise<int> served;
  o.sign_in.server.serving = [&served](const std::vector<signin::Endpoint>& endpoints) {
    served.set_value(endpoints.at(0).port);
  };
  test_support::ProgramRun run(std::move(backend), std::make_shared<runtime::Runtime>(0, clock), o,
                               parts, std::move(*owned));

  auto serving = served.get_future();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  const int port = serving.get();
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(store); }));
  clock->advance(20s);
  EXPECT_EQ(run.end(), 0);

  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(record); }));
  std::istringstream lines(updater_test::read_bytes(record));
  std::string ports, inode, socket_seen;
  std::getline(lines, ports);
  std::getline(lines, inode);
  std::getline(lines, socket_seen);
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  EXPECT_EQ(ports.find(port_hex), std::string::npos) << "listening then: " << ports;
  EXPECT_EQ(socket_seen, "no socket");
  // The final save came before: the file the installer found is the one that stays.
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(inode, std::to_string(st.st_ino));
  EXPECT_EQ(updater_test::read_bytes(copy), updater_test::read_bytes(store));
  EXPECT_TRUE(logs.contains("attempting to update"));
}

} // namespace
