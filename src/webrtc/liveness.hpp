#pragma once
// Whether the peer is still there, on the run time's clock. Two kinds of evidence: incoming
// datagrams (heard), and the ICE agent's word that its pair is up (its own keepalive checks
// fail the pair when the peer stops answering them). An idle call sends no media either way,
// and the peer's STUN checks end inside the agent, so the agent's word alone keeps it alive;
// without it the silence since the last datagram is judged.
//
// Threads: heard() from the streaming threads, transport() from the pc thread, judge() from
// the check's timer; all lock-free.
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
  // The ICE connection is connected or completed (true), or no longer is: the silence is
  // counted from the moment the agent lost it.
  void transport(bool up, runtime::TimePoint now);
  std::chrono::nanoseconds silence(runtime::TimePoint now) const;
  Verdict judge(runtime::TimePoint now) const;
  const LivenessOptions& options() const { return options_; }

private:
  LivenessOptions options_;
  std::atomic<runtime::Duration::rep> last_heard_{0};
  std::atomic<bool> transport_up_{false};
};

} // namespace webrtc
