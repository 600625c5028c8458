#pragma once
// Whether the peer is still there, on the run time's clock. webrtcbin never reports a vanished
// peer; this check hears of the peer (incoming datagrams) and judges the silence since.
//
// Threads: heard() from the streaming threads, judge() from the check's timer; both lock-free.
#include "runtime/runtime.hpp"
#include "webrtc/options.hpp"

#include <atomic>
#include <chrono>

namespace webrtc {

class Liveness {
public:
  enum class Verdict { Connected, Disconnected, Failed };

  explicit Liveness(LivenessOptions options) : options_(options) {}

  // The grace period starts now (the connection came up).
  void restart(runtime::TimePoint now) { heard(now); }
  void heard(runtime::TimePoint now) { last_heard_.store(now.time_since_epoch().count()); }
  std::chrono::nanoseconds silence(runtime::TimePoint now) const;
  Verdict judge(runtime::TimePoint now) const;
  const LivenessOptions& options() const { return options_; }

private:
  LivenessOptions options_;
  std::atomic<runtime::Duration::rep> last_heard_{0};
};

} // namespace webrtc
