#include "signin/pending.hpp"

namespace signin {

PendingToken::PendingToken(EmitToken send, std::chrono::seconds keep, Now now)
    : send_(std::move(send)), keep_(keep), now_(std::move(now)) {}

core::Status PendingToken::deliver(LoginTokenPayload payload) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (!listening_) {
      pending_ = std::move(payload);
      since_ = now_();
      return {};
    }
    pending_.reset();
    generation = generation_;
  }
  auto sent = send_(payload);
  if (!sent) {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) {
      pending_ = std::move(payload);
      since_ = now_();
    }
  }
  return sent;
}

core::Status PendingToken::set_listening(bool listening) {
  LoginTokenPayload payload;
  std::uint64_t generation;
  Clock::time_point since;
  {
    std::lock_guard lock(mutex_);
    listening_ = listening;
    if (!listening_ || !pending_) return {};
    if (now_() - since_ > keep_) {
      pending_.reset();
      return {};
    }
    payload = std::move(*pending_);
    pending_.reset();
    generation = generation_;
    since = since_;
  }
  auto sent = send_(payload);
  if (!sent) {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) {
      pending_ = std::move(payload);
      since_ = since;
    }
  }
  return sent;
}

bool PendingToken::has_pending() const {
  std::lock_guard lock(mutex_);
  return pending_ && now_() - since_ <= keep_;
}

} // namespace signin
