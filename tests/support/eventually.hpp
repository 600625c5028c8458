#pragma once
// Waiting for work that reports nothing else, bounded so that a fault fails rather than hangs.
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` until it holds, for at most `bound`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls `done` while a thread of its own moves the clock on by `step` each millisecond: a `done`
// that takes a lock held by a task asleep on the clock would otherwise wait for ever.
template <class Pred>
bool eventually_advancing(runtime::ManualClock& clock, runtime::Duration step, Pred done) {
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
