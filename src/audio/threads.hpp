#pragma once
// Owner of every thread of the audio side (capture threads, watchers, playback, meter). A thread
// is joined by whoever waits for it by id, by reap() once it has finished, or by join_all() at
// shutdown; a thread never joins itself and none is ever detached (watchers and the meter use
// the application). Thread-safe; join() and join_all() block.
#include "core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace audio {

class ThreadRegistry {
public:
  using Id = std::uint64_t;
  ~ThreadRegistry();

  // Error: "failed to spawn thread: <reason>".
  core::Result<Id> spawn(std::string name, std::function<void()> body);
  // Blocks until the thread has ended. Joining the calling thread itself is refused (no-op).
  void join(Id id);
  // Joins the threads that have finished.
  void reap();
  // Waits up to `timeout` for every thread to finish, then joins every one, late ones included
  // (with a warning each): no thread outlives the call. True when all ended in time. Blocks.
  bool join_all(std::chrono::milliseconds timeout);
  // Waits until at most `count` threads are running.
  bool wait_until_only(std::size_t count, std::chrono::milliseconds timeout);
  std::size_t running() const;

private:
  struct Entry {
    std::thread thread;
    std::string name;
    bool done = false;
  };
  // Shared with the threads, so that one left running after a time-out touches live memory.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<Id, Entry> threads;
    std::size_t running = 0;
    Id next = 1;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

} // namespace audio
