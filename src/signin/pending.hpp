#pragma once
// Holds a sign-in token until the main window's page listens for it. A token that arrives at
// start, or while the page loads or is elsewhere, would otherwise be lost and the user's sign-in
// would seem to do nothing. One token is kept (the newest), and only for a while: a sign-in
// from long ago must not sign the user in later. Safe from any thread.
#include "signin/token.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace signin {

inline constexpr std::chrono::seconds kKeepPendingToken{120};

class PendingToken {
public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit PendingToken(
      EmitToken send, std::chrono::seconds keep = kKeepPendingToken,
      Now now = [] { return Clock::now(); });

  // Sends at once while the page listens; otherwise (or when sending fails) keeps the token in
  // place of any older one. The send's error is returned for the caller to log.
  core::Status deliver(LoginTokenPayload payload);
  // The main page began (true) or stopped (false) listening for "login-token". On true a kept
  // token that is still fresh is sent; the send's error is returned, the token kept.
  core::Status set_listening(bool listening);
  bool has_pending() const;

private:
  struct Send {
    LoginTokenPayload payload;
    std::uint64_t generation;
    Clock::time_point since;
  };
  // Sends `send`, or leaves it for the send under way to send next; `lock` holds mutex_.
  core::Status send_in_order(std::unique_lock<std::mutex>& lock, Send send);

  EmitToken send_;
  std::chrono::seconds keep_;
  Now now_;
  mutable std::mutex mutex_;
  bool listening_ = false;
  std::optional<LoginTokenPayload> pending_;
  Clock::time_point since_{};
  std::uint64_t generation_ = 0; // bumped by every new token, so a retry never overwrites one
  bool sending_ = false;         // a send is under way
  std::optional<Send> next_;     // the newest token that came meanwhile, sent after it
};

} // namespace signin
