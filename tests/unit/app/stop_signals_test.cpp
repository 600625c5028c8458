// The stop signals: each of them hands the stop on once and the process lives on to end it; a
// second signal during the stop, or a stop that outlasts its bound, ends the process by the
// signal; once the watch has ended the signals act as before it.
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

TEST_F(StopSignalsDeath, ASecondSignalOrAStuckStopEndsTheProcessByTheSignal) {
  struct Case {
    const char* what;
    int first, second; // second 0: none
    std::chrono::milliseconds bound;
  } cases[] = {
      {"SIGTERM again during the stop", SIGTERM, SIGTERM, kWait},
      {"SIGINT after SIGTERM", SIGTERM, SIGINT, kWait},
      {"a stuck stop after SIGHUP", SIGHUP, 0, 200ms},
      {"a stuck stop after SIGINT", SIGINT, 0, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int ends_by = c.second ? c.second : c.first;
    EXPECT_EXIT(
        {
          std::atomic<bool> stopping{false};
          app::StopSignals watch([&](int) { stopping = true; }, c.bound);
          ::raise(c.first);
          if (!test_support::eventually([&] { return stopping.load(); }, kWait, 5ms)) std::_Exit(3);
          if (c.second) ::raise(c.second);
          hold_then_exit(4); // the stop never ends
        },
        ::testing::KilledBySignal(ends_by), "");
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
