/*
 * Keeps the log's records in memory so that tests can search them or wait for one. The constructor
 * installs a hook that stores each record under the mutex, runs the watchers on it and then wakes
 * the waiters; the destructor removes the hook. Searches work on a copy from lines() and so match
 * without the lock, while wait_for looks at the stored lines under it.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace test_support {

LogCapture::LogCapture() {
  const char* e = std::getenv("ORU_TEST_LOG");
  echo_ = e && std::string(e) == "1";
  logging::set_capture([this](const logging::Record& r, const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      if (echo_) std::fprintf(stderr, "%s\n", line.c_str());
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
      for (const auto& w : watchers_)
        w(lines_.back());
    }
    // Done after the lock's block has ended, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  logging::set_capture(nullptr);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& l : lines())
    out.push_back(l.message);
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  return index_of(message) >= 0;
}

std::size_t LogCapture::count_exact(const std::string& message) const {
  std::size_t n = 0;
  for (auto& l : lines())
    n += l.message == message;
  return n;
}

std::vector<LogLine> LogCapture::starting(const std::string& prefix) const {
  std::vector<LogLine> out;
  for (auto& l : lines())
    if (l.message.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

bool LogCapture::any_contains(const std::string& needle) const {
  return count_containing(needle) > 0;
}

std::size_t LogCapture::count_containing(const std::string& needle) const {
  std::size_t n = 0;
  // A line adds one at most, however often the needle occurs in it.
  for (auto& l : lines())
    n += l.message.find(needle) != std::string::npos;
  return n;
}

int LogCapture::index_of(const std::string& message) const {
  auto all = lines();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].message == message) return static_cast<int>(i);
  return -1;
}

bool LogCapture::wait_for(const std::string& message, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait too, so a message logged earlier returns true at
  // once.
  return cv_.wait_for(lock, bound, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const LogLine& l) { return l.message == message; });
  });
}

void LogCapture::watch(std::function<void(const LogLine&)> watcher) {
  std::lock_guard lock(mutex_);
  watchers_.push_back(std::move(watcher));
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  // The watchers stay registered, and index_of counts from 0 again.
  lines_.clear();
}

} // namespace test_support
