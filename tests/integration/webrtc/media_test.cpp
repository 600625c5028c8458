// What the web app's peer receives from a send track: one RTP packet per written packet, in
// order, from the source the offer names, on the Opus clock.
#include "support/webrtc_session.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

std::uint32_t offered_ssrc(const Session& s) {
  auto offers = s.t2w_with("offer");
  if (offers.empty()) return 0;
  std::smatch m;
  const std::string sdp = offers.front()["offer"]["sdp"].get<std::string>();
  return std::regex_search(sdp, m, std::regex("a=ssrc:([0-9]+)"))
             ? static_cast<std::uint32_t>(std::stoul(m[1]))
             : 0;
}

} // namespace

TEST(SendTrackMedia, EachWrittenPacketArrivesAsOneRtpPacketOnTheOpusClock) {
  ORU_REQUIRE_NETNS();
  struct Case {
    std::chrono::milliseconds duration;
    std::uint32_t ticks; // RTP clock steps between packets
  } cases[] = {{10ms, 480}, {20ms, 960}, {60ms, 2880}};
  const auto packets = test_support::opus_tone_packets(50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration.count());
    Session s;
    WebPeer peer(*s.app);
    auto conn = s.connect();
    auto track = s.add_track(conn);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (std::size_t i = 0; !stop; ++i) {
        if (!track->write_sample(packets[i % packets.size()], c.duration)) break;
        std::this_thread::sleep_for(c.duration);
      }
    });
    const bool arrived = peer.wait_for([&] { return peer.rtp_heads().size() >= 30; }, 30s);
    stop = true;
    writer.join();
    ASSERT_TRUE(arrived) << s.road();

    const auto heads = peer.rtp_heads();
    const std::uint32_t ssrc = offered_ssrc(s);
    ASSERT_NE(ssrc, 0u);
    std::set<std::size_t> sizes;
    for (const auto& p : packets)
      sizes.insert(p.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(heads[i].version, 2);
      EXPECT_EQ(heads[i].payload_type, 111);
      EXPECT_EQ(heads[i].ssrc, ssrc);
      EXPECT_TRUE(sizes.count(heads[i].payload_bytes)) << heads[i].payload_bytes;
      // Only a stream's first packet may carry the marker.
      if (i > 0) {
        EXPECT_FALSE(heads[i].marker);
      }
      if (i == 0) continue;
      EXPECT_EQ(static_cast<std::uint16_t>(heads[i].seq - heads[i - 1].seq), 1);
      EXPECT_EQ(heads[i].timestamp - heads[i - 1].timestamp, c.ticks);
    }
  }
}
