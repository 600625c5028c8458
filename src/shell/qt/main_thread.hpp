#pragma once
// Hands work to the Qt main thread. Outlives the backend (windows and responders hold it), so a
// call after the event loop is gone fails cleanly instead of touching freed objects.
#include "core/result.hpp"
#include "shell/main_wait.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace shell::qt {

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

  // Runs `fn` on the main thread and returns its result, under the deadline policy of
  // shell/main_wait.hpp (nullopt: no deadline). R is a core::Result.
  template <class R>
  R call(std::function<R()> fn, std::optional<std::chrono::milliseconds> timeout = kMainDeadline) {
    return wait_on_main<R>(
        on_main(), [this](std::function<void()> work) { return post(std::move(work)); },
        [this] { return alive(); }, std::move(fn), timeout);
  }

  static constexpr const char* kLoopGone = shell::kLoopGone;

private:
  const std::thread::id main_id_;
  mutable std::mutex mutex_;
  QObject* context_;
};

} // namespace shell::qt
