// The stop signals: each of them hands the stop on once and the process lives on to end it; a
// second signal a second or more into the stop, or a stop that outlasts its bound, ends the
// process by the signal, and one sent with the first does not; once the watch has ended the
// signals act as before it.
#include "app/stop_signals.hpp"
#include "core/log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Long enough for a crowded machine; a guard against a hang, not a speed goal.
constexpr auto kWait = 20s;

// The end of a death test's body that the process did not reach its end before.
[[noreturn]] void hold_then_exit(int code) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::_Exit(code);
}

TEST(StopSignals, EachSignalHandsTheStopOnOnceAndTheProcessLives) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::atomic<int> heard{0}, times{0};
    {
      app::StopSignals watch(
          [&](int s) {
            heard = s;
            ++times;
          },
          kWait);
      ASSERT_TRUE(watch.watching());
      ASSERT_EQ(::raise(signal), 0);
      ASSERT_TRUE(test_support::eventually([&] { return times == 1; }, kWait, 5ms));
    } // the stop ended in time
    EXPECT_EQ(heard, signal);
    EXPECT_EQ(times, 1);
  }
}

TEST(StopSignals, OneWatchPerProcess) {
  app::StopSignals first([](int) {}, kWait);
  app::StopSignals second([](int) {}, kWait);
  EXPECT_TRUE(first.watching());
  EXPECT_FALSE(second.watching());
}

// A death test's child runs its test again from the start: it takes the folder its parent made
// rather than one of its own, so that the parent reads what the child wrote.
std::filesystem::path shared_folder(const test_support::TempDir& own) {
  constexpr const char* kVariable = "ORU_TEST_DEATH_FOLDER";
  if (::testing::internal::InDeathTestChild())
    if (const char* parents = std::getenv(kVariable)) return parents;
  ::setenv(kVariable, own.path().c_str(), 1);
  return own.path();
}

class StopSignalsDeath : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A second signal a user sends (a second or more after the first) ends the process; one sent with
// the first (`timeout` signals the process, then its group) does not.
TEST_F(StopSignalsDeath, ASecondSignalOrAStuckStopEndsTheProcessByTheSignal) {
  struct Case {
    const char* what;
    int first, second;                      // second 0: none
    std::chrono::milliseconds after, bound; // the second's delay after the stop began
    bool ends;
    const char* says; // on standard error, as it ends
  } cases[] = {
      {"SIGTERM again during the stop", SIGTERM, SIGTERM, app::kRepeatGap + 100ms, kWait, true,
       "SIGTERM again during the stop: ending the program now"},
      {"SIGINT after SIGTERM", SIGTERM, SIGINT, app::kRepeatGap + 100ms, kWait, true,
       "SIGINT again during the stop: ending the program now"},
      {"a stuck stop after SIGHUP", SIGHUP, 0, 0ms, 200ms, true,
       "the stop did not end within 200 ms: ending the program now"},
      {"a stuck stop after SIGINT", SIGINT, 0, 0ms, 200ms, true,
       "the stop did not end within 200 ms: ending the program now"},
      {"SIGTERM to the process, then to its group", SIGTERM, SIGTERM, 0ms, kWait, false, ""},
      {"SIGINT to the process, then SIGTERM to its group", SIGINT, SIGTERM, 0ms, kWait, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int ends_by = c.second ? c.second : c.first;
    auto body = [&] {
      std::atomic<bool> stopping{false};
      app::StopSignals watch([&](int) { stopping = true; }, c.bound);
      ::raise(c.first);
      if (!test_support::eventually([&] { return stopping.load(); }, kWait, 5ms)) std::_Exit(3);
      std::this_thread::sleep_for(c.after);
      // The handler has run by the time raise() returns.
      if (c.second) ::raise(c.second);
      if (!c.ends) std::_Exit(6); // alive after the duplicate
      hold_then_exit(4);          // the stop never ends
    };
    if (c.ends)
      EXPECT_EXIT(body(), ::testing::KilledBySignal(ends_by), c.says);
    else
      EXPECT_EXIT(body(), ::testing::ExitedWithCode(6), "");
  }
}

// A log call that never returns (here the capture hook holds it; a disk that does not take the
// file's line does the same) holds neither the stop's bound nor a second signal: each still ends
// the process by its signal, with its line in the log file, written past the held log.
TEST_F(StopSignalsDeath, ALogThatWaitsHoldsNeitherTheBoundNorASecondSignal) {
  struct Case {
    const char* what;
    int second; // 0: the bound ends it
    const char* says;
  } cases[] = {
      {"the bound", 0, "the stop did not end within 200 ms: ending the program now"},
      {"a second SIGTERM", SIGTERM, "SIGTERM again during the stop: ending the program now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir own;
    const auto logs = shared_folder(own);
    auto body = [&] {
      if (logging::install({logging::Level::Error, false}, logs)) std::_Exit(7);
      std::atomic<bool> held{false};
      logging::set_capture([&](const logging::Record&, const std::string&) {
        held = true;
        hold_then_exit(8);
      });
      app::StopSignals watch([](int) {}, c.second ? kWait : 200ms);
      ::raise(SIGTERM);
      if (!test_support::eventually([&] { return held.load(); }, kWait, 5ms)) std::_Exit(3);
      if (c.second) {
        std::this_thread::sleep_for(app::kRepeatGap + 100ms);
        ::raise(c.second);
      }
      hold_then_exit(4);
    };
    EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGTERM), c.says);
    std::ifstream in(logs / "orupa2-debug.log");
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find(std::string("[ERROR][oru-main  ][:0                  ] ") + c.says),
              std::string::npos)
        << file;
  }
}

// The end's bound, whichever way the end came: begun and not over in time, it ends the process
// by the signal that asked for the end, else with its own status; over in time, or never begun,
// it lets the process go on.
TEST_F(StopSignalsDeath, TheEndsBoundEndsAnOverdueEndOnly) {
  struct Case {
    const char* what;
    bool begun;
    int signal;
    std::chrono::milliseconds over_after; // when the end is over (its object goes)
    int status;                           // 0: killed by `signal`
  } cases[] = {
      {"the program's own way out, overdue", true, 0, kWait, app::kEndOverdueStatus},
      {"a stop signal's end, overdue", true, SIGHUP, kWait, 0},
      {"over in time", true, 0, 0ms, 9},
      {"never begun", false, 0, 500ms, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = [&] {
      {
        app::EndBound bound(200ms);
        if (c.begun) {
          bound.begin(c.signal);
          bound.begin(SIGTERM); // a later way out changes nothing
        }
        std::this_thread::sleep_for(c.over_after);
      }
      std::this_thread::sleep_for(500ms); // past the bound: nothing is left to end it
      std::_Exit(9);
    };
    if (c.status)
      EXPECT_EXIT(body(), ::testing::ExitedWithCode(c.status), "");
    else
      EXPECT_EXIT(body(), ::testing::KilledBySignal(c.signal),
                  "the stop did not end within 200 ms: ending the program now");
  }
}

TEST_F(StopSignalsDeath, AfterTheWatchEndsASignalKillsAsBefore) {
  EXPECT_EXIT(
      {
        {
          app::StopSignals watch([](int) {}, kWait);
        }
        ::raise(SIGTERM);
        hold_then_exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

} // namespace
