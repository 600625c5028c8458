/*
 * Turns events into queued messages and posts them from one sender thread. Callers build the JSON
 * body on their own thread and enqueue() bounds the queue; run() waits out the initial hold, then
 * takes one message at a time and posts it with the lock released. The mutex guards the queue, its
 * byte count, the drop counter and the two flags. shutdown() raises the stop flag, which ends the
 * waits and is also what a request under way polls to give up.
 */
#include "analytics/client.hpp"

#include "analytics/keys.hpp"
#include "net/http.hpp"

#include <fmt/format.h>

namespace analytics {

Destination destination_for(std::string base_url, bool production) {
  return {.base_url = std::move(base_url),
          .write_key = std::string(production ? kWriteKeyProd : kWriteKeyOther)};
}

core::Status post_message(const Request& request, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled) {
  auto answer = net::fetch({.method = net::Method::Post,
                            .url = request.url,
                            // "Expect:": no 100-continue round trip
                            .headers = {"Content-Type: application/json", "Expect:"},
                            .body = request.body,
                            .basic_user = request.write_key,
                            .allow_http = true,
                            .body_mode = net::Body::Discard}, // the answer's body is not read
                           {.total_timeout = timeout}, cancelled);
  if (!answer) return core::err(answer.failure().text);
  // A 204 is a success and a 404 becomes the failure "status 404"; a transport failure has already
  // returned above with its own text.
  if (answer->status >= 400 && answer->status <= 599)
    return core::err(fmt::format("status {}", answer->status));
  return {};
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), anonymous_id_(new_anonymous_id()),
      // The kernel does not change under a running program.
      os_version_(options_.os_version ? options_.os_version() : "Unknown"), held_(options_.held) {
  // Started in the body, once the members are initialised, because run() uses the mutex, the queue
  // and held_ at once.
  sender_ = std::thread([this] { run(); });
}

Client::~Client() {
  shutdown();
}

void Client::track_event(const std::string& name, const shell::Json& properties) {
  // Never fails its caller, whatever the properties hold: an event that cannot be written is
  // one more dropped message.
  try {
    // Called before mutex_ is taken, so that no callback runs under it and the lock stays a leaf.
    auto user = options_.user_id ? options_.user_id() : std::nullopt;
    enqueue({"/v1/track", track_body(user, anonymous_id_, name, properties,
                                     {options_.app_version, os_version_})});
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    ++dropped_;
  }
}

void Client::identify(const std::string& user_id) {
  enqueue({"/v1/identify", identify_body(user_id, anonymous_id_)});
}

void Client::enqueue(Message message) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ++dropped_;
      return;
    }
    // Refused before the eviction below, which would otherwise empty the whole queue for a body
    // that still exceeds the limit.
    if (message.body.size() > options_.capacity_bytes) {
      ++dropped_;
      return;
    }
    // With 256 messages queued and a capacity of 256, one goes and the new one makes 256 again.
    // For bytes, several small messages may have to go for one large one.
    while (!queue_.empty() && (queue_.size() >= options_.capacity ||
                               queued_bytes_ + message.body.size() > options_.capacity_bytes)) {
      queued_bytes_ -= queue_.front().body.size();
      queue_.pop_front();
      ++dropped_;
    }
    // Counted before the move, which leaves the body's size unspecified.
    queued_bytes_ += message.body.size();
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
}

void Client::start_sending() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

std::uint64_t Client::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Client::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call returns here once the sender has been joined.
    if (stopping_ && !sender_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself: a call from on_outcome, on the sender thread, only raises the
  // flag.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void Client::run() {
  // Takes mutex_, which is not recursive, so post_message must be called without holding it.
  const std::function<bool()> cancelled = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  {
    std::unique_lock lock(mutex_);
    // The result is not needed: a stop, start_sending() or the time limit all lead on to the loop,
    // which checks for the stop first.
    cv_.wait_for(lock, options_.hold_limit, [&] { return stopping_ || !held_; });
    held_ = false;
  }
  for (;;) {
    Message message;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a filled queue. What remains is counted as dropped, but a message
      // already taken out and cut off in its request is not.
      if (stopping_) {
        dropped_ += queue_.size();
        queue_.clear();
        queued_bytes_ = 0;
        return;
      }
      message = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= message.body.size();
    }
    // Needs no lock, as only this thread touches destination_; the answer is kept for all later
    // messages.
    if (!destination_) destination_ = options_.destination ? options_.destination() : Destination{};
    // An undelivered message is lost: no retry, no log line.
    auto outcome = post_message(
        {destination_->base_url + message.path, destination_->write_key, std::move(message.body)},
        options_.timeout, cancelled);
    if (options_.on_outcome) options_.on_outcome(outcome);
  }
}

} // namespace analytics
