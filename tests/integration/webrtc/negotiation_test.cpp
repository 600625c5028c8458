// The session against a second webrtcbin playing the web app, over the fake shell.
#include <gtest/gtest.h>

#include <regex>

#include "integration/webrtc/session_fixture.hpp"

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Negotiation, OfferAnswerTrickleAndAudio) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  ASSERT_TRUE(c);
  auto track = s.add_track(c, "USBAudio2Device");
  ASSERT_TRUE(track);
  EXPECT_TRUE(std::regex_match(track->track_id(), std::regex("usb_audio_2_device:[0-9]{6,10}")));
  EXPECT_TRUE(std::regex_match(track->stream_id(), std::regex("stream-[0-9]{6,10}")));
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected")) << ::testing::PrintToString(s.states());
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 20; }));

  auto offers = s.t2w_with("offer");
  ASSERT_EQ(offers.size(), 1u);  // one track, one offer: no second offer job
  EXPECT_EQ(s.log.count("initiating negotiation"), 1u);
  EXPECT_EQ(s.log.count("Signaling state is not stable"), 0u);
  const std::string sdp = offers[0]["offer"]["sdp"];
  EXPECT_EQ(offers[0]["offer"]["type"], "offer");
  EXPECT_TRUE(offers[0]["answer"].is_null());
  EXPECT_TRUE(offers[0]["iceCandidate"].is_null());
  // The track's ids reach the far end, and what was sent is what was applied.
  EXPECT_NE(sdp.find("a=msid:" + track->stream_id() + " " + track->track_id()), std::string::npos) << sdp;
  auto local = Session::gst(c)->local_description().value_or("");
  EXPECT_NE(local.find("a=msid:" + track->stream_id() + " " + track->track_id()), std::string::npos);
  EXPECT_NE(sdp.find("OPUS/48000/2"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendrecv"), std::string::npos);

  auto candidates = s.t2w_with("iceCandidate");
  ASSERT_FALSE(candidates.empty());
  for (const auto& m : candidates) {
    EXPECT_TRUE(m["offer"].is_null() && m["answer"].is_null());
    const auto& ci = m["iceCandidate"];
    EXPECT_EQ(ci["sdpMid"], "");
    EXPECT_EQ(ci["sdpMLineIndex"], 0);
    EXPECT_TRUE(ci["usernameFragment"].is_null());
    EXPECT_EQ(ci["candidate"].get<std::string>().rfind("candidate:", 0), 0u) << ci.dump();
  }
  // The offer reaches the web app before any candidate gathered for it.
  auto all = s.t2w();
  EXPECT_FALSE(all.front()["offer"].is_null());
  EXPECT_GE(s.log.count("Remote ICE candidate added"), 1u);
  EXPECT_EQ(s.log.count("Answer accepted"), 1u);

  auto states = s.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], "connecting");
  EXPECT_EQ(states[1], "connected");
  EXPECT_EQ(c->connection_state(), "connected");
  EXPECT_FALSE(feed.refused());
}
