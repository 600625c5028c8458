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

void Strand::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
  }
  start_next();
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

void Strand::start_next() {
  spawn_([self = shared_from_this()] {
    Task task;
    {
      std::lock_guard lock(self->mutex_);
      task = std::move(self->queue_.front()); // the moved-from entry marks it running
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
    queue_.pop_front();
    if (queue_.empty()) {
      running_ = false;
      return;
    }
  }
  start_next();
}

} // namespace runtime
