#pragma once
// A loopback update server: the check answers what the test sets, the package is served from
// "/package.zip", and every request's path and query are kept.
#include "support/eventually.hpp"

#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

class UpdateServer {
public:
  UpdateServer() {
    server_.Get("/check", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back("/check?" + query(req));
      res.status = check_status;
      if (check_status != 204) res.set_content(check_body, "application/json");
    });
    server_.Get("/package.zip", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back("/package.zip");
      accept_ = req.get_header_value("Accept");
      res.status = package_status;
      res.set_content(package, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that has not begun listening yet.
    test_support::eventually([this] { return server_.is_running(); });
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string accept() const {
    std::lock_guard lock(mutex_);
    return accept_;
  }

  // Set before the requests come.
  int check_status = 200;
  std::string check_body;
  int package_status = 200;
  std::string package;

private:
  static std::string query(const httplib::Request& req) {
    std::string out;
    for (const char* key : {"bucket", "target", "arch", "current_version"})
      if (req.has_param(key))
        out += std::string(out.empty() ? "" : "&") + key + "=" + req.get_param_value(key);
    return out;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string accept_;
};

} // namespace updater_test
