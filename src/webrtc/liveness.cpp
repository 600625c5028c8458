/*
 * Derives the peer's silence from atomic timestamps and turns it into a verdict by comparing it
 * with two limits.
 */
#include "webrtc/liveness.hpp"

#include <algorithm>

namespace webrtc {

namespace {

runtime::TimePoint at(runtime::Duration::rep count) {
  return runtime::TimePoint{runtime::Duration(count)};
}

} // namespace

void Liveness::sent(runtime::TimePoint now) {
  const auto count = now.time_since_epoch().count();
  const auto previous = last_sent_.exchange(count);
  // Several tracks write at once: whichever sees the pause starts the flow, at about the same
  // moment either way.
  if (!sent_any_.exchange(true) || now - at(previous) > options_.media_pause)
    flow_since_.store(count);
}

void Liveness::transport(bool up, runtime::TimePoint now) {
  // Only the change from up to down restarts the count; a repeated false leaves it alone, so the
  // silence keeps growing.
  if (transport_up_.exchange(up) && !up) heard(now);
}

std::chrono::nanoseconds Liveness::silence(runtime::TimePoint now) const {
  const auto last = at(last_heard_.load());
  runtime::Duration quiet{0};
  if (!transport_up_.load()) quiet = now - last;
  // Silence before the flow began is not held against the peer: with the transport up, a last
  // datagram 60 s ago and a flow begun 3 s ago give 3 s.
  if (sent_any_.load() && now - at(last_sent_.load()) <= options_.media_pause)
    quiet = std::max(quiet, now - std::max(last, at(flow_since_.load())));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(quiet);
}

Liveness::Verdict Liveness::judge(runtime::TimePoint now) const {
  auto quiet = silence(now);
  if (quiet >= options_.failed_after) return Verdict::Failed;
  if (quiet >= options_.disconnected_after) return Verdict::Disconnected;
  return Verdict::Connected;
}

} // namespace webrtc
