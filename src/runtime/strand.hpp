#pragma once
// A serial executor on the run time's workers: tasks run one at a time, in the order they were
// queued. A task that must wait (a timer, the UI thread) returns and calls its `Done` from the
// continuation, so no worker is held while it waits; the next task starts only then.
//
// Safe from any thread. A `Done` that is dropped uncalled (its continuation was never run, as at
// shutdown) counts as called, so one lost continuation never stops the strand for good.
#include <condition_variable>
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

  // A task that ends when it calls its Done. `on_close` runs in its stead when the strand is
  // closed before the task has started (close()); without one, such a task is dropped unrun.
  void post(Task task, std::function<void()> on_close = nullptr);
  // A task that ends when it returns.
  void post(std::function<void()> task);
  // Tasks queued and not yet ended, the running one included.
  std::size_t pending() const;

  // No task starts from now on. Waits for the running one to end, then runs, on the caller and
  // in the order queued, the `on_close` of every task still waiting; a task posted later gets
  // its `on_close` at once, on the poster. A second call does nothing. Blocks for as long as the
  // running task lasts: never from one of this strand's tasks nor from a thread it waits for.
  void close();

private:
  struct Entry {
    Task task;
    std::function<void()> on_close;
  };
  void start_next(); // with a task at the front and none running
  void finish();

  Spawn spawn_;
  mutable std::mutex mutex_;      // a leaf: no task runs under it
  std::condition_variable ended_; // a task has ended: close() waits for the running one
  std::deque<Entry> queue_;
  bool running_ = false;   // the front is running or its start is spawned
  bool executing_ = false; // the front has been taken by a worker and has not ended
  bool closed_ = false;
};

} // namespace runtime
