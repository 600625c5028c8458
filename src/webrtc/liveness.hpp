#pragma once
// Whether the peer is still there, on the run time's clock. Evidence: incoming datagrams
// (heard), our own media going out (sent), and the ICE agent's word that its pair is up.
// While our media flows, a present peer reports on it (RTCP receiver reports, RFC 3550 6.2),
// so its silence counts from the last datagram heard whatever the agent says: the agent's own
// keepalive checks give a vanished peer up only after about 48 s. An idle call sends no media
// either way, and the peer's STUN checks end inside the agent, so there the agent's word alone
// keeps it alive, and without it the silence since the last datagram is judged.
//
// Threads: heard() and sent() from the streaming threads, transport() from the pc thread,
// judge() from the check's timer; all lock-free.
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
  // One of our media packets went out: a flow begins with the first after a pause longer than
  // `media_pause`, and the peer owes its reports from then on.
  void sent(runtime::TimePoint now);
  // The ICE connection is connected or completed (true), or no longer is: the silence is
  // counted from the moment the agent lost it.
  void transport(bool up, runtime::TimePoint now);
  std::chrono::nanoseconds silence(runtime::TimePoint now) const;
  Verdict judge(runtime::TimePoint now) const;
  const LivenessOptions& options() const { return options_; }

private:
  LivenessOptions options_;
  std::atomic<runtime::Duration::rep> last_heard_{0};
  std::atomic<runtime::Duration::rep> last_sent_{0};
  std::atomic<runtime::Duration::rep> flow_since_{0};
  std::atomic<bool> sent_any_{false};
  std::atomic<bool> transport_up_{false};
};

} // namespace webrtc
