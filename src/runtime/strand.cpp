#include "runtime/strand.hpp"

#include <atomic>

namespace runtime {

struct Strand::Done::State {
  std::weak_ptr<Strand> strand;
  std::atomic<bool> called{false};
  void call() {
    if (called.exchange(true)) return;
    if (auto s = strand.lock()) s->finish();
  }
  ~State() { call(); }
};

void Strand::Done::operator()() const {
  if (state_) state_->call();
}

std::shared_ptr<Strand> Strand::make(Spawn spawn) {
  return std::make_shared<Strand>(std::move(spawn));
}

void Strand::post(Task task, std::function<void()> on_close) {
  {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      queue_.push_back({std::move(task), std::move(on_close)});
      if (running_) return;
      running_ = true;
      lock.unlock();
      start_next();
      return;
    }
  }
  // Past the close nothing starts: answered now rather than never.
  if (on_close) on_close();
}

void Strand::post(std::function<void()> task) {
  post(Task([task = std::move(task)](Done done) {
    task();
    done();
  }));
}

std::size_t Strand::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Strand::close() {
  std::deque<Entry> waiting;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ended_.wait(lock, [&] { return !executing_; });
    // What is left never started: a start spawned but not yet run finds the strand closed.
    waiting.swap(queue_);
  }
  for (auto& entry : waiting)
    if (entry.on_close) entry.on_close();
}

void Strand::start_next() {
  spawn_([self = shared_from_this()] {
    Task task;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return; // close() has answered it
      // The emptied entry stays at the front, counted by pending(), until finish() pops it.
      task = std::move(self->queue_.front().task);
      self->executing_ = true;
    }
    Done done;
    done.state_ = std::make_shared<Done::State>();
    done.state_->strand = self;
    task(std::move(done));
  });
}

void Strand::finish() {
  {
    std::lock_guard lock(mutex_);
    executing_ = false;
    queue_.pop_front();
    if (closed_) {
      ended_.notify_all();
      return;
    }
    if (queue_.empty()) {
      running_ = false;
      return;
    }
  }
  start_next();
}

} // namespace runtime
