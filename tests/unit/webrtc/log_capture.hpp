#pragma once
// Records log lines for assertions; installed for the lifetime of the object.
#include "core/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace webrtc_test {

struct LogLine {
  logging::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
public:
  LogCapture() {
    const char* e = std::getenv("ORU_TEST_LOG");
    echo_ = e && std::string(e) == "1";
    logging::set_capture([this](const logging::Record& r, const std::string& line) {
      std::lock_guard lock(mutex_);
      if (echo_) fprintf(stderr, "%s\n", line.c_str());
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
      for (const auto& w : watchers_)
        w(lines_.back());
    });
  }
  ~LogCapture() { logging::set_capture(nullptr); }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose message begins with `prefix`.
  std::vector<LogLine> starting(const std::string& prefix) const {
    std::vector<LogLine> out;
    for (auto& l : lines())
      if (l.message.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& prefix) const { return starting(prefix).size(); }
  bool any_contains(const std::string& needle) const {
    auto ls = lines();
    return std::any_of(ls.begin(), ls.end(), [&](const LogLine& l) {
      return l.message.find(needle) != std::string::npos;
    });
  }
  // Called for each later line as it is logged (under the capture's lock: keep it short and
  // log nothing). A test's handler that fails at once on a forbidden line.
  void watch(std::function<void(const LogLine&)> watcher) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(watcher));
  }
  void forbid(const std::string& prefix) {
    watch([prefix](const LogLine& l) {
      if (l.message.rfind(prefix, 0) == 0) ADD_FAILURE() << "forbidden log line: " << l.message;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<std::function<void(const LogLine&)>> watchers_;
  bool echo_ = false;
};

} // namespace webrtc_test
