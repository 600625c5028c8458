#pragma once
// A blocking multi-producer channel. Send fails only when the receiver is gone; receive fails only
// when every sender is gone and the queue is empty. An optional bound drops the oldest item, so a
// slow consumer shows up as a counted loss rather than as growing latency and memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace core {

template <class T> class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::size_t bound = 0; // 0: unbounded
    std::size_t dropped = 0;
  };

public:
  class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Returns false when the receiver is gone.
    bool send(T item) const {
      if (!s_) return false;
      // Destroyed outside the lock: an item may hold a sender of this very channel.
      std::optional<T> dropped;
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        if (s_->bound && s_->queue.size() >= s_->bound) {
          dropped.emplace(std::move(s_->queue.front()));
          s_->queue.pop_front();
          ++s_->dropped;
        }
        s_->queue.push_back(std::move(item));
      }
      s_->cv.notify_one();
      return true;
    }
    explicit operator bool() const { return s_ != nullptr; }

  private:
    void attach() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    // Blocks; nullopt when every sender is gone and nothing is left.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mutex);
      s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return pop_locked();
    }
    // nullopt on time-out as well; `disconnected()` tells the two apart.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
      std::unique_lock lock(s_->mutex);
      s_->cv.wait_for(lock, d, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return pop_locked();
    }
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mutex);
      return pop_locked();
    }
    bool disconnected() const {
      std::lock_guard lock(s_->mutex);
      return s_->senders == 0 && s_->queue.empty();
    }
    std::size_t dropped() const {
      std::lock_guard lock(s_->mutex);
      return s_->dropped;
    }
    std::size_t size() const {
      std::lock_guard lock(s_->mutex);
      return s_->queue.size();
    }
    void close() {
      if (!s_) return;
      // What is left is destroyed outside the lock: an item may hold a sender of this channel,
      // whose release takes the lock again.
      std::deque<T> left;
      {
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        left.swap(s_->queue);
      }
    }

  private:
    std::optional<T> pop_locked() {
      if (s_->queue.empty()) return std::nullopt;
      T item = std::move(s_->queue.front());
      s_->queue.pop_front();
      return item;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t bound = 0) {
    auto s = std::make_shared<State>();
    s->bound = bound;
    return {Sender(s), Receiver(s)};
  }
};

} // namespace core
