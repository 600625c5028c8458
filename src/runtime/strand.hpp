#pragma once
// A serial executor on the run time's workers: tasks run one at a time, in the order they were
// queued. A task that must wait (a timer, the UI thread) returns and calls its `Done` from the
// continuation, so no worker is held while it waits; the next task starts only then.
//
// Safe from any thread. A `Done` that is dropped uncalled (its continuation was never run, as at
// shutdown) counts as called, so one lost continuation never stops the strand for good.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace runtime {

class Strand : public std::enable_shared_from_this<Strand> {
public:
  // Ends the current task; a second call does nothing.
  class Done {
  public:
    void operator()() const;

  private:
    friend class Strand;
    struct State;
    std::shared_ptr<State> state_;
  };
  using Task = std::function<void(Done)>;
  using Spawn = std::function<void(std::function<void()>)>;

  // `spawn` starts a task on the workers (Runtime::spawn). Made with std::make_shared.
  static std::shared_ptr<Strand> make(Spawn spawn);
  explicit Strand(Spawn spawn) : spawn_(std::move(spawn)) {}

  // A task that ends when it calls its Done.
  void post(Task task);
  // A task that ends when it returns.
  void post(std::function<void()> task);
  // Tasks queued and not yet ended, the running one included.
  std::size_t pending() const;

private:
  void start_next(); // with a task at the front and none running
  void finish();

  Spawn spawn_;
  mutable std::mutex mutex_; // a leaf: no task runs under it
  std::deque<Task> queue_;
  bool running_ = false;
};

} // namespace runtime
