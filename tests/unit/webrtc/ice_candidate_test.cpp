// The remote candidates the ICE agent takes, decided by libnice's own parser: the lines of a
// hostile peer's table, each with the agent's verdict.
#include "webrtc/ice_candidate.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(IceCandidate, TheAgentsParserDecides) {
  struct Case {
    const char* line;
    const char* error; // nullptr: taken
  };
  const std::vector<Case> cases = {
      {"candidate:1 1 UDP 2015363327 198.18.0.1 41537 typ host", nullptr},
      {"a=candidate:842163049 1 udp 1677729535 198.18.0.2 3478 typ srflx raddr 0.0.0.0 rport 0 "
       "generation 0",
       nullptr},
      {"candidate:5 1 TCP 1015022079 198.18.0.1 9 typ host tcptype active", nullptr},
      {"candidate:4 1 udp 2122262783 2001:db8::7 50001 typ host generation 0", nullptr},
      // Past the light check, refused by the agent's parser.
      // The agent's parser would read the missing tcptype through a null string.
      {"candidate:5 1 TCP 1015022079 198.18.0.1 9 typ host", "TCP candidate without a tcptype"},
      {"candidate:5 1 tcp 1015022079 198.18.0.1 9 typ host generation 0 tcptype",
       "TCP candidate without a tcptype"},
      {"candidate:5 1 TCP 1015022079 198.18.0.1 9 typ host tcptype sideways",
       "the ICE agent cannot read the candidate"},
      {"candidate:1 1 udp 2122262783 198.18.0.1 41537 typ host generation",
       "the ICE agent cannot read the candidate"},
      {"candidate:1 1  udp 2122262783 198.18.0.1 41537 typ host",
       "the ICE agent cannot read the candidate"},
      // Parsed, but for a component this connection does not have.
      {"candidate:1 2 udp 2122262782 198.18.0.1 41538 typ host",
       "candidate is for component 2, which RTP and RTCP do not use (they share component 1)"},
      {"candidate:1 0 udp 2122262782 198.18.0.1 41538 typ host",
       "candidate is for component 0, which RTP and RTCP do not use (they share component 1)"},
      // The light check's own reasons stay.
      {"garbage", "candidate does not begin with \"candidate:\""},
      {"candidate:1 1 udp 2122260223 peer.local 54400 typ host",
       "mDNS candidate addresses are not resolved"},
  };
  for (const auto& c : cases) {
    auto s = webrtc::check_candidate_for_agent(c.line);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.line << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.line;
      EXPECT_EQ(s.error(), c.error) << c.line;
    }
  }
}

} // namespace
