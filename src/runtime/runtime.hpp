#pragma once
// The program's asynchronous run time: a fixed pool of worker threads for tasks, and timers on a
// clock that tests replace with a manual one (no test sleeps for a specified duration).
//
// A few tasks still block (the connection slots, the ICE wait, a master-volume call), so the pool
// has a floor of threads whatever the core count. Work that waits for a timer or the UI thread
// goes on a strand (strand.hpp) and continues when the wait is over, holding no worker. Call from
// any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual bool manual() const { return false; }
};

class SteadyClock final : public Clock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Moves only when a test calls advance(); due timers then fire on the pool.
class ManualClock final : public Clock {
public:
  TimePoint now() const override;
  bool manual() const override { return true; }
  void advance(Duration d);
  void set_listener(std::function<void()> on_advance);

private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::function<void()> on_advance_;
};

using TimerId = std::uint64_t;

class Runtime {
public:
  static constexpr std::size_t kMinThreads = 8;

  explicit Runtime(std::size_t threads = 0, std::shared_ptr<Clock> clock = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  TimerId after(Duration delay, std::function<void()> task);
  // At a point of the clock, for a deadline taken earlier: one the clock has already passed runs
  // at once (a manual clock may have moved on meanwhile).
  TimerId at(TimePoint when, std::function<void()> task);
  // True when the timer had not fired yet.
  bool cancel(TimerId id);
  // Blocks the calling thread until the clock has moved by `d` (a manual clock: until advanced).
  void sleep_for(Duration d);
  const Clock& clock() const { return *clock_; }
  std::shared_ptr<Clock> clock_ptr() const { return clock_; }
  std::size_t threads() const { return workers_.size(); }
  // Runs what is queued, then joins every worker. Later spawns are dropped.
  void shutdown();

private:
  void worker_loop();
  TimerId add_timer(TimePoint when, std::function<void()> task, bool wake_on_stop);
  void timer_loop();

  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_; // used as a FIFO via head_
  std::size_t head_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  struct Timer {
    TimerId id;
    std::function<void()> task;
    bool wake_on_stop; // sleepers are released at shutdown so that workers can be joined
  };
  std::multimap<TimePoint, Timer> timers_;
  TimerId next_timer_ = 1;
  bool timers_stopping_ = false;
  std::uint64_t clock_epoch_ = 0; // bumped on every manual advance
  std::thread timer_thread_;
};

} // namespace runtime
