#pragma once
// Work handed to the main thread and waited for: the one way both backends and shell::App do it,
// with one deadline policy:
// - kMainDeadline (5 s) wherever a caller waits for an answer (a window's query or operation, the
//   tray, the clipboard, opening a link, the exit request): a main thread that stays busy longer
//   gets an error back to the caller rather than freezing it;
// - no deadline (nullopt) where a person answers (dialogs), and for window creation: a caller that
//   gave up would never learn of the window it made. These still end when the event loop does.
// A call that timed out before it started is dropped, so it never runs behind its caller's back.
#include "core/result.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace shell {

inline constexpr std::chrono::milliseconds kMainDeadline{5000};
inline constexpr const char* kLoopGone = "the event loop has ended";
inline constexpr const char* kNoAnswer = "main thread did not answer within 5 s";

// Runs `fn` on the main thread and returns its result (R is a core::Result): inline when
// `on_main`, otherwise handed to `post` (which queues it, or answers false when the loop is gone)
// and waited for, at most `timeout`; without one, until it ran or `alive()` turns false. Work that
// the loop drops unrun answers kLoopGone.
template <class R, class Post, class Alive>
R wait_on_main(bool on_main, Post&& post, Alive&& alive, std::function<R()> fn,
               std::optional<std::chrono::milliseconds> timeout = kMainDeadline) {
  if (on_main) return fn();
  // The promise lives in the queued work alone: dropped unrun, it breaks and ends the wait.
  auto promise = std::make_shared<std::promise<R>>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  const bool queued =
      post(std::function<void()>([promise = std::move(promise), abandoned, fn = std::move(fn)] {
        if (*abandoned) return;
        promise->set_value(fn());
      }));
  if (!queued) return core::err(kLoopGone);
  if (timeout) {
    if (future.wait_for(*timeout) != std::future_status::ready) {
      *abandoned = true;
      return core::err(kNoAnswer);
    }
  } else {
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (!alive()) return core::err(kLoopGone);
    }
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return core::err(kLoopGone);
  }
}

} // namespace shell
