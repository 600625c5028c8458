#pragma once
// Waiting for work that reports nothing else, bounded so that a fault fails rather than hangs.
#include <atomic>
#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` every `poll` until it holds, for at most `bound`. The poll suits what `done`
// costs: a look at memory every millisecond; a page's script, another process or a file less
// often.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Polls `done` while a thread of its own moves the (manual) clock on by `step` each millisecond:
// a `done` that takes a lock held by a task asleep on the clock would otherwise wait for ever.
template <class Clock, class Step, class Pred>
bool eventually_advancing(Clock& clock, Step step, Pred done) {
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop.load()) {
      clock.advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool held = eventually(done);
  stop = true;
  pump.join();
  return held;
}

} // namespace test_support
