#pragma once
// Every log record while the capture is alive, for tests that check what the program reported.
// One capture at a time: it replaces the log's capture hook. ORU_TEST_LOG=1 echoes the lines.
#include "core/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct LogLine {
  logging::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> messages() const;
  // Whether a line's message is exactly `message`.
  bool contains(const std::string& message) const;
  std::size_t count_exact(const std::string& message) const;
  // Lines whose message begins with `prefix`.
  std::vector<LogLine> starting(const std::string& prefix) const;
  std::size_t count(const std::string& prefix) const { return starting(prefix).size(); }
  bool any_contains(const std::string& needle) const;
  std::size_t count_containing(const std::string& needle) const;
  // Index of the first line with exactly that message, or -1.
  int index_of(const std::string& message) const;
  // Waits (bounded, for asynchronous work) until a line's message is exactly `message`.
  bool wait_for(const std::string& message,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Called for each later line as it is logged (under the capture's lock: keep it short and
  // log nothing).
  void watch(std::function<void(const LogLine&)> watcher);
  void clear();

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
  std::vector<std::function<void(const LogLine&)>> watchers_;
  bool echo_ = false;
};

} // namespace test_support
