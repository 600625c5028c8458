#include "app/stop_signals.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace app {
namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// The handler's whole state: what it may touch from a signal.
std::atomic<int> g_write_fd{-1};
// When the first signal came, in nanoseconds of the monotonic clock; 0 before it.
std::atomic<std::int64_t> g_first_at{0};
constexpr std::int64_t kRepeatGapNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kRepeatGap).count();
std::atomic<bool> g_installed{false};
std::array<struct sigaction, kSignals.size()> g_previous{};

const char* signal_name(int signal) {
  switch (signal) {
  case SIGTERM:
    return "SIGTERM";
  case SIGINT:
    return "SIGINT";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "a signal";
  }
}

// The line a second signal leaves, picked in the handler: a fixed text each.
std::string_view again_text(int signal) {
  switch (signal) {
  case SIGTERM:
    return "SIGTERM again during the stop: ending the program now";
  case SIGINT:
    return "SIGINT again during the stop: ending the program now";
  case SIGHUP:
    return "SIGHUP again during the stop: ending the program now";
  default:
    return "a stop signal again during the stop: ending the program now";
  }
}

// Ends the process as the signal would have without a handler.
void end_by(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Delivered to this thread; it runs the default action once the handler (if any) returns.
  ::raise(signal);
}

// clock_gettime is safe in a handler; never 0, which stands for "no signal yet".
std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::max<std::int64_t>(1, std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec);
}

extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  const std::int64_t now = monotonic_ns();
  // One exchange decides which is first, also when two threads take a signal each at once.
  std::int64_t first_at = 0;
  if (g_first_at.compare_exchange_strong(first_at, now)) {
    const auto byte = static_cast<unsigned char>(signal);
    (void)!::write(g_write_fd.load(), &byte, 1);
  } else if (now - first_at >= kRepeatGapNs) {
    // The user asks again while the stop runs: they mean it.
    logging::write_at_once(logging::Level::Error, "oru-main", again_text(signal));
    end_by(signal);
  }
  // Sooner, it is the first one again (sent to the process and to its group): the stop goes on.
  errno = saved_errno;
}

// Waits for one byte; false when none can come.
bool read_byte(int fd, unsigned char& byte) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) return true;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

} // namespace

EndBound::EndBound(std::chrono::milliseconds bound) : bound_(bound), keeper_([this] { keep(); }) {}

EndBound::~EndBound() {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
  }
  changed_.notify_all();
  keeper_.join();
}

void EndBound::begin(int signal) {
  {
    std::lock_guard lock(mutex_);
    if (deadline_ || over_) return;
    deadline_ = std::chrono::steady_clock::now() + bound_;
    signal_ = signal;
  }
  changed_.notify_all();
}

void EndBound::keep() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return over_ || deadline_; });
  if (changed_.wait_until(lock, *deadline_, [this] { return over_; })) return;
  const int signal = signal_;
  lock.unlock();
  // Formatted here, before the end: the line itself waits on nothing of the log's.
  const auto line =
      fmt::format("the stop did not end within {} ms: ending the program now", bound_.count());
  logging::write_at_once(logging::Level::Error, "oru-main", line);
  if (signal) end_by(signal);
  std::_Exit(kEndOverdueStatus); // the signal is blocked on this thread
}

StopSignals::StopSignals(std::function<void(int)> stop, std::chrono::milliseconds bound)
    : own_bound_(std::make_unique<EndBound>(bound)), bound_(own_bound_.get()),
      stop_(std::move(stop)) {
  start_watching();
}

StopSignals::StopSignals(std::function<void(int)> stop, EndBound& bound)
    : bound_(&bound), stop_(std::move(stop)) {
  start_watching();
}

void StopSignals::start_watching() {
  if (g_installed.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ORU_WARN("oru-main", "signals end the program at once: no pipe for them");
    g_installed = false;
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // A full pipe must not block the handler; only the first byte matters.
  ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
  g_write_fd = write_fd_;
  g_first_at = 0;
  watcher_ = std::thread([this] { watch(); });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &action, &g_previous[i]);
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  // Byte 0 is no signal: the watcher's end, and the stop's.
  const unsigned char end = 0;
  (void)!::write(write_fd_, &end, 1);
  watcher_.join();
  g_write_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
  g_installed = false;
}

void StopSignals::watch() {
  unsigned char byte = 0;
  if (!read_byte(read_fd_, byte) || byte == 0) return;
  const int signal = byte;
  // First: the log may wait (a disk that does not take the file's line), the bound does not.
  bound_->begin(signal);
  ORU_INFO("oru-main", "{} received: stopping as Quit does", signal_name(signal));
  if (stop_) stop_(signal);
  while (read_byte(read_fd_, byte))
    if (byte == 0) return;
}

} // namespace app
