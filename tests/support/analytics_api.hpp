#pragma once
// A loopback stand-in of the analytics HTTP API: records every POST (path, authorization, content
// type, body) and answers with the status set; a request can be held in its handler until
// released, to see what the sender does meanwhile.
#include "support/eventually.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class AnalyticsApi {
public:
  struct Received {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;

    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    // The tracked event's name ("" for other messages).
    std::string event() const {
      auto j = json();
      return j.is_object() ? j.value("event", "") : "";
    }
  };

  AnalyticsApi() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::shared_future<void> hold;
      int status;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
        status = status_;
        if (hold_next_ || req.path == held_path_) {
          hold_next_ = false;
          hold = released_;
        }
      }
      cv_.notify_all();
      if (hold.valid()) hold.wait();
      res.status = status;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that has not begun listening yet.
    test_support::eventually([this] { return server_.is_running(); });
  }
  ~AnalyticsApi() {
    release();
    server_.stop();
    thread_.join();
  }
  AnalyticsApi(const AnalyticsApi&) = delete;
  AnalyticsApi& operator=(const AnalyticsApi&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // The next request waits in its handler until release().
  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  // Every request to `path` waits in its handler until release().
  void hold_path(std::string path) {
    std::lock_guard lock(mutex_);
    held_path_ = std::move(path);
  }
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Everything received once `done(received)` holds, or at `limit`.
  template <class Pred>
  std::vector<Received> wait(Pred done,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return done(received_); });
    return received_;
  }
  std::vector<Received> wait_received(std::size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait([n](const std::vector<Received>& r) { return r.size() >= n; }, limit);
  }
  // Waits until a request to `path` (with that event, unless empty) has arrived.
  std::vector<Received> wait_for(const std::string& path, const std::string& event = "",
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait(
        [&](const std::vector<Received>& all) {
          for (const auto& r : all)
            if (r.path == path && (event.empty() || r.event() == event)) return true;
          return false;
        },
        limit);
  }

private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  int status_ = 200;
  bool hold_next_ = false;
  std::string held_path_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
  int port_ = 0;
  std::thread thread_;
};

} // namespace test_support
