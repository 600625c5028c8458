/*
 * Runs the app's set-up chain against a fake backend and captured logs, and checks the order of
 * its steps, what a failing step stops and which window comes up. Each test builds a Harness,
 * passes app_setup the ports and parts taken from it, and then reads the log, the created windows
 * or the recorder's calls and events. Set-up also starts work on other tasks, so the order and
 * failure tests shut the runtime down before they read the results.
 */
#include "app/setup.hpp"
#include "support/app_harness.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace {

using test_support::Harness;
using namespace std::chrono_literals;

// Kept in the order the chain logs them: the order test compares each line with the one before it,
// and the failure test expects none of them.
const std::vector<std::string> kChainLines = {
    "setup_login: the deep link and the sign-in server",
    "setup_redux_state: not available in this build",
    "setup_positioner: not available in this build",
    "setup_aux_windows: not available in this build",
};

// The shell's ports, with the tasks the chain starts counted.
app::SetupPorts counting_tasks(Harness& h, std::atomic<int>& tasks) {
  auto ports = app::setup_ports(*h.app);
  // The wrapper holds the original spawn, so a counted task still runs. The counter is held by
  // reference and must outlive whatever may still spawn through these ports.
  ports.spawn = [spawn = ports.spawn, &tasks](std::function<void()> task) {
    ++tasks;
    spawn(std::move(task));
  };
  return ports;
}

// The status is a Result so that a row can also stand for a check that fails; granted says which
// branch the row must take.
struct Branch {
  const char* name;
  core::Result<std::uint8_t> status;
  bool granted;
};

TEST(Setup, OrderInBothMicrophoneBranches) {
  const Branch branches[] = {
      {"allowed", std::uint8_t{4}, true},
      {"denied", std::uint8_t{2}, false},
      {"unknown", std::uint8_t{9}, false},
      {"check failed", core::err("capability error"), false},
  };
  for (const auto& b : branches) {
    SCOPED_TRACE(b.name);
    test_support::PartsRecorder recorder;
    recorder.microphone = std::make_shared<test_support::FakeMicrophone>(b.status);
    Harness h(test_support::local_options(), recorder.parts());
    std::atomic<int> tasks{0};
    ASSERT_TRUE(app::app_setup(counting_tasks(h, tasks), app::setup_parts(*h.program)).ok());
    // The search for the first generation, on a task of its own that nobody waits for.
    EXPECT_EQ(tasks, 1);
    if (b.granted) { // every web base refuses
      // The offline window comes from work that may still be running when app_setup returns, so
      // wait for it before the shutdown below.
      ASSERT_TRUE(test_support::eventually([&] { return !h.backend->created_labels().empty(); }));
    }
    h.runtime->shutdown(); // whatever set-up started has now finished

    // The position of a message in the log, or -1 if it is absent. A missing line would pass as
    // the left side of a less-than, so the comparisons form a chain from position 0: each line is
    // first the right side, where -1 fails, and only then the left.
    auto at = [&](const std::string& m) { return h.logs.index_of(m); };
    EXPECT_EQ(at("start_oru setup begin"), 0);
    EXPECT_LT(at("start_oru setup begin"), at("setup_analytics: not available in this build"));
    EXPECT_LT(at("setup_analytics: not available in this build"),
              at("update_task: checking for an update in 20000 ms"));
    EXPECT_LT(at("update_task: checking for an update in 20000 ms"),
              at("setup_store: not available in this build"));
    const char* branch_line =
        b.granted ? "All permissions OK on startup"
                  : "Some permissions are missing, attempting to show quickstart window";
    EXPECT_LT(at("setup_store: not available in this build"), at(branch_line));
    int previous = at(branch_line);
    for (const auto& line : kChainLines) {
      EXPECT_LT(previous, at(line)) << line;
      previous = at(line);
    }
    EXPECT_GE(at("attempting to uninstall old Oru"), 0);
    EXPECT_GE(at("uninstall result: Ok(()) (no first-generation product on this platform)"), 0);
    // Both steps run once, in this order, whichever branch the microphone takes.
    EXPECT_EQ(recorder.snapshot_calls(),
              (std::vector<std::string>{"setup_webrtc_state", "setup_volume_meter"}));

    auto events = recorder.snapshot_events();
    if (b.granted) {
      // The start routine runs only after the whole chain.
      EXPECT_LT(at("setup_aux_windows: not available in this build"), at("start_orupa called"));
      EXPECT_EQ(events, (std::vector<std::string>{"Velmo Setup Begins", "Velmo All Permissions OK",
                                                  "Velmo Offline"}));
      EXPECT_EQ(h.backend->created_labels(), (std::vector<std::string>{"offline"}));
    } else {
      EXPECT_EQ(at("start_orupa called"), -1);
      EXPECT_EQ(events,
                (std::vector<std::string>{"Velmo Setup Begins", "Velmo Permissions Missing"}));
      EXPECT_EQ(h.backend->created_labels(), (std::vector<std::string>{"quickstart"}));
      EXPECT_TRUE(h.logs.contains("quickstart window not present, showing it"));
    }
    // A failed check counts as missing permission, and its error text must not reach the log.
    for (auto& l : h.logs.lines())
      EXPECT_EQ(l.message.find("capability error"), std::string::npos) << l.message;
  }
}

TEST(Setup, FailingStepEndsTheChain) {
  test_support::PartsRecorder recorder;
  // Replaces the second recorded step with one that fails; the recorder still lists the call, as
  // the check on its calls below shows.
  recorder.setup_volume_meter = []() -> core::Status {
    return core::err("failed to spawn thread");
  };
  Harness h(test_support::local_options(), recorder.parts());
  std::atomic<int> tasks{0};
  auto s = app::app_setup(counting_tasks(h, tasks), app::setup_parts(*h.program));
  ASSERT_FALSE(s.ok());
  // The search for the first generation is not yet spawned when this step fails, so the count
  // stays 0 where a full chain gives 1.
  EXPECT_EQ(tasks, 0);
  EXPECT_EQ(s.error(), "failed to spawn thread");
  // Anything started by mistake finishes here, so the checks for absent lines and windows cannot
  // pass merely by running too early.
  h.runtime->shutdown();
  EXPECT_EQ(recorder.snapshot_calls(),
            (std::vector<std::string>{"setup_webrtc_state", "setup_volume_meter"}));
  for (const auto& line : kChainLines)
    EXPECT_FALSE(h.logs.contains(line)) << line;
  EXPECT_FALSE(h.logs.contains("start_orupa called"));
  EXPECT_FALSE(h.logs.contains("attempting to uninstall old Oru"));
  // Neither the start routine nor the microphone's branch showed a window, and the sign-in
  // server did not start.
  EXPECT_TRUE(h.backend->created_labels().empty());
  // The sign-in part must exist, so that an empty endpoint list means it was not started.
  ASSERT_TRUE(h.program->sign_in);
  EXPECT_TRUE(h.program->sign_in->endpoints().empty());
}

// The pool's first window is left to the UI thread's next turn: the chain only hands it on.
TEST(Setup, ThePoolsFirstWindowWaitsForTheNextTurn) {
  test_support::PartsRecorder recorder;
  // Status 2 is denied, so the chain shows the quickstart window and the start routine adds no
  // window of its own.
  recorder.microphone = std::make_shared<test_support::FakeMicrophone>(std::uint8_t{2});
  Harness h(test_support::local_options(),
            [make = recorder.parts()](shell::App& app, const app::Options& options) {
              // Takes the recorder's parts as they are and changes only which desktop windows are
              // set up.
              auto parts = make(app, options);
              parts.desktop_windows = app::DesktopWindows::AuxPoolStoreAndPositioner;
              return parts;
            });
  std::vector<std::function<void()>> handed;
  auto ports = app::setup_ports(*h.app);
  // Holds the steps meant for the UI thread instead of running them, so the test decides when the
  // next turn comes.
  ports.on_ui = [&](std::function<void()> step) { handed.push_back(std::move(step)); };
  ASSERT_TRUE(app::app_setup(ports, app::setup_parts(*h.program)).ok());
  ASSERT_EQ(handed.size(), 1u);
  // The pool's window is still absent here, because its step has been handed over but not run.
  EXPECT_EQ(h.backend->created_labels(), (std::vector<std::string>{"quickstart"}));
  ASSERT_TRUE(h.app->run_on_main(handed.front()).ok());
  EXPECT_TRUE(test_support::eventually([&] { return h.app->window("aux-1") != nullptr; }));
}

// A default Harness brings neither of these two parts; each step then logs that it is not
// available, and the chain still succeeds.
TEST(Setup, MissingPartsAreNamedSteps) {
  Harness h;
  ASSERT_TRUE(app::app_setup(app::setup_ports(*h.app), app::setup_parts(*h.program)).ok());
  EXPECT_TRUE(h.logs.contains("setup_webrtc_state: not available in this build"));
  EXPECT_TRUE(h.logs.contains("setup_volume_meter: not available in this build"));
}

} // namespace
