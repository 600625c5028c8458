#include "signin/pending.hpp"

#include <utility>

namespace signin {

PendingToken::PendingToken(EmitToken send, std::chrono::seconds keep, Now now)
    : send_(std::move(send)), keep_(keep), now_(std::move(now)) {}

core::Status PendingToken::deliver(LoginTokenPayload payload) {
  std::unique_lock lock(mutex_);
  ++generation_;
  if (!listening_) {
    pending_ = std::move(payload);
    since_ = now_();
    return {};
  }
  pending_.reset();
  return send_in_order(lock, Send{std::move(payload), generation_, now_()});
}

core::Status PendingToken::set_listening(bool listening) {
  std::unique_lock lock(mutex_);
  listening_ = listening;
  if (!listening_ || !pending_) return {};
  if (now_() - since_ > keep_) {
    pending_.reset();
    return {};
  }
  Send send{std::move(*pending_), generation_, since_};
  pending_.reset();
  return send_in_order(lock, std::move(send));
}

core::Status PendingToken::send_in_order(std::unique_lock<std::mutex>& lock, Send send) {
  // One send at a time: a token that comes while another is on its way goes after it, sent by
  // that sender, so the page always ends with the newest. Only the newest waits.
  if (sending_) {
    next_ = std::move(send);
    return {};
  }
  sending_ = true;
  core::Status result;
  std::optional<Send> current = std::move(send);
  while (current) {
    lock.unlock();
    auto sent = send_(current->payload);
    lock.lock();
    // Kept for the page unless a newer token came meanwhile.
    if (!sent && generation_ == current->generation) {
      pending_ = std::move(current->payload);
      since_ = current->since;
    }
    if (!sent && result) result = std::move(sent);
    current = std::exchange(next_, std::nullopt);
    if (current && !listening_) {
      // The page stopped listening meanwhile: the token waits for it.
      pending_ = std::move(current->payload);
      since_ = current->since;
      current.reset();
    }
  }
  sending_ = false;
  return result;
}

bool PendingToken::has_pending() const {
  std::lock_guard lock(mutex_);
  return pending_ && now_() - since_ <= keep_;
}

} // namespace signin
