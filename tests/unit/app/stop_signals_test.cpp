// The stop signals: each of them hands the stop on once and the process lives on to end it; a
// second signal a second or more into the stop, or a stop that outlasts its bound, ends the
// process by the signal, and one sent with the first does not; once the watch has ended the
// signals act as before it.
#include "app/stop_signals.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <csignal>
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
  } cases[] = {
      {"SIGTERM again during the stop", SIGTERM, SIGTERM, app::kRepeatGap + 100ms, kWait, true},
      {"SIGINT after SIGTERM", SIGTERM, SIGINT, app::kRepeatGap + 100ms, kWait, true},
      {"a stuck stop after SIGHUP", SIGHUP, 0, 0ms, 200ms, true},
      {"a stuck stop after SIGINT", SIGINT, 0, 0ms, 200ms, true},
      {"SIGTERM to the process, then to its group", SIGTERM, SIGTERM, 0ms, kWait, false},
      {"SIGINT to the process, then SIGTERM to its group", SIGINT, SIGTERM, 0ms, kWait, false},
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
      EXPECT_EXIT(body(), ::testing::KilledBySignal(ends_by), "");
    else
      EXPECT_EXIT(body(), ::testing::ExitedWithCode(6), "");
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
