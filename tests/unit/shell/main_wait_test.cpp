// The one wait for work handed to the main thread, driven by a hand-held "loop": what the caller
// gets back for work that ran, was refused, was dropped unrun, or started only after the deadline.
#include "shell/main_wait.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Answer = core::Result<int>;

struct Loop {
  enum class Mode { Run, Refuse, Drop, Keep };
  Mode mode = Mode::Run;
  int posts = 0;
  std::vector<std::function<void()>> kept;
  std::thread runner;

  ~Loop() {
    if (runner.joinable()) runner.join();
  }
  bool post(std::function<void()> work) {
    ++posts;
    switch (mode) {
    case Mode::Run:
      runner = std::thread(std::move(work)); // another thread, as the main thread would be
      return true;
    case Mode::Refuse:
      return false;
    case Mode::Drop:
      return true; // queued, then thrown away with the loop
    case Mode::Keep:
      kept.push_back(std::move(work));
      return true;
    }
    return false;
  }
};

TEST(MainWait, AnswersByWhatBecameOfTheWork) {
  struct Case {
    const char* what;
    Loop::Mode mode;
    bool on_main;
    std::optional<std::chrono::milliseconds> timeout;
    Answer want;
    int runs;
  };
  const Case cases[] = {
      {"ran on the main thread", Loop::Mode::Run, false, shell::kMainDeadline, 7, 1},
      {"ran with no deadline", Loop::Mode::Run, false, std::nullopt, 7, 1},
      {"already on the main thread", Loop::Mode::Refuse, true, shell::kMainDeadline, 7, 1},
      {"the loop refused it", Loop::Mode::Refuse, false, shell::kMainDeadline,
       core::err(shell::kLoopGone), 0},
      {"dropped unrun", Loop::Mode::Drop, false, shell::kMainDeadline, core::err(shell::kLoopGone),
       0},
      {"dropped unrun, no deadline", Loop::Mode::Drop, false, std::nullopt,
       core::err(shell::kLoopGone), 0},
      {"not started by the deadline", Loop::Mode::Keep, false, 0ms, core::err(shell::kNoAnswer), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    loop.mode = c.mode;
    std::atomic<int> runs{0};
    Answer got = shell::wait_on_main<Answer>(
        c.on_main, [&](std::function<void()> work) { return loop.post(std::move(work)); },
        [] { return true; },
        [&]() -> Answer {
          ++runs;
          return 7;
        },
        c.timeout);
    // Work kept past its deadline is dropped when it finally comes up.
    for (auto& work : loop.kept)
      work();
    if (loop.runner.joinable()) loop.runner.join();
    ASSERT_EQ(got.ok(), c.want.ok()) << (got.ok() ? "" : got.error());
    if (got.ok())
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error(), c.want.error());
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(loop.posts, c.on_main ? 0 : 1);
  }
}

TEST(MainWait, WithoutADeadlineEndsWhenTheLoopDoes) {
  Loop loop;
  loop.mode = Loop::Mode::Keep;
  int checks = 0;
  auto got = shell::wait_on_main<core::Status>(
      false, [&](std::function<void()> work) { return loop.post(std::move(work)); },
      [&] { return ++checks < 2; }, []() -> core::Status { return {}; }, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), shell::kLoopGone);
}

} // namespace
