#pragma once
// Hands work to the Qt main thread. Outlives the backend (windows and responders hold it), so a
// call after the event loop is gone fails cleanly instead of touching freed objects.
#include "core/result.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace shell::qt {

inline constexpr std::chrono::milliseconds kMainThreadTimeout{5000};

class MainThread {
public:
  // Call on the main thread; `context` lives there and receives the queued calls.
  explicit MainThread(QObject* context);

  bool on_main() const { return std::this_thread::get_id() == main_id_; }
  // Queues `fn`; false when the loop is gone.
  bool post(std::function<void()> fn);
  // Drops the context: later posts fail. Call on the main thread before deleting it.
  void shut();
  bool alive() const;

  // Runs `fn` on the main thread and returns its result: inline when already there, otherwise
  // queued and waited for, at most `timeout` (nullopt: until it ran or the loop is gone). A call
  // that timed out before it started is dropped. R is a core::Result.
  template <class R>
  R call(std::function<R()> fn,
         std::optional<std::chrono::milliseconds> timeout = kMainThreadTimeout) {
    if (on_main()) return fn();
    struct Pending {
      std::promise<R> promise;
      std::atomic<bool> abandoned{false};
    };
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    bool queued = post([pending, fn = std::move(fn)] {
      if (pending->abandoned) return;
      pending->promise.set_value(fn());
    });
    if (!queued) return core::err(kLoopGone);
    if (timeout) {
      if (future.wait_for(*timeout) != std::future_status::ready) {
        pending->abandoned = true;
        return core::err(kNoAnswer);
      }
    } else {
      // No deadline (a dialog waits for a person; a window must not be made unseen), but not past
      // the end of the loop.
      while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (!alive()) return core::err(kLoopGone);
      }
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return core::err(kLoopGone); // dropped unrun with the loop
    }
  }

  static constexpr const char* kLoopGone = "the event loop has ended";
  static constexpr const char* kNoAnswer = "main thread did not answer within 5 s";

private:
  const std::thread::id main_id_;
  mutable std::mutex mutex_;
  QObject* context_;
};

} // namespace shell::qt
