/*
 * Starts named threads and keeps their handles in a map behind one mutex, so that they can be
 * joined by id or in bulk. A body that ends marks its entry done, lowers the running count and
 * wakes the waiters. The joining methods move handles out under the mutex and join after
 * unlocking, because an ending thread takes the same mutex.
 */
#include "audio/threads.hpp"

#include "core/log.hpp"

#include <pthread.h>
#include <vector>

namespace audio {

ThreadRegistry::~ThreadRegistry() {
  join_all(std::chrono::milliseconds(2000));
}

core::Result<ThreadRegistry::Id> ThreadRegistry::spawn(std::string name,
                                                       std::function<void()> body) {
  reap();
  // Held until the handle is stored: a body that ends at once has to wait for this mutex, so its
  // entry is not marked done while the handle is still empty.
  std::unique_lock lock(s_->mutex);
  Id id = s_->next++;
  auto& e = s_->threads[id];
  e.name = name;
  ++s_->running;
  try {
    e.thread = std::thread([s = s_, id, name, body = std::move(body)]() mutable {
      // Linux takes at most 15 bytes and the terminator for a thread name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (...) {
        ORU_ERROR("oru-audio", "thread {} ended by an exception", name);
      }
      body = nullptr; // release what the body holds before the thread counts as finished
      {
        std::lock_guard l(s->mutex);
        auto it = s->threads.find(id);
        // join() may have erased the entry already; the running count drops all the same.
        if (it != s->threads.end()) it->second.done = true;
        --s->running;
      }
      s->cv.notify_all();
    });
  } catch (const std::system_error& ex) {
    // No thread started, so the entry and the count made for it are undone.
    s_->threads.erase(id);
    --s_->running;
    return core::err(std::string("failed to spawn thread: ") + ex.what());
  }
  return id;
}

void ThreadRegistry::join(Id id) {
  std::thread t;
  {
    std::unique_lock lock(s_->mutex);
    auto it = s_->threads.find(id);
    if (it == s_->threads.end()) return; // already reaped: it had finished
    if (it->second.thread.get_id() == std::this_thread::get_id()) return;
    t = std::move(it->second.thread);
    s_->threads.erase(it);
  }
  if (t.joinable()) t.join();
}

void ThreadRegistry::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(s_->mutex);
    for (auto it = s_->threads.begin(); it != s_->threads.end();) {
      if (it->second.done && it->second.thread.get_id() != std::this_thread::get_id()) {
        done.push_back(std::move(it->second.thread));
        it = s_->threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

bool ThreadRegistry::join_all(std::chrono::milliseconds timeout) {
  // The count reaches 0 slightly before the last thread has really ended, so reap() still has to
  // join.
  bool all = wait_until_only(0, timeout);
  reap();
  std::vector<std::thread> late;
  {
    std::lock_guard lock(s_->mutex);
    for (auto& [id, e] : s_->threads) {
      if (!e.thread.joinable() || e.thread.get_id() == std::this_thread::get_id()) continue;
      // Never left running: watchers and the meter use the application, which goes next.
      ORU_WARN("oru-audio", "thread {} did not end in time; waiting for it", e.name);
      late.push_back(std::move(e.thread));
    }
    s_->threads.clear();
  }
  for (auto& t : late)
    t.join();
  return all;
}

bool ThreadRegistry::wait_until_only(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->running <= count; });
}

std::size_t ThreadRegistry::running() const {
  std::lock_guard lock(s_->mutex);
  return s_->running;
}

} // namespace audio
