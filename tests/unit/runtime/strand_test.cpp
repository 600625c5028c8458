#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <latch>
#include <thread>

using namespace std::chrono_literals;
using test_support::eventually;

namespace {

struct Fixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt{0, clock};
  std::shared_ptr<runtime::Strand> strand =
      runtime::Strand::make([this](std::function<void()> task) { rt.spawn(std::move(task)); });
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int most_at_once = 0;

  void enter() {
    std::lock_guard lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
  }
  void leave(int n) {
    std::lock_guard lock(mutex);
    --running;
    order.push_back(n);
  }
  std::vector<int> seen() {
    std::lock_guard lock(mutex);
    return order;
  }
};

} // namespace

// Posted from several threads at once, each thread's tasks keep their order and never overlap.
TEST(Strand, RunsOneTaskAtATimeInTheOrderQueued) {
  Fixture f;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i)
        f.strand->post([&f, n = t * 1000 + i] {
          f.enter();
          f.leave(n);
        });
    });
  for (auto& p : posters)
    p.join();
  ASSERT_TRUE(eventually([&] { return f.seen().size() == kThreads * kEach; }));
  EXPECT_EQ(f.most_at_once, 1);
  std::vector<int> last(kThreads, -1);
  for (int n : f.seen()) {
    EXPECT_GT(n % 1000, last[n / 1000]) << n;
    last[n / 1000] = n % 1000;
  }
}

// Twice as many waiting tasks as workers: each waits on a timer without a worker, so a plain
// task spawned behind them runs before the clock moves, and the waiting ones still end in order.
TEST(Strand, ATaskWaitingOnATimerHoldsNoWorker) {
  Fixture f;
  const int tasks = static_cast<int>(2 * f.rt.threads());
  for (int i = 0; i < tasks; ++i)
    f.strand->post(runtime::Strand::Task([&f, i](runtime::Strand::Done done) {
      f.enter();
      f.rt.after(100ms, [&f, i, done] {
        f.leave(i);
        done();
      });
    }));
  std::latch other(1);
  f.rt.spawn([&] { other.count_down(); });
  other.wait(); // the old blocking form never gets here: every worker sleeps on the clock
  EXPECT_EQ(f.strand->pending(), static_cast<std::size_t>(tasks));
  ASSERT_TRUE(test_support::eventually_advancing(
      *f.clock, 100ms, [&] { return f.seen().size() == static_cast<std::size_t>(tasks); }));
  EXPECT_EQ(f.most_at_once, 1);
  std::vector<int> expected(tasks);
  for (int i = 0; i < tasks; ++i)
    expected[i] = i;
  EXPECT_EQ(f.seen(), expected);
}

// A continuation that is dropped unrun (the loop that should run it has ended) ends its task.
TEST(Strand, ADroppedDoneLetsTheNextTaskRun) {
  Fixture f;
  std::function<void()> lost;
  std::mutex lost_mutex;
  f.strand->post(runtime::Strand::Task([&](runtime::Strand::Done done) {
    std::lock_guard lock(lost_mutex);
    lost = [done] { done(); };
  }));
  std::atomic<bool> second{false};
  f.strand->post([&] { second = true; });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(lost_mutex);
    return lost != nullptr;
  }));
  EXPECT_FALSE(second);
  {
    std::lock_guard lock(lost_mutex);
    lost = nullptr;
  }
  EXPECT_TRUE(eventually([&] { return second.load(); }));
}

// Done called twice ends one task, not two.
TEST(Strand, DoneCalledTwiceEndsOneTask) {
  Fixture f;
  std::latch release(1);
  f.strand->post(runtime::Strand::Task([](runtime::Strand::Done done) {
    done();
    done();
  }));
  f.strand->post([&] { release.wait(); });
  std::atomic<bool> third{false};
  f.strand->post([&] { third = true; });
  ASSERT_TRUE(eventually([&] { return f.strand->pending() == 2; }));
  EXPECT_FALSE(third);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return third.load(); }));
}

// Closing waits for the running task, then answers each waiting one in the order queued (a task
// without an answer is dropped unrun); one posted after the close is answered at once.
TEST(Strand, CloseWaitsForTheRunningTaskThenAnswersTheWaiting) {
  Fixture f;
  std::atomic<int> answered_at_once{0};
  std::latch started(1);
  f.strand->post(runtime::Strand::Task([&](runtime::Strand::Done done) {
    started.count_down();
    // A task posted from here on is answered at once only when close() has begun; the close is
    // then waiting for this task, which notes that it ended before anything was answered.
    EXPECT_TRUE(eventually([&] {
      f.strand->post(runtime::Strand::Task([](runtime::Strand::Done) { ADD_FAILURE(); }),
                     [&] { ++answered_at_once; });
      return answered_at_once > 0;
    }));
    f.leave(0);
    done();
  }));
  std::atomic<bool> dropped_ran{false};
  f.strand->post(runtime::Strand::Task([&](runtime::Strand::Done) { ADD_FAILURE(); }),
                 [&] { f.leave(1); });
  f.strand->post([&] { dropped_ran = true; });
  f.strand->post(runtime::Strand::Task([&](runtime::Strand::Done) { ADD_FAILURE(); }),
                 [&] { f.leave(2); });
  started.wait();
  f.strand->close();
  // The probes queued before the close were answered by it too, after the running task.
  EXPECT_EQ(f.seen(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(dropped_ran);
  EXPECT_EQ(f.strand->pending(), 0u);
  f.strand->post(runtime::Strand::Task([](runtime::Strand::Done) { ADD_FAILURE(); }),
                 [&] { f.leave(3); });
  EXPECT_EQ(f.seen(), (std::vector<int>{0, 1, 2, 3}));
  f.strand->close(); // a second close does nothing
}

// A start the workers dropped (the run time shut down first) is no running task: the close
// answers it and the rest without waiting.
TEST(Strand, CloseAfterTheWorkersStoppedAnswersAllAtOnce) {
  std::vector<int> answered;
  auto strand = runtime::Strand::make([](std::function<void()>) {});
  for (int i = 0; i < 3; ++i)
    strand->post(runtime::Strand::Task([](runtime::Strand::Done) { ADD_FAILURE(); }),
                 [&answered, i] { answered.push_back(i); });
  strand->close();
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 2}));
}
