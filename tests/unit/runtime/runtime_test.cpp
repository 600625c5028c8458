#include "runtime/runtime.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>

using namespace std::chrono_literals;

TEST(Runtime, ManualClockFiresTimersInOrderOnlyWhenDue) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt(2, clock);
  EXPECT_GE(rt.threads(), runtime::Runtime::kMinThreads);
  std::mutex m;
  std::vector<int> fired;
  // A timer that runs before the test made it due, or at all once cancelled, fails at once.
  std::atomic<bool> one_due{false}, three_due{false};
  std::latch two(2);
  rt.after(3s, [&] {
    EXPECT_TRUE(three_due) << "the 3 s timer ran early";
    std::lock_guard l(m);
    fired.push_back(3);
    two.count_down();
  });
  auto cancelled = rt.after(2s, [&] {
    ADD_FAILURE() << "a cancelled timer ran";
    std::lock_guard l(m);
    fired.push_back(2);
  });
  std::latch one(1);
  rt.after(1s, [&] {
    EXPECT_TRUE(one_due) << "the 1 s timer ran early";
    std::lock_guard l(m);
    fired.push_back(1);
    two.count_down();
    one.count_down();
  });
  EXPECT_TRUE(rt.cancel(cancelled));
  // A marker due at 999 ms has run: the run time has taken every timer due by then.
  std::promise<void> reached;
  rt.after(999ms, [&] { reached.set_value(); });
  clock->advance(999ms);
  EXPECT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard l(m);
    EXPECT_TRUE(fired.empty());
  }
  one_due = true;
  clock->advance(1ms);
  // Timers due at once run on different workers, in no set order: the next is made due only
  // once this one has run.
  one.wait();
  {
    std::lock_guard l(m);
    EXPECT_EQ(fired, (std::vector<int>{1}));
  }
  three_due = true;
  clock->advance(2s);
  two.wait();
  std::lock_guard l(m);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(Runtime, SleepersAreReleasedAtShutdown) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto rt = std::make_unique<runtime::Runtime>(0, clock);
  std::atomic<bool> woke{false};
  // The task is on its way to sleep when the run time shuts down (a sleeper that comes after the
  // shutdown is woken at once: the test holds either way).
  std::latch sleeping(1);
  rt->spawn([&] {
    sleeping.count_down();
    rt->sleep_for(60s);
    woke = true;
  });
  sleeping.wait();
  rt->shutdown();
  EXPECT_TRUE(woke);
}

// A deadline taken before the clock moved on: once passed it runs without another advance.
TEST(Runtime, TimerAtAPointOfTheClock) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt(0, clock);
  const auto start = clock->now();
  clock->advance(2s);
  std::promise<void> passed, ahead;
  rt.at(start + 1s, [&] { passed.set_value(); });
  EXPECT_EQ(passed.get_future().wait_for(10s), std::future_status::ready);
  auto ahead_ran = ahead.get_future();
  rt.at(start + 3s, [&] { ahead.set_value(); });
  clock->advance(1s);
  EXPECT_EQ(ahead_ran.wait_for(10s), std::future_status::ready);
}
