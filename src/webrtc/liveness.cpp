#include "webrtc/liveness.hpp"

namespace webrtc {

void Liveness::transport(bool up, runtime::TimePoint now) {
  if (transport_up_.exchange(up) && !up) heard(now);
}

std::chrono::nanoseconds Liveness::silence(runtime::TimePoint now) const {
  if (transport_up_.load()) return std::chrono::nanoseconds(0);
  runtime::TimePoint last{runtime::Duration(last_heard_.load())};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - last);
}

Liveness::Verdict Liveness::judge(runtime::TimePoint now) const {
  auto quiet = silence(now);
  if (quiet >= options_.failed_after) return Verdict::Failed;
  if (quiet >= options_.disconnected_after) return Verdict::Disconnected;
  return Verdict::Connected;
}

} // namespace webrtc
