// Headless Chromium as the web-app peer: it answers the native offer, trickles, receives the
// audio on the announced stream id, sees a removed track stop and stays "connected" while healthy.
#include "e2e/webrtc/chromium_peer.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int hold_seconds() {
  const char* v = std::getenv("ORU_E2E_HOLD_SECONDS");
  return v ? std::atoi(v) : 30;
}

} // namespace

TEST(Chromium, AnswersReceivesStopsARemovedTrackAndStaysConnected) {
  ORU_REQUIRE_CHROMIUM();
  Session s; // the production liveness thresholds, on the real clock
  ChromiumPeer chrome(s, shell::Json::object());
  ASSERT_TRUE(chrome.bridge.wait_ready()) << "the page did not come up";
  auto c = s.connect();
  auto a = s.add_track(c, "Microphone (USB Audio Device)");
  Feeder fa(a);
  ASSERT_TRUE(s.wait_state("connected", 30s)) << s.road();
  ASSERT_TRUE(
      Session::wait([&] { return packets_for(chrome.bridge.stats(), a->stream_id()) > 25; }, 20s));

  auto b = s.add_track(c, "Stereo Mix");
  Feeder fb(b);
  ASSERT_TRUE(
      Session::wait([&] { return packets_for(chrome.bridge.stats(), b->stream_id()) > 25; }, 20s));
  auto st = chrome.bridge.stats();
  EXPECT_TRUE(st["errors"].empty()) << st["errors"].dump();
  // The page saw the native side's track ids too.
  std::set<std::string> track_ids;
  for (auto& t : st["tracks"])
    track_ids.insert(t["trackId"]);
  EXPECT_TRUE(track_ids.count(a->track_id()) && track_ids.count(b->track_id()))
      << st["tracks"].dump();

  // Held healthy: never reported "disconnected". What the browser sends back is measured.
  auto gst = Session::gst(c);
  auto start = std::chrono::steady_clock::now();
  auto before = gst->incoming_stats();
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds()));
  auto after = gst->incoming_stats();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto states = s.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "disconnected"), 0)
      << ::testing::PrintToString(states);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
  auto pair = chrome.bridge.stats()["selected"];
  std::printf("liveness: %.1f s held; from the browser: %llu datagrams, RTCP RR %llu, SR %llu, "
              "transport-cc %llu, other "
              "feedback %llu, other RTCP %llu, RTP %llu, DTLS %llu; largest gap %.2f s, largest "
              "RTCP gap %.2f s; "
              "browser consent/connectivity requests sent %s, STUN requests received %s\n",
              secs, (unsigned long long)(after.total() - before.total()),
              (unsigned long long)(after.rtcp_rr - before.rtcp_rr),
              (unsigned long long)(after.rtcp_sr - before.rtcp_sr),
              (unsigned long long)(after.rtcp_transport_cc - before.rtcp_transport_cc),
              (unsigned long long)(after.rtcp_other_fb - before.rtcp_other_fb),
              (unsigned long long)(after.rtcp_other - before.rtcp_other),
              (unsigned long long)(after.rtp - before.rtp),
              (unsigned long long)(after.dtls - before.dtls),
              std::chrono::duration<double>(after.max_gap).count(),
              std::chrono::duration<double>(after.max_rtcp_gap).count(),
              pair["consentRequestsSent"].dump().c_str(), pair["requestsReceived"].dump().c_str());

  // Removing A: its packets stop, the new offer no longer sends on its m-line, B goes on.
  auto offers = s.t2w_with("offer").size();
  ASSERT_TRUE(c->remove_track(a).ok());
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == offers + 1; }));
  const std::string offer = s.t2w_with("offer").back()["offer"]["sdp"];
  auto first = section_of(offer, 0);
  EXPECT_NE(first.find("a=recvonly"), std::string::npos) << first;
  ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted == offers + 1; }));
  // What was in flight has arrived once A's count holds over a few packet times.
  std::int64_t last = -1;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto now = packets_for(chrome.bridge.stats(), a->stream_id());
        const bool same = now == last;
        last = now;
        return same;
      },
      20s, 300ms));
  auto s1 = chrome.bridge.stats();
  // B's packets are the clock: while 75 more of them (1.5 s of audio) arrive, none of A may.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return packets_for(chrome.bridge.stats(), b->stream_id()) >
               packets_for(s1, b->stream_id()) + 75;
      },
      20s, 50ms));
  auto s2 = chrome.bridge.stats();
  EXPECT_EQ(packets_for(s2, a->stream_id()), packets_for(s1, a->stream_id()));
  EXPECT_GT(packets_for(s2, b->stream_id()), packets_for(s1, b->stream_id()) + 30);
  // The page's answer marks that m-line inactive: nothing flows either way.
  EXPECT_NE(section_of(s2["localDescription"], 0).find("a=inactive"), std::string::npos)
      << section_of(s2["localDescription"], 0);
  EXPECT_TRUE(s2["errors"].empty()) << s2["errors"].dump();
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}
