// The liveness check's timer: webrtcbin never reports a vanished peer.
#include "core/log.hpp"
#include "webrtc/gst_engine.hpp"

#include <chrono>

namespace webrtc {

namespace {

// Runs a self-renewing timer: a tick judges the peer's silence while webrtcbin's own state is
// connected, reports the verdict and schedules the next tick; a close or a Failed verdict ends the
// chain.
constexpr const char* kTarget = kGstTarget;
using Engine = GstPeerConnection::Engine;

} // namespace

void GstPeerConnection::Engine::arm_liveness() {
  // Weak, so that a pending timer does not keep the engine alive; firing after its end does
  // nothing.
  std::weak_ptr<Engine> w = weak_from_this();
  rt->after(liveness.options().check_interval, [w] {
    if (auto e = w.lock()) e->liveness_tick();
  });
}

void GstPeerConnection::Engine::liveness_tick() {
  auto now = rt->clock().now();
  if (is_closed()) return;
  // In any other state silence is not judged, but the timer keeps running.
  if (base_state.load() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    auto verdict = liveness.judge(now);
    if (verdict == Liveness::Verdict::Failed) {
      ORU_WARN(
          kTarget, "nothing received from the peer for {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(liveness.silence(now)).count());
      report(ConnectionState::Failed);
      liveness_checked_at.store(now.time_since_epoch().count());
      return; // the close follows; nothing to watch any more
    }
    report(verdict == Liveness::Verdict::Disconnected ? ConnectionState::Disconnected
                                                      : ConnectionState::Connected);
  }
  arm_liveness();
  // Stored last: whoever reads this tick's time finds its report made and the next timer set.
  liveness_checked_at.store(now.time_since_epoch().count());
}

runtime::TimePoint GstPeerConnection::liveness_checked_at() const {
  return runtime::TimePoint(runtime::Duration(e_->liveness_checked_at.load()));
}

} // namespace webrtc
