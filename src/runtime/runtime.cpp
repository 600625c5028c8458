/*
 * Runs tasks on a pool of worker threads and fires timers from one timer thread. A due timer's
 * task goes through spawn() to the workers, while the wake-up of a sleep_for runs on the timer
 * thread itself, so busy workers cannot delay it. The task queue and the timers have a mutex each.
 * shutdown() ends the timers first, then the workers, which empty the queue before they leave.
 */
#include "runtime/runtime.hpp"

#include <future>

namespace runtime {

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(Duration d) {
  // Called on a copy after the lock is released: the listener takes the runtime's timer_mutex_,
  // and timer_loop holds that while it asks this clock for the time, so holding both here could
  // deadlock.
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    listener = on_advance_;
  }
  if (listener) listener();
}

void ManualClock::set_listener(std::function<void()> on_advance) {
  std::lock_guard lock(mutex_);
  on_advance_ = std::move(on_advance);
}

Runtime::Runtime(std::size_t threads, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {
  if (threads < kMinThreads) threads = kMinThreads;
  if (clock_->manual()) {
    static_cast<ManualClock&>(*clock_).set_listener([this] {
      {
        // Changed under the timer thread's mutex, so an advance cannot slip in between its test of
        // the epoch and its sleep.
        std::lock_guard lock(timer_mutex_);
        ++clock_epoch_;
      }
      timer_cv_.notify_all();
    });
  }
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this] { worker_loop(); });
  timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Runtime::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return head_ < queue_.size() || stopping_; });
      // Reached only with an empty queue, so tasks queued before the stop still run.
      if (head_ >= queue_.size()) return;
      task = std::move(queue_[head_++]);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
    }
    // Run without the lock, so a task can spawn others. It must not throw: an exception leaving
    // the thread ends the process.
    task();
  }
}

TimerId Runtime::after(Duration delay, std::function<void()> task) {
  return add_timer(clock_->now() + delay, std::move(task), false);
}

TimerId Runtime::at(TimePoint when, std::function<void()> task) {
  return add_timer(when, std::move(task), false);
}

TimerId Runtime::add_timer(TimePoint when, std::function<void()> task, bool wake_on_stop) {
  TimerId id;
  {
    std::lock_guard lock(timer_mutex_);
    if (timers_stopping_) {
      // A sleeper that comes too late is woken at once; otherwise sleep_for would wait for good.
      if (wake_on_stop) task();
      return 0;
    }
    id = next_timer_++;
    timers_.emplace(when, Timer{id, std::move(task), wake_on_stop});
  }
  timer_cv_.notify_all();
  return id;
}

// False once the timer has fired, even if its task is still queued for a worker. Timers are
// ordered by time, so finding an id takes a scan.
bool Runtime::cancel(TimerId id) {
  std::lock_guard lock(timer_mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void Runtime::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!timers_stopping_) {
    // Read before the time: an advance that lands while the due timers fire below changes the
    // epoch after this read, so the wait further down returns at once instead of missing it.
    auto epoch = clock_epoch_;
    TimePoint now = clock_->now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Timer t = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lock.unlock();
      if (t.wake_on_stop)
        t.task(); // a sleeper's wake-up is one promise: no worker needed
      else
        spawn(std::move(t.task));
      lock.lock();
    }
    if (timers_stopping_) break;
    if (clock_->manual()) {
      // Woken by an advance, or by a timer added for a time the clock has already passed.
      timer_cv_.wait(lock, [&] {
        return timers_stopping_ || clock_epoch_ != epoch ||
               (!timers_.empty() && timers_.begin()->first <= clock_->now());
      });
    } else if (timers_.empty()) {
      timer_cv_.wait(lock);
    } else {
      auto next = timers_.begin()->first; // a copy: shutdown may clear the map meanwhile
      timer_cv_.wait_until(lock, next);
    }
  }
}

void Runtime::sleep_for(Duration d) {
  // Shared because std::function needs a callable it can copy, and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  add_timer(
      clock_->now() + d, [done] { done->set_value(); }, true);
  f.wait();
}

void Runtime::shutdown() {
  std::vector<std::function<void()>> sleepers;
  {
    std::lock_guard lock(timer_mutex_);
    if (timers_stopping_ && !timer_thread_.joinable() && workers_.empty()) return;
    timers_stopping_ = true;
    for (auto& [when, t] : timers_)
      if (t.wake_on_stop) sleepers.push_back(std::move(t.task));
    timers_.clear();
  }
  for (auto& wake : sleepers)
    wake();
  timer_cv_.notify_all();
  if (timer_thread_.joinable() && timer_thread_.get_id() != std::this_thread::get_id())
    timer_thread_.join();
  {
    // Only after the timer thread has been joined, so that tasks it spawned in its last round are
    // still queued and run.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.get_id() == std::this_thread::get_id())
      w.detach();
    else if (w.joinable())
      w.join();
  }
  workers_.clear();
  // The listener holds `this`, and the clock is shared and may outlive the runtime.
  if (clock_->manual()) static_cast<ManualClock&>(*clock_).set_listener(nullptr);
}

} // namespace runtime
