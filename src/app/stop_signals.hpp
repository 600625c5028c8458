#pragma once
// SIGTERM (a desktop session's logout, a service manager's stop), SIGINT and SIGHUP stop the
// program in order instead of killing it. The handler only writes the signal's number to a pipe;
// a thread of its own reads it, starts the end's bound and then hands the stop on. The stop is
// bounded (EndBound): a second of these signals while it runs ends the process at once by the
// signal's default action, as if nothing had caught it, with one line saying so. A second signal
// counts only once kRepeatGap has passed since the first: `timeout` and a session manager signal
// the process and then its group, a duplicate microseconds later that nobody meant as "end now".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace app {

// A user's second Ctrl+C comes no sooner than this after the first.
inline constexpr std::chrono::milliseconds kRepeatGap{1000};

// The exit status of a program that its end's bound ended, when no signal asked for the end.
inline constexpr int kEndOverdueStatus = 1;

// The one bound of the program's end, whichever way it came (a stop signal, the tray's Quit, the
// main window's close, the stop for an update's installer): the first begin() starts it, and
// when this object has not gone `bound` later (its going says the end is over), the process is
// ended without waiting for anything: by the default action of the stop signal that asked for
// the end, else with kEndOverdueStatus. Its last line ("the stop did not end within ...") goes
// out by logging::write_at_once, which waits on none of the log's locks.
class EndBound {
public:
  explicit EndBound(std::chrono::milliseconds bound);
  ~EndBound();
  EndBound(const EndBound&) = delete;
  EndBound& operator=(const EndBound&) = delete;

  // Any thread; waits for nothing (its lock is never held across a wait). Later calls change
  // nothing. `signal`: the stop signal that asked for the end, 0 for the program's own way out.
  void begin(int signal = 0);

private:
  void keep();

  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int signal_ = 0;
  bool over_ = false;
  std::thread keeper_;
};

class StopSignals {
public:
  // `stop` runs once, on the watcher thread, with the signal's number, after `bound` has begun;
  // it must only hand work on. One per process: a second one watches nothing.
  StopSignals(std::function<void(int signal)> stop, EndBound& bound);
  // The same with a bound of its own, whose end is this object's.
  StopSignals(std::function<void(int signal)> stop, std::chrono::milliseconds bound);
  // Gives the signals back their earlier actions.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool watching() const { return watcher_.joinable(); }

private:
  void start_watching();
  void watch();

  std::unique_ptr<EndBound> own_bound_; // goes after the watcher
  EndBound* bound_;
  std::function<void(int)> stop_;
  int read_fd_ = -1, write_fd_ = -1;
  std::thread watcher_;
};

// The end's bound in the program: the autosave's last save, the call's close, the threads' joins
// and the browser engine's teardown take well under a second.
inline constexpr std::chrono::seconds kStopBound{10};

} // namespace app
