#pragma once
// How a track's audio starts at the page, from its packets' arrival times and RTP timestamps (the
// 48 kHz Opus clock), in the order they arrived. A packet is anything with `at` (a time point or
// a duration on the page's own clock) and `timestamp`.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace test_support {

inline constexpr double kOpusRtpRate = 48000;

// The media (ms) that a track's packets carried within 100 ms of its first packet's arrival,
// beyond those 100 ms: what was queued before it could send and went out at once.
template <class Packet> double media_beyond_real_time_ms(const std::vector<Packet>& packets) {
  const auto& first = packets.front();
  std::uint32_t last = first.timestamp;
  for (const auto& p : packets)
    if (p.at - first.at <= std::chrono::milliseconds(100)) last = p.timestamp;
  return static_cast<double>(last - first.timestamp) * 1000.0 / kOpusRtpRate - 100.0;
}

// The first packet is live when it is no later, against its own audio's time, than the steady
// flow of the last 50 packets (within 20 ms): a packet that waited in a queue while the track
// could not send arrives late against its timestamp, before a burst that catches up.
template <class Packet> bool first_packet_live(const std::vector<Packet>& packets) {
  double steady = 1e9;
  for (auto p = packets.end() - 50; p != packets.end(); ++p) {
    const auto ticks = static_cast<double>(p->timestamp - packets.front().timestamp);
    steady = std::min(steady, std::chrono::duration<double>(p->at - packets.front().at).count() -
                                  ticks / kOpusRtpRate);
  }
  return steady >= -0.020;
}

} // namespace test_support
