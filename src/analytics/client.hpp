#pragma once
// The analytics client: track and identify messages for the analytics HTTP API, sent one at a
// time, in the order they were handed over, by one sender thread.
//
// Nothing waits for the network but that thread: track_event and identify only queue. The queue
// is bounded in messages and in bytes; when it is full the oldest messages go (counted), since a
// late event is worth less than a recent one. Undeliverable messages are lost: no retry, no log
// line, nothing on disk. The queue's lock is a leaf (taken under the UI state's update lock by
// identify).
#include "analytics/analytics.hpp"
#include "analytics/messages.hpp"
#include "core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace analytics {

// Where messages go: the API's base URL (scheme, host, optional port) and the write key, the
// user name of the basic authentication (with an empty password).
struct Destination {
  std::string base_url;
  std::string write_key;
};

// Events sent to `base_url`, with the production write key for the production environment and
// the other key for every other one.
Destination destination_for(std::string base_url, bool production);

struct Request {
  std::string url; // base URL followed by "/v1/track" or "/v1/identify"
  std::string write_key;
  std::string body; // JSON
};

struct ClientOptions {
  // Read once, on the sender thread, when the first message leaves: the assembly knows the
  // environment only after the client exists.
  std::function<Destination()> destination;
  // The signed-in user's id, read when an event is handed over.
  std::function<std::optional<std::string>()> user_id;
  std::optional<std::string> app_version;
  std::function<std::string()> os_version = analytics::os_version;
  std::size_t capacity = 256;
  // The bodies of the queued messages together; a message larger on its own is dropped.
  std::size_t capacity_bytes = 1 << 20;
  // Bounds the whole request (connection, sending, answer).
  std::chrono::milliseconds timeout{10000};
  // The sender holds what is queued until start_sending(), or until `hold_limit` has passed: its
  // first request loads the HTTP library, whose load would stall the UI thread's start-up.
  bool held = false;
  std::chrono::milliseconds hold_limit{30000};
  // Told each message's outcome, on the sender thread (nothing in the program listens).
  std::function<void(const core::Status&)> on_outcome;
};

// One POST: success when an answer arrives whose status is not 400 to 599. Ends
// early, as a failure, once `cancelled` answers true.
core::Status post_message(const Request& request, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled);

class Client final : public Tracker {
public:
  explicit Client(ClientOptions options);
  ~Client() override;

  void track_event(const std::string& name, const shell::Json& properties) override;
  void identify(const std::string& user_id) override;
  // Ends the request under way, drops what is still queued and joins the sender.
  void shutdown() override;
  bool delivers() const override { return true; }
  void start_sending() override;

  const std::string& anonymous_id() const { return anonymous_id_; }
  // Messages dropped from a full queue or at shutdown.
  std::uint64_t dropped() const;

private:
  struct Message {
    std::string path;
    std::string body;
  };
  void enqueue(Message message);
  void run();

  const ClientOptions options_;
  const std::string anonymous_id_;
  const std::string os_version_;
  std::optional<Destination> destination_; // the sender thread's

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool held_;
  std::thread sender_;
};

} // namespace analytics
