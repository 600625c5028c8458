#pragma once
// SIGTERM (a desktop session's logout, a service manager's stop), SIGINT and SIGHUP stop the
// program in order instead of killing it. The handler only writes the signal's number to a pipe;
// a thread of its own reads it and hands the stop on. The stop is bounded: a second of these
// signals while it runs, or a stop that has not ended within the bound, ends the process by the
// signal's default action, as if nothing had caught it. A second signal counts only once
// kRepeatGap has passed since the first: `timeout` and a session manager signal the process
// and then its group, a duplicate microseconds later that nobody meant as "end now".
#include <chrono>
#include <functional>
#include <thread>

namespace app {

// A user's second Ctrl+C comes no sooner than this after the first.
inline constexpr std::chrono::milliseconds kRepeatGap{1000};

class StopSignals {
public:
  // `stop` runs once, on the watcher thread, with the signal's number; it must only hand work on.
  // The stop has ended when this object goes. One per process: a second one watches nothing.
  StopSignals(std::function<void(int signal)> stop, std::chrono::milliseconds bound);
  // Gives the signals back their earlier actions.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool watching() const { return watcher_.joinable(); }

private:
  void watch();

  std::function<void(int)> stop_;
  std::chrono::milliseconds bound_;
  int read_fd_ = -1, write_fd_ = -1;
  std::thread watcher_;
};

// The stop's bound in the program: the autosave's last save, the call's close and the threads'
// joins take well under a second.
inline constexpr std::chrono::seconds kStopBound{10};

} // namespace app
